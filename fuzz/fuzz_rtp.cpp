// RTP and RTCP packets and the H.264 (single unit, STAP-A, FU-A) and AAC
// depacketisers, fed a run of packets as a camera sends them. Each part of
// the input is one datagram; the first byte picks the AAC parameters.
#include "fuzz.h"
#include "ingest/rtp.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::uint8_t sel = in.Selector();
  // The AAC-hbr layout most cameras send, or AAC-lbr, or one with every
  // optional field, so the bit reader meets each of them.
  ingest::AacParams p;
  switch (sel % 3) {
    case 0: p = {13, 3, 3, 0, 0, 0, 0}; break;
    case 1: p = {6, 2, 2, 0, 0, 0, 0}; break;
    default: p = {16, 4, 4, 3, 3, 1, 2}; break;
  }
  std::size_t units = 0;
  ingest::H264Depacketizer h264([&](ingest::AccessUnit& au) {
    for (const auto& [off, len] : au.nalus) {
      if (off > au.data.size() || len > au.data.size() - off) __builtin_trap();
      ++units;
    }
  });
  ingest::AacDepacketizer aac(p);
  std::vector<media::ByteView> frames;
  ingest::SeqUnwrapper seq;
  ingest::TimestampUnwrapper ts;
  for (auto part : in.Parts()) {
    const auto bytes = fuzz::Bytes(part);
    ingest::RtcpInfo info;
    ingest::ParseRtcp(bytes, info);
    ingest::RtpPacket pkt;
    if (!ingest::ParseRtp(bytes, pkt)) continue;
    seq.Unwrap(pkt.seq);
    ts.Unwrap(pkt.timestamp);
    if (sel & 0x80) {
      frames.clear();
      aac.Push(pkt, frames);
      for (auto f : frames) units += f.size();
    } else {
      h264.Push(pkt);
    }
  }
  return units == static_cast<std::size_t>(-1);
}
