// The mode lookup the recording gate makes for every main-track frame.
#include <benchmark/benchmark.h>

#include "schedule/schedule.h"

namespace {

using korvanta::base::Time;
namespace schedule = korvanta::schedule;

schedule::Grid workHours() {
  std::string s;
  for (int d = 0; d < 7; ++d)
    s += std::string(32, 'm') + std::string(44, 'c') + std::string(20, 'm');
  return schedule::Parse(s);
}

// Frames 40 ms apart, as a 25 fps camera sends them.
void BM_GridAt(benchmark::State& state) {
  const schedule::Grid g = workHours();
  Time t = Time::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.At(t));
    t = t + std::chrono::milliseconds(40);
  }
}
BENCHMARK(BM_GridAt);

void BM_CursorAt(benchmark::State& state) {
  const schedule::Grid g = workHours();
  schedule::Cursor cur;
  Time t = Time::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cur.At(g, t));
    t = t + std::chrono::milliseconds(40);
  }
}
BENCHMARK(BM_CursorAt);

}  // namespace

BENCHMARK_MAIN();
