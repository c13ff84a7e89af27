// Depacketising and frame building: RTP packets of a synthetic 25 fps
// stream (FU-A keyframes, single-unit and FU-A pictures) through the H.264
// depacketiser and the session receive state. Reports packets per second
// and heap allocations per delivered frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ingest/client.h"
#include "ingest/rtp.h"

#include "alloc_counter.h"

using korvanta::bench::g_allocs;

namespace {

using namespace korvanta;

// The datagrams of one group of pictures: a 60 KB keyframe and 24 pictures
// of 4 KB, cut into 1400-byte packets.
std::vector<media::Bytes> makeGop(std::uint16_t& seq, std::uint32_t& ts) {
  std::vector<media::Bytes> out;
  auto packet = [&](bool marker, const media::Bytes& payload) {
    media::Bytes b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96)};
    media::PutU16(b, seq++);
    media::PutU32(b, ts);
    media::PutU32(b, 1);
    media::PutBytes(b, payload);
    out.push_back(std::move(b));
  };
  for (int pic = 0; pic < 25; ++pic) {
    const std::size_t size = pic == 0 ? 60000 : 4000;
    const std::uint8_t header = pic == 0 ? 0x65 : 0x41;
    for (std::size_t off = 0; off < size; off += 1400) {
      const std::size_t n = std::min<std::size_t>(1400, size - off);
      const bool last = off + n >= size;
      media::Bytes fu = {static_cast<std::uint8_t>((header & 0xe0) | 28),
                         static_cast<std::uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) |
                                                   (header & 0x1f))};
      fu.resize(2 + n, 0x5a);
      packet(last, fu);
    }
    ts += 3600;
  }
  return out;
}

void BM_DepacketiseAndBuild(benchmark::State& state) {
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::vector<media::Bytes> packets;
  for (int g = 0; g < 4; ++g) {
    auto gop = makeGop(seq, ts);
    packets.insert(packets.end(), gop.begin(), gop.end());
  }
  ingest::Options o;
  ingest::Client client(o);
  client.SetSessionParameters({0x67, 0x42, 0xc0, 0x1e}, {0x68, 0xce});
  ingest::SessionReceiver rx(client, nullptr);
  std::uint64_t frames = 0;
  std::int64_t tick = 0;
  const ingest::FrameCallback cb = [&frames](ingest::Frame f) {
    benchmark::DoNotOptimize(f.Bytes);
    ++frames;
  };
  ingest::H264Depacketizer d([&](ingest::AccessUnit& au) {
    rx.Video(tick, au, cb);
    tick += 3600;
  });
  std::uint64_t sent = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    for (const auto& b : packets) {
      ingest::RtpPacket p;
      ingest::ParseRtp(b, p);
      d.Push(p);
    }
    sent += packets.size();
  }
  const std::uint64_t allocs = g_allocs.load() - allocs_before;
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0;
}
BENCHMARK(BM_DepacketiseAndBuild);

}  // namespace

BENCHMARK_MAIN();
