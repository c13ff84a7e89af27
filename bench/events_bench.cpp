// EmitAsync as a producer on a hot path sees it: the latency of one call
// while the journal answers, refuses at once (the database is down) or
// never answers (each insert runs into its 2 s limit). Stage one fills up in
// the last two cases, so most calls are refusals: they must stay as cheap as
// acceptances. Reports p50, p99 and the worst call in microseconds, and the
// events accepted and dropped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "events/bus.h"

namespace {

namespace asio = boost::asio;
namespace events = korvanta::events;
namespace base = korvanta::base;

enum class Store { Answers, Refuses, Hangs };

events::Persist MakeStore(Store kind) {
  switch (kind) {
    case Store::Answers:
      return [](base::Context, events::Event) -> asio::awaitable<void> { co_return; };
    case Store::Refuses:
      return [](base::Context, events::Event) -> asio::awaitable<void> {
        throw base::Error("база недоступна: connection refused");
        co_return;
      };
    case Store::Hangs:
      break;
  }
  return [](base::Context ctx, events::Event) -> asio::awaitable<void> {
    co_await base::AwaitDone(ctx);
    ctx.Check();
  };
}

// One bus running on its own threads for the whole benchmark.
struct Rig {
  explicit Rig(Store kind) : bus(MakeStore(kind), [](const std::string&) {}), rt(2) {
    bus.Subscribe([](events::Event) -> asio::awaitable<void> { co_return; });
    asio::co_spawn(rt.executor(), bus.Run(ctx),
                   [this](const std::exception_ptr&) { done.set_value(); });
  }
  ~Rig() {
    ctx.Cancel();
    done.get_future().wait();
  }
  events::Bus bus;
  base::Runtime rt;
  base::Context ctx = base::Context().WithCancel();
  std::promise<void> done;
};

std::unique_ptr<Rig> g_rig;
std::mutex g_mu;
std::vector<double> g_lat_us;  // every call of every thread

void Setup(const benchmark::State& state) {
  g_rig = std::make_unique<Rig>(static_cast<Store>(state.range(0)));
  g_lat_us.clear();
}

void Teardown(const benchmark::State&) { g_rig.reset(); }

void BM_EmitAsync(benchmark::State& state) {
  const events::Event proto = events::Camera(
      events::kTypeSignalLost, "7f1c1a56-2a8e-4f5c-9d6b-2d0e7b2f4c11", events::kSeverityWarning,
      {{events::kKeyName, "Въезд, северная сторона"}, {events::kKeySilentSec, 17}});
  std::vector<double> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    events::Event e = proto;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(g_rig->bus.EmitAsync(std::move(e)));
    const auto t1 = std::chrono::steady_clock::now();
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::lock_guard lk(g_mu);
  g_lat_us.insert(g_lat_us.end(), lat.begin(), lat.end());
  if (state.thread_index() != 0) return;
  // Thread 0 reports once the others are done (the library joins all
  // threads' loops before the report, so the totals may lag by one thread).
  auto st = g_rig->bus.Stats();
  state.counters["dropped"] = static_cast<double>(st.Dropped);
  state.counters["pending"] = static_cast<double>(st.Pending);
}

// Percentiles over every call, printed after each run.
class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    std::vector<double> all;
    {
      std::lock_guard lk(g_mu);
      all = g_lat_us;
    }
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
      for (auto& r : out) {
        r.counters["p50_us"] = at(0.50);
        r.counters["p99_us"] = at(0.99);
        r.counters["max_us"] = all.back();
      }
    }
    ConsoleReporter::ReportRuns(out);
  }
};

// range(0): 0 the journal answers, 1 it refuses at once, 2 it never answers.
BENCHMARK(BM_EmitAsync)
    ->ArgName("store")
    ->DenseRange(0, 2)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(200000)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  return 0;
}
