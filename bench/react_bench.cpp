// Events per second through the bus with the journal only, and with the
// reaction engine as its sink reading 100 rules of other types for every
// event (the engine's goal: at least half the store stage's rate), and with
// an engine whose rule read answers nothing at once (the bus's own ceiling
// for two stages).
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=55432 user=korvanta dbname=korvanta" react_bench
//
// Migrates the database, writes events of the type "korvanta_bench" and
// rules named "korvanta-bench-…", and removes both at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.h"
#include "events/bus.h"
#include "react/engine.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/reactions.h"

namespace {

namespace base = korvanta::base;
namespace events = korvanta::events;
namespace store = korvanta::store;
namespace react = korvanta::react;
using namespace std::chrono_literals;

constexpr int kEvents = 3000;
constexpr char kType[] = "korvanta_bench";

std::shared_ptr<store::DB> g_db;

void waitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(200us);
}

// Emits kEvents as fast as the bus takes them; returns when every one is
// through the last stage that runs.
void runBus(benchmark::State& state, bool withEngine, bool query = true) {
  for (auto _ : state) {
    events::Bus bus(g_db, [](const std::string&) {});
    if (withEngine) {
      react::Options o;
      if (!query) {
        o.list = [](base::Context, std::string) -> boost::asio::awaitable<std::vector<store::Reaction>> {
          co_return std::vector<store::Reaction>{};
        };
      }
      auto engine = std::make_shared<react::Engine>(g_db, nullptr, o);
      bus.Subscribe([engine](store::Event e) { return engine->Handle(std::move(e)); });
    }
    base::Runtime rt(4);
    base::Context ctx = base::Context().WithCancel();
    std::promise<void> done;
    boost::asio::co_spawn(rt.executor(), bus.Run(ctx),
                          [&](const std::exception_ptr&) { done.set_value(); });
    for (int i = 0; i < kEvents; ++i) {
      waitUntil([&] {
        auto s = bus.Stats();
        return s.Pending < events::kStageEntries - 16 &&
               s.ReactionsPending < events::kStageEntries - 16;
      });
      bus.EmitAsync(events::Camera(kType, "7f1c1a56-2a8e-4f5c-9d6b-2d0e7b2f4c11", "info",
                                   {{"n", i}}));
    }
    waitUntil([&] {
      auto s = bus.Stats();
      return s.Pending == 0 && s.ReactionsPending == 0;
    });
    const events::QueueStats s = bus.Stats();
    state.counters["dropped"] = static_cast<double>(s.Dropped + s.ReactionsDropped);
    ctx.Cancel();
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_StoreStageOnly(benchmark::State& state) { runBus(state, false); }
void BM_EngineWith100Rules(benchmark::State& state) { runBus(state, true); }
void BM_EngineNoQuery(benchmark::State& state) { runBus(state, true, false); }
BENCHMARK(BM_EngineNoQuery)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreStageOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineWith100Rules)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void cleanUp() {
  base::RunSync(g_db->Exec(base::Context(), "DELETE FROM events WHERE type = $1",
                           std::string(kType)));
  base::RunSync(g_db->Exec(base::Context(), "DELETE FROM reactions WHERE name LIKE $1",
                           std::string("korvanta-bench-%")));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (!dsn || !*dsn) {
    std::fprintf(stderr, "react_bench: KORVANTA_BENCH_DSN is not set; skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  try {
    g_db = base::RunSync(store::Open(base::Context(), dsn));
    base::RunSync(store::Migrate(base::Context(), *g_db));
    base::RunSync(store::EnsurePartitions(base::Context(), *g_db, 0, 1));
    cleanUp();
    for (int i = 0; i < 100; ++i) {
      store::Reaction r;
      r.Name = "korvanta-bench-" + std::to_string(1000 + i);
      r.EventType = "korvanta_other_" + std::to_string(i);
      r.Action = "webhook";
      r.Params = {{"url", "http://127.0.0.1:9/"}};
      base::RunSync(store::SaveReaction(base::Context(), *g_db, r));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "react_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  try {
    cleanUp();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "react_bench: %s\n", e.what());
  }
  g_db->Close();
  benchmark::Shutdown();
  return 0;
}
