// The stream protocol's messages byte for byte.
#include "vsp/messages.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvanta::vsp {
namespace {

ingest::Slice bytes(std::size_t n, std::uint8_t fill) {
  return ingest::Slice(media::Bytes(n, fill));
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

TEST(Command, ParsesOrRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"cmd":"list"})", true},
      {R"({"CMD":"play","Stream_ID":65535,"GENERATION":18446744073709551615})", true},
      {R"({"cmd":"play","unknown":[1,2],"stream_id":3})", true},
      {R"({"cmd":"play","camera":null})", true},
      {R"({"cmd":"play","stream_id":65536})", false},
      {R"({"cmd":"play","stream_id":70000})", false},
      {R"({"cmd":"play","stream_id":-1})", false},
      {R"({"cmd":"play","stream_id":1.5})", false},
      {R"({"cmd":"play","stream_id":"1"})", false},
      {R"({"cmd":7})", false},
      {R"({"cmd":"pause","paused":"yes"})", false},
      {R"({"cmd":"speed","speed":"fast"})", false},
      {R"({"cmd":"play","generation":-3})", false},
      {R"({"cmd":"play","at":5})", false},
      {R"([{"cmd":"list"}])", false},
      {R"("list")", false},
      {R"({"cmd":"list"} x)", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommand(c.text).has_value(), c.ok) << c.text;
  }
  auto c = ParseCommand(
      R"({"Cmd":"play","stream_id":9,"generation":7,"camera":"c1","quality":"sub",)"
      R"("at":"2026-01-02T03:04:05Z","speed":2.5,"PAUSED":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Cmd, "play");
  EXPECT_EQ(c->StreamID, 9);
  EXPECT_EQ(c->Generation, 7u);
  EXPECT_EQ(c->Camera, "c1");
  EXPECT_EQ(c->Quality, "sub");
  EXPECT_EQ(c->At, "2026-01-02T03:04:05Z");
  EXPECT_EQ(c->Speed, 2.5);
  EXPECT_EQ(c->Paused, true);
}

TEST(Command, SpeedAndTime) {
  EXPECT_EQ(ClampSpeed(0), 1);
  EXPECT_EQ(ClampSpeed(-4), 1);
  EXPECT_EQ(ClampSpeed(32), 16);
  EXPECT_EQ(ClampSpeed(100), 16);
  EXPECT_EQ(ClampSpeed(4), 4);
  const base::Time want = base::Time::FromUTC(2026, 1, 2, 0, 4, 5).Add(std::chrono::nanoseconds(123456789));
  EXPECT_EQ(ParseTime("2026-01-02T03:04:05.123456789123+03:00"), want);
  EXPECT_EQ(ParseTime("2026-01-02T00:04:05.1234567899Z"), want);
  EXPECT_THROW(ParseTime("yesterday"), std::exception);
  EXPECT_THROW(ParseTime(""), std::exception);
}

// Pacing scales spans by the speed or its inverse: a client's tiny speed
// or a far frame time stays within range instead of converting out of it.
TEST(Command, ScaledSpansStayInRange) {
  using std::chrono::seconds;
  constexpr auto far = base::Duration(std::int64_t{1} << 62);
  const double tiny = 5e-324;  // the smallest speed a client can send
  const struct {
    base::Duration d;
    double factor;
    base::Duration want;
  } cases[] = {
      {seconds(3), 2, seconds(6)},
      {seconds(3), 0.5, std::chrono::milliseconds(1500)},
      {-seconds(3), 4, -seconds(12)},
      {base::Duration(0), 1 / tiny, base::Duration(0)},
      {seconds(1), 1 / tiny, far},
      {-seconds(1), 1 / tiny, -far},
      {base::Duration::max(), 16, far},
      {base::Duration::min(), 16, -far},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleSpan(c.d, c.factor), c.want) << c.d.count() << " x " << c.factor;
  }
}

TEST(Reply, MembersInOrderAndOmitted) {
  EXPECT_EQ(Marshal(Reply{"error", 0, false, "неразборчивая команда", "", "", ""}),
            R"({"cmd":"error","ok":false,"error":"неразборчивая команда"})");
  EXPECT_EQ(Marshal(Reply{"subscribe", 3, true, "", "c<1>", "Вход", "main"}),
            R"({"cmd":"subscribe","stream_id":3,"ok":true,"camera":"c\u003c1\u003e","name":"Вход","quality":"main"})");
  EXPECT_EQ(MarshalList({}), R"({"cmd":"list","ok":true,"channels":[]})");
  EXPECT_EQ(MarshalList({Info{"a", "A", "streaming", 25, 1024, true}, Info{"b", "B", "idle", 24.5, 0, false}}),
            R"({"cmd":"list","ok":true,"channels":[{"camera":"a","name":"A","state":"streaming","fps":25,"kbps":1024,"has_sub":true},)"
            R"({"camera":"b","name":"B","state":"idle","fps":24.5,"kbps":0,"has_sub":false}]})");
  const base::Time at = base::Time::FromUTC(2026, 1, 2, 3, 4, 5).Add(std::chrono::milliseconds(250));
  EXPECT_EQ(Marshal(Position{0, 0, at, "eof"}),
            R"({"cmd":"position","stream_id":0,"at":"2026-01-02T03:04:05.25Z","state":"eof"})");
  EXPECT_EQ(Marshal(Position{4, 2, at, "paused"}),
            R"({"generation":4,"cmd":"position","stream_id":2,"at":"2026-01-02T03:04:05.25Z","state":"paused"})");
}

TEST(Frames, LiveFrameLayoutAndGeneration) {
  ingest::Frame f;
  f.PTS = base::Time::FromUnixNano(1'700'000'000'123'456'789);
  f.NALUs = {bytes(10, 0x65), bytes(20, 0x41)};
  f.Keyframe = true;
  const Message m = EncodeFrame(0x0102, false, f);
  ASSERT_EQ(m.size(), 62u);
  const std::string b = m.Flatten();
  ASSERT_EQ(b.size(), 62u);
  const Header h = Header::Parse(reinterpret_cast<const std::uint8_t*>(b.data()));
  EXPECT_EQ(h.Kind, 1);
  EXPECT_EQ(h.Flags, 0x01);
  EXPECT_EQ(h.StreamID, 0x0102);
  EXPECT_EQ(h.Length, 38u);
  EXPECT_EQ(h.Time, 1'700'000'000'123'456);
  EXPECT_EQ(h.Time2, h.Time);
  EXPECT_EQ(b.substr(24, 4), std::string("\0\0\0\x0a", 4));
  EXPECT_EQ(b.substr(28, 10), std::string(10, '\x65'));
  EXPECT_EQ(b.substr(38, 4), std::string("\0\0\0\x14", 4));
  EXPECT_FALSE(m.IsText());

  const Message g = WithGeneration(m, 0x1122334455667788ULL);
  ASSERT_EQ(g.size(), 70u);
  const std::string gb = g.Flatten();
  EXPECT_EQ(static_cast<std::uint8_t>(gb[1]), 0x09);
  EXPECT_EQ(le32(gb, 4), 46u);
  EXPECT_EQ(gb.substr(24, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(gb.substr(32), b.substr(24));
  EXPECT_EQ(gb.substr(8, 16), b.substr(8, 16));
  EXPECT_EQ(WithGeneration(m, 0).Flatten(), b);
  // The payload is shared, not copied.
  EXPECT_EQ(g.Pieces().back().data(), m.Pieces().back().data());

  ingest::Frame r = f;
  r.Discontinuity = true;
  EXPECT_EQ(static_cast<std::uint8_t>(EncodeFrame(1, true, r).Flatten()[1]), 0x07);
  ingest::Frame empty = f;
  empty.NALUs = {bytes(0, 0), bytes(3, 1)};
  empty.Keyframe = false;
  const std::string e = EncodeFrame(1, false, empty).Flatten();
  EXPECT_EQ(le32(e, 4), 11u);
  EXPECT_EQ(e.substr(24, 8), std::string("\0\0\0\0\0\0\0\x03", 8));
}

TEST(Frames, ArchiveFrameAndHeartbeat) {
  const ingest::Slice payload = bytes(100, 7);
  const base::Time at = base::Time::FromUnixNano(-1500);  // finer parts dropped toward zero
  const std::string a = EncodeArchiveFrame(5, payload, at, false).Flatten();
  ASSERT_EQ(a.size(), 124u);
  const Header h = Header::Parse(reinterpret_cast<const std::uint8_t*>(a.data()));
  EXPECT_EQ(h.Kind, 1);
  EXPECT_EQ(h.Flags, 0);
  EXPECT_EQ(h.Length, 100u);
  EXPECT_EQ(h.Time, -1);
  EXPECT_EQ(a.substr(24), std::string(100, '\x07'));
  EXPECT_EQ(static_cast<std::uint8_t>(EncodeArchiveFrame(5, payload, at, true).Flatten()[1]), 1);

  // A generation goes in after the 24-byte header, whatever the message
  // (text below a header's size is left alone), and a writer's list gets
  // the message's bytes after what it already holds.
  ingest::Frame live;
  live.PTS = at;
  live.NALUs = {bytes(10, 0x65), bytes(0, 0), bytes(3, 1)};
  const Message cases[] = {EncodeArchiveFrame(5, payload, at, true), EncodeFrame(2, true, live),
                           EncodeHeartbeat(9), Message::Text("{\"a\":1}")};
  for (const Message& c : cases) {
    const std::string flat = c.Flatten();
    for (std::uint64_t gen : {std::uint64_t{0}, std::uint64_t{0x0102030405060708ULL}}) {
      std::string want = flat;
      if (gen != 0 && flat.size() >= 24) {
        want[1] = static_cast<char>(want[1] | 0x08);
        const std::uint32_t len = le32(flat, 4) + 8;
        for (int i = 0; i < 4; ++i) want[4 + i] = static_cast<char>(len >> (8 * i));
        want.insert(24, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
      }
      Message moved = c;
      moved = WithGeneration(std::move(moved), gen);
      EXPECT_EQ(moved.Flatten(), want) << flat.size() << " gen " << gen;
      EXPECT_EQ(moved.size(), want.size());
      std::vector<std::string_view> parts = {"before"};
      moved.AppendPieces(parts);
      std::string joined;
      for (std::string_view v : parts) joined += v;
      EXPECT_EQ(joined, "before" + want);
    }
  }

  const std::string hb = EncodeHeartbeat(0xabcd).Flatten();
  std::string want(24, '\0');
  want[0] = 4;
  want[2] = '\xcd';
  want[3] = '\xab';
  EXPECT_EQ(hb, want);
  EXPECT_EQ(Message::Text("{\"a\":1}").IsText(), true);
}

}  // namespace
}  // namespace korvanta::vsp
