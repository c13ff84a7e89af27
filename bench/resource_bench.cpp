// Budget grants and queue push/pop: the per-frame costs of live dispatch.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "resource/budget.h"
#include "resource/queue.h"

namespace {

using korvanta::resource::Budget;
using korvanta::resource::New;
using korvanta::resource::Queue;

// A stand-in for a shared read-only frame.
struct Payload {
  char bytes[256];
};
using Item = std::shared_ptr<const Payload>;

void BM_BudgetAcquireRelease(benchmark::State& state) {
  static Budget budget(1 << 30);
  for (auto _ : state) {
    benchmark::DoNotOptimize(budget.Acquire(4096));
    budget.Release(4096);
  }
}
BENCHMARK(BM_BudgetAcquireRelease)->Threads(1)->Threads(4);

// Pushes a burst of the given size, then pops it, as a subscriber that
// drains after each wake-up.
void BM_QueuePushPop(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const bool charged = state.range(1) != 0;
  auto budget = charged ? New(1LL << 40) : nullptr;
  Queue<Item> q(240, 8 << 20, budget);
  auto item = std::make_shared<const Payload>();
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) benchmark::DoNotOptimize(q.Push(item, 4096));
    for (int i = 0; i < burst; ++i) benchmark::DoNotOptimize(q.Pop());
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_QueuePushPop)->ArgsProduct({{1, 16, 240}, {0, 1}});

// A push refused for bytes: the cost of dropping a frame for a slow viewer.
void BM_QueuePushRefused(benchmark::State& state) {
  auto budget = New(1LL << 40);
  Queue<Item> q(240, 4096, budget);
  auto item = std::make_shared<const Payload>();
  q.Push(item, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(q.Push(item, 4096));
}
BENCHMARK(BM_QueuePushRefused);

// One producer pushing while one consumer thread waits on the ready
// signal and drains: the wake-up path across threads.
void BM_QueueProducerConsumer(benchmark::State& state) {
  auto budget = New(1LL << 40);
  Queue<Item> q(240, 8 << 20, budget);
  auto item = std::make_shared<const Payload>();
  const auto ctx = korvanta::base::Context::Background();
  std::thread consumer([&] {
    while (q.Ready().WaitThread(ctx)) {
      while (q.Pop()) {
      }
      if (q.Ready().Closed()) return;
    }
  });
  for (auto _ : state) {
    while (!q.Push(item, 4096)) std::this_thread::yield();
  }
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueProducerConsumer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
