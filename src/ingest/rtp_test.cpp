#include "ingest/rtp.h"

#include <gtest/gtest.h>

namespace korvanta::ingest {
namespace {

media::Bytes rtpBytes(std::uint16_t seq, std::uint32_t ts, bool marker, media::Bytes payload) {
  media::Bytes b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96)};
  media::PutU16(b, seq);
  media::PutU32(b, ts);
  media::PutU32(b, 0x11223344);
  media::PutBytes(b, payload);
  return b;
}

TEST(Rtp, ParseHeader) {
  media::Bytes b = rtpBytes(7, 9000, true, {0x65, 1, 2});
  RtpPacket p;
  ASSERT_TRUE(ParseRtp(b, p));
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.seq, 7);
  EXPECT_EQ(p.timestamp, 9000u);
  EXPECT_EQ(p.ssrc, 0x11223344u);
  EXPECT_EQ(p.payload.size(), 3u);

  // CSRC, extension and padding are skipped.
  media::Bytes x = {0xB1, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9, 0xBE, 0xDE, 0, 1,
                    1,    2,  3, 4, 0x41, 0xAA, 0, 2};
  ASSERT_TRUE(ParseRtp(x, p));
  EXPECT_EQ(p.payload.size(), 2u);
  EXPECT_EQ(p.payload[0], 0x41);

  const media::Bytes bad[] = {
      {0x80, 96, 0, 1},                                      // short
      {0x40, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2},              // version 1
      {0x8F, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2},              // CSRCs past the end
      {0xA0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0x20},     // padding past the end
      {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9},  // extension past the end
  };
  for (const auto& b2 : bad) EXPECT_FALSE(ParseRtp(b2, p));
}

TEST(Rtp, Unwrap) {
  SeqUnwrapper s;
  EXPECT_EQ(s.Unwrap(65534), 65534);
  EXPECT_EQ(s.Unwrap(65535), 65535);
  EXPECT_EQ(s.Unwrap(0), 65536);
  EXPECT_EQ(s.Unwrap(2), 65538);
  EXPECT_EQ(s.Unwrap(1), 65537);  // reordered, not a wrap
  TimestampUnwrapper t;
  EXPECT_EQ(t.Unwrap(0xFFFFF000u), 0xFFFFF000ll);
  EXPECT_EQ(t.Unwrap(0x00000E00u), 0x100000E00ll);
  EXPECT_EQ(t.Unwrap(0xFFFFFF00u), 0xFFFFFF00ll);  // a step back
}

// Feeds packets and collects the access units as lists of units.
struct H264Feed {
  std::vector<std::pair<std::uint32_t, std::vector<media::Bytes>>> aus;
  H264Depacketizer d{[this](AccessUnit& au) {
    std::vector<media::Bytes> units;
    for (auto [off, len] : au.nalus) {
      if (off > au.data.size() || len > au.data.size() - off) {
        ADD_FAILURE() << "unit " << off << "+" << len << " outside " << au.data.size() << " bytes";
        continue;
      }
      units.emplace_back(au.data.begin() + off, au.data.begin() + off + len);
    }
    aus.emplace_back(au.timestamp, std::move(units));
  }};
  const char* push(std::uint16_t seq, std::uint32_t ts, bool marker, media::Bytes payload) {
    media::Bytes b = rtpBytes(seq, ts, marker, std::move(payload));
    RtpPacket p;
    EXPECT_TRUE(ParseRtp(b, p));
    return d.Push(p);
  }
};

TEST(H264Depacketizer, SingleStapAndFragments) {
  H264Feed f;
  // STAP-A with SPS and PPS, then an IDR in three fragments, marker on the last.
  EXPECT_EQ(f.push(1, 3000, false, {0x78, 0, 2, 0x67, 0x42, 0, 1, 0x68}), nullptr);
  EXPECT_EQ(f.push(2, 3000, false, {0x7C, 0x85, 0xA1}), nullptr);
  EXPECT_EQ(f.push(3, 3000, false, {0x7C, 0x05, 0xA2}), nullptr);
  EXPECT_EQ(f.push(4, 3000, true, {0x7C, 0x45, 0xA3}), nullptr);
  // A single-unit packet.
  EXPECT_EQ(f.push(5, 6000, true, {0x41, 0x9A}), nullptr);
  ASSERT_EQ(f.aus.size(), 2u);
  EXPECT_EQ(f.aus[0].first, 3000u);
  EXPECT_EQ(f.aus[0].second, (std::vector<media::Bytes>{{0x67, 0x42}, {0x68}, {0x65, 0xA1, 0xA2, 0xA3}}));
  EXPECT_EQ(f.aus[1].second, (std::vector<media::Bytes>{{0x41, 0x9A}}));
}

TEST(H264Depacketizer, AccessUnitsWithoutMarker) {
  H264Feed f;
  f.push(1, 3000, false, {0x65, 1});
  f.push(2, 3000, false, {0x65, 2});
  EXPECT_TRUE(f.aus.empty());
  f.push(3, 6000, false, {0x41, 3});  // the timestamp change ends the first unit
  ASSERT_EQ(f.aus.size(), 1u);
  EXPECT_EQ(f.aus[0].first, 3000u);
  EXPECT_EQ(f.aus[0].second.size(), 2u);
  f.push(4, 9000, false, {0x41, 4});
  ASSERT_EQ(f.aus.size(), 2u);
  EXPECT_EQ(f.aus[1].first, 6000u);
  EXPECT_EQ(f.aus[1].second, (std::vector<media::Bytes>{{0x41, 3}}));
}

TEST(H264Depacketizer, LossInsideAFragmentedUnit) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;  // of: SEI, FU start, FU middle, FU end
    std::vector<media::Bytes> want;
  };
  const Case cases[] = {
      {"no loss", {1, 2, 3, 4}, {{0x06, 0x01}, {0x65, 0xA1, 0xA2, 0xA3}}},
      {"middle lost: partial unit dropped, the rest kept", {1, 2, 4, 5}, {{0x06, 0x01}}},
      {"start lost: the orphan fragments are ignored", {1, 3, 3, 4}, {{0x06, 0x01}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Feed f;
    f.push(c.seqs[0], 90, false, {0x06, 0x01});
    if (std::string(c.name).starts_with("start")) {
      f.push(c.seqs[2], 90, false, {0x7C, 0x05, 0xA2});
    } else {
      f.push(c.seqs[1], 90, false, {0x7C, 0x85, 0xA1});
      f.push(c.seqs[2], 90, false, {0x7C, 0x05, 0xA2});
    }
    f.push(c.seqs[3], 90, true, {0x7C, 0x45, 0xA3});
    ASSERT_EQ(f.aus.size(), 1u);
    EXPECT_EQ(f.aus[0].second, c.want);
  }
}

// A fragmented unit broken off by another kind of packet is dropped, and
// the units that came after its start stay whole.
TEST(H264Depacketizer, FragmentedUnitInterrupted) {
  struct Step {
    std::uint16_t seq;
    bool marker;
    media::Bytes payload;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<media::Bytes> want;
  };
  const media::Bytes fuStart = {0x7C, 0x85, 0xA1}, fuEnd = {0x7C, 0x45, 0xA3};
  const media::Bytes stap = {0x78, 0, 2, 0x67, 0x42, 0, 1, 0x68};
  const Case cases[] = {
      {"STAP-A, then the end fragment", {{1, false, fuStart}, {2, false, stap}, {3, true, fuEnd}},
       {{0x67, 0x42}, {0x68}}},
      {"STAP-A, then a loss",
       {{1, false, fuStart}, {2, false, stap}, {4, true, {0x41, 0x9A}}},
       {{0x67, 0x42}, {0x68}, {0x41, 0x9A}}},
      {"STAP-B, then the end fragment", {{1, false, fuStart}, {2, false, {0x79, 0, 0}}, {3, true, fuEnd}},
       {}},
      {"truncated fragment, then the end", {{1, false, fuStart}, {2, false, {0x7C}}, {3, true, fuEnd}}, {}},
      {"empty payload, then STAP-A and a loss",
       {{1, false, fuStart}, {2, false, {}}, {3, false, stap}, {9, true, {0x41, 1}}},
       {{0x67, 0x42}, {0x68}, {0x41, 1}}},
      {"a new start", {{1, false, fuStart}, {2, false, {0x7C, 0x85, 0xB1}}, {3, true, fuEnd}},
       {{0x65, 0xB1, 0xA3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Feed f;
    for (const auto& s : c.steps) f.push(s.seq, 90, s.marker, s.payload);
    if (c.want.empty()) {
      EXPECT_TRUE(f.aus.empty());
      continue;
    }
    ASSERT_EQ(f.aus.size(), 1u);
    EXPECT_EQ(f.aus[0].second, c.want);
  }
}

TEST(H264Depacketizer, MalformedPackets) {
  H264Feed f;
  EXPECT_NE(f.push(1, 90, false, {}), nullptr);
  EXPECT_NE(f.push(2, 90, false, {0x78, 0, 9, 0x67}), nullptr);  // STAP-A size past the end
  EXPECT_NE(f.push(3, 90, false, {0x7C}), nullptr);              // FU-A without a header
  EXPECT_NE(f.push(4, 90, false, {0x79, 0, 0}), nullptr);        // STAP-B
  EXPECT_EQ(f.push(5, 90, true, {0x65, 1}), nullptr);
  ASSERT_EQ(f.aus.size(), 1u);
  EXPECT_EQ(f.aus[0].second, (std::vector<media::Bytes>{{0x65, 1}}));
}

TEST(H264Depacketizer, OversizedAccessUnitIsDropped) {
  H264Feed f;
  media::Bytes big(60000, 0xAB);
  big[0] = 0x41;
  std::uint16_t seq = 0;
  for (std::size_t sent = 0; sent <= kMaxAccessUnit; sent += big.size()) f.push(seq++, 90, false, big);
  f.push(seq++, 90, true, {0x41, 1});
  EXPECT_TRUE(f.aus.empty());
  f.push(seq++, 180, true, {0x41, 2});  // the next unit is whole again
  ASSERT_EQ(f.aus.size(), 1u);
  EXPECT_EQ(f.aus[0].first, 180u);
}

// AU headers with sizelength 13 and index(delta)length 3.
media::Bytes aacPayload(std::vector<std::uint16_t> sizes, std::vector<media::Bytes> data) {
  media::Bytes b;
  media::PutU16(b, static_cast<std::uint16_t>(16 * sizes.size()));
  for (auto s : sizes) media::PutU16(b, static_cast<std::uint16_t>(s << 3));
  for (auto& d : data) media::PutBytes(b, d);
  return b;
}

TEST(AacDepacketizer, Packets) {
  AacParams hbr{13, 3, 3};
  struct Step {
    std::uint16_t seq;
    bool marker;
    media::Bytes payload;
    std::vector<media::Bytes> want;
    bool error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"three units in one packet",
       {{1, true, aacPayload({2, 1, 3}, {{1, 2}, {3}, {4, 5, 6}}), {{1, 2}, {3}, {4, 5, 6}}, false}}},
      {"one unit in three fragments",
       {{1, false, aacPayload({6}, {{1, 2}}), {}, false},
        {2, false, aacPayload({6}, {{3, 4}}), {}, false},
        {3, true, aacPayload({6}, {{5, 6}}), {{1, 2, 3, 4, 5, 6}}, false}}},
      {"a lost fragment drops the unit",
       {{1, false, aacPayload({6}, {{1, 2}}), {}, false},
        {3, true, aacPayload({6}, {{5, 6}}), {}, true},
        {4, true, aacPayload({1}, {{9}}), {{9}}, false}}},
      {"headers longer than the packet",
       {{1, true, media::Bytes{0, 64, 0, 16}, {}, true}}},
      {"data shorter than two headers",
       {{1, true, aacPayload({2, 5}, {{1, 2, 3}}), {}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AacDepacketizer d(hbr);
    for (const auto& s : c.steps) {
      media::Bytes b = rtpBytes(s.seq, 4800, s.marker, s.payload);
      RtpPacket p;
      ASSERT_TRUE(ParseRtp(b, p));
      std::vector<media::ByteView> out;
      const char* err = d.Push(p, out);
      EXPECT_EQ(err != nullptr, s.error) << (err ? err : "");
      std::vector<media::Bytes> got;
      for (auto v : out) got.emplace_back(v.begin(), v.end());
      EXPECT_EQ(got, s.want);
    }
  }
}

TEST(Rtcp, SenderReportByeAndReceiverReport) {
  media::Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 5};
  media::PutU64(sr, (std::uint64_t{2208988800u + 10} << 32) | 0x80000000u);
  media::PutU32(sr, 123456);
  media::PutU32(sr, 0);
  media::PutU32(sr, 0);
  media::Bytes bye = {0x81, 203, 0, 1, 0, 0, 0, 5};
  media::Bytes both = sr;
  media::PutBytes(both, bye);
  RtcpInfo info;
  ASSERT_TRUE(ParseRtcp(both, info));
  ASSERT_EQ(info.reports.size(), 1u);
  EXPECT_EQ(info.reports[0].ssrc, 5u);
  EXPECT_EQ(info.reports[0].rtp_timestamp, 123456u);
  EXPECT_EQ(NtpToUnixNano(info.reports[0].ntp), 10'500'000'000);
  EXPECT_TRUE(info.bye);
  RtcpInfo bad;
  EXPECT_FALSE(ParseRtcp(media::Bytes{0x80, 200, 0, 9, 0}, bad));

  ReceptionStats st;
  for (std::uint16_t s : {10, 11, 13}) st.Packet(s, 0, 5, 0, 90000);  // 12 lost
  st.Report(info.reports[0], 0);
  media::Bytes rr = BuildReceiverReport(0xABCD, "korvanta", {&st}, 500'000'000);
  ASSERT_GE(rr.size(), 32u);
  EXPECT_EQ(rr[0], 0x81);  // one report block
  EXPECT_EQ(rr[1], 201);
  EXPECT_EQ(media::GetU32(rr.data() + 8), 5u);        // source
  EXPECT_EQ(rr[12], 256 / 4);                         // a quarter lost
  EXPECT_EQ(media::GetU24(rr.data() + 13), 1u);       // one lost in all
  EXPECT_EQ(media::GetU32(rr.data() + 16), 13u);      // highest sequence
  EXPECT_EQ(media::GetU32(rr.data() + 28), 32768u);   // half a second since the report
  EXPECT_EQ(rr.size() % 4, 0u);
  RtcpInfo back;
  EXPECT_TRUE(ParseRtcp(rr, back));  // well-formed compound packet
}

}  // namespace
}  // namespace korvanta::ingest
