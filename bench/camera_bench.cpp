// One camera's live dispatch: ring push plus the subscriber queues, at
// 25 frames per second with a keyframe every second. Reports heap
// allocations per dispatch (the frame itself is made outside the count) and
// per subscriber pop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/log.h"
#include "camera/track.h"

#include "alloc_counter.h"

using korvanta::bench::g_allocs;

namespace {

using namespace std::chrono_literals;
using korvanta::camera::FramePtr;
using korvanta::camera::SubscriberPtr;
using korvanta::camera::Track;

constexpr int kFPS = 25;
constexpr std::size_t kPayload = 20000;  // a typical 2 Mbit/s picture

// Frames of one second of video; each iteration re-times one of them.
std::vector<korvanta::ingest::Frame> oneSecond() {
  std::vector<korvanta::ingest::Frame> out(kFPS);
  for (int i = 0; i < kFPS; ++i) {
    auto& f = out[static_cast<std::size_t>(i)];
    f.Keyframe = i == 0;
    korvanta::media::Bytes nal(f.Keyframe ? kPayload * 4 : kPayload, 0);
    nal[0] = f.Keyframe ? 0x65 : 0x41;
    f.Bytes = static_cast<std::int64_t>(nal.size());
    f.NALUs.emplace_back(std::move(nal));
  }
  return out;
}

// range(0): subscribers; range(1): 1 when they keep up (each pops the frame
// right after its dispatch, inside the timing), 0 when they never read.
void BM_Dispatch(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool reading = state.range(1) != 0;
  korvanta::base::log::SetMinLevel(korvanta::base::log::Level::Error);

  auto res = std::make_shared<korvanta::resource::Resources>();
  res->Apply([](std::string_view) { return std::int64_t{4096}; });
  auto track = Track::New("bench", "main", 10, nullptr, res);
  track->RingBuffer()->SetBudget(res->Rings);
  std::vector<SubscriberPtr> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(track->Subscribe(240));

  const auto gop = oneSecond();
  const auto t0 = korvanta::base::Time::FromUnix(1'700'000'000);
  std::int64_t n = 0;
  std::uint64_t dispatch_allocs = 0, pop_allocs = 0, pops = 0;
  for (auto _ : state) {
    auto f = std::make_shared<korvanta::ingest::Frame>(gop[static_cast<std::size_t>(n % kFPS)]);
    f->PTS = t0.Add(n * 40ms);
    ++n;
    const std::uint64_t before = g_allocs.load(std::memory_order_relaxed);
    track->Dispatch(f);
    const std::uint64_t dispatched = g_allocs.load(std::memory_order_relaxed);
    dispatch_allocs += dispatched - before;
    if (reading) {
      for (auto& s : subs) benchmark::DoNotOptimize(s->Pop());
      pop_allocs += g_allocs.load(std::memory_order_relaxed) - dispatched;
      pops += subs.size();
    }
  }
  state.counters["ns_per_dispatch"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/dispatch"] =
      n ? static_cast<double>(dispatch_allocs) / static_cast<double>(n) : 0;
  state.counters["allocs/pop"] = pops ? static_cast<double>(pop_allocs) / static_cast<double>(pops) : 0;
  state.counters["ring_frames"] = static_cast<double>(track->RingBuffer()->Len());
  track->Close();
  korvanta::base::log::SetMinLevel(korvanta::base::log::Level::Info);
}
BENCHMARK(BM_Dispatch)->Args({0, 1})->Args({16, 1})->Args({16, 0});

}  // namespace

BENCHMARK_MAIN();
