// Budget grants, queue push/pop and the coroutine wait on a queue: the
// per-frame costs of live dispatch.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "alloc_counter.h"
#include "base/asio.h"
#include "base/wake.h"
#include "resource/budget.h"
#include "resource/queue.h"
#include "resource/ready_asio.h"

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

// Two coroutines of one loop hand an item back and forth through two
// queues, each waiting on its queue's ready signal between items: a live
// stream task and its connection's writer. One iteration is two suspended
// waits and their wake-ups; allocs/wait counts the heap allocations.
void BM_ReadyWaitRoundTrip(benchmark::State& state) {
  namespace asio = boost::asio;
  using korvanta::resource::WaitReady;
  asio::io_context io;
  Queue<Item> ping(16, 1 << 20), pong(16, 1 << 20);
  auto item = std::make_shared<const Payload>();
  // A context that can end, as every stream's is.
  const auto root = korvanta::base::Context::Background().WithCancel();
  std::int64_t rounds = 0;
  std::uint64_t allocs = 0;
  auto echo = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await WaitReady(ping.Ready(), root);
      if (ping.Ready().Closed()) co_return;
      while (auto m = ping.Pop()) pong.Push(std::move(*m), 4096);
    }
  };
  auto drive = [&]() -> asio::awaitable<void> {
    const std::uint64_t a0 = korvanta::bench::g_allocs.load();
    for (auto _ : state) {
      ping.Push(item, 4096);
      co_await WaitReady(pong.Ready(), root);
      while (pong.Pop()) {
      }
      ++rounds;
    }
    allocs = korvanta::bench::g_allocs.load() - a0;
    ping.Close();
  };
  korvanta::base::Spawn(io.get_executor(), echo(), "echo");
  korvanta::base::Spawn(io.get_executor(), drive(), "drive");
  io.run();
  state.SetItemsProcessed(rounds * 2);
  state.counters["allocs/wait"] =
      rounds > 0 ? static_cast<double>(allocs) / static_cast<double>(rounds * 2) : 0;
}
BENCHMARK(BM_ReadyWaitRoundTrip);

// A wait that finds its wake-up already pending: a consumer whose queue
// got more while it worked.
void BM_ReadyWaitPending(benchmark::State& state) {
  namespace asio = boost::asio;
  asio::io_context io;
  Queue<Item> q(16, 1 << 20);
  auto item = std::make_shared<const Payload>();
  const auto root = korvanta::base::Context::Background().WithCancel();
  std::uint64_t allocs = 0;
  auto run = [&]() -> asio::awaitable<void> {
    const std::uint64_t a0 = korvanta::bench::g_allocs.load();
    for (auto _ : state) {
      q.Push(item, 4096);
      co_await korvanta::resource::WaitReady(q.Ready(), root);
      q.Pop();
    }
    allocs = korvanta::bench::g_allocs.load() - a0;
  };
  korvanta::base::Spawn(io.get_executor(), run(), "pending");
  io.run();
  state.counters["allocs/wait"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ReadyWaitPending);

// A camera's picture handed to its viewers: one producer thread pushes an
// item onto each of n queues in one wake-up batch, their consumers are
// coroutines spread over two loops, and the round ends when each has taken
// its item. CPU of the whole process per round (items/s counts the items):
// the wake-ups across threads, with their allocations.
void BM_ReadyFanOut(benchmark::State& state) {
  namespace asio = boost::asio;
  const int n = static_cast<int>(state.range(0));
  korvanta::base::Runtime loops[2] = {korvanta::base::Runtime(1), korvanta::base::Runtime(1)};
  std::vector<std::unique_ptr<Queue<Item>>> qs;
  for (int i = 0; i < n; ++i) qs.push_back(std::make_unique<Queue<Item>>(16, 1 << 20));
  auto item = std::make_shared<const Payload>();
  const auto root = korvanta::base::Context::Background().WithCancel();
  std::atomic<int> taken{0};
  korvanta::base::Signal roundDone;
  for (int i = 0; i < n; ++i) {
    korvanta::base::Spawn(loops[i % 2].executor(),
                          [](Queue<Item>* q, const korvanta::base::Context* root,
                             std::atomic<int>* taken, korvanta::base::Signal* done,
                             int n) -> asio::awaitable<void> {
                            for (;;) {
                              co_await korvanta::resource::WaitReady(q->Ready(), *root);
                              if (q->Ready().Closed()) co_return;
                              while (q->Pop()) {
                                if (taken->fetch_add(1) + 1 == n) done->Notify();
                              }
                            }
                          }(qs[static_cast<std::size_t>(i)].get(), &root, &taken, &roundDone, n),
                          "consumer");
  }
  std::uint64_t allocs = 0;
  const std::uint64_t a0 = korvanta::bench::g_allocs.load();
  for (auto _ : state) {
    taken.store(0);
    {
      korvanta::base::WakeBatch batch;
      for (auto& q : qs) q->Push(item, 4096);
    }
    while (taken.load() < n) roundDone.WaitThread(korvanta::base::Context::Background());
  }
  allocs = korvanta::bench::g_allocs.load() - a0;
  for (auto& q : qs) q->Close();
  for (auto& l : loops) {
    l.StopWhenIdle();
    l.Join();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs/item"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * n));
}
BENCHMARK(BM_ReadyFanOut)->Arg(1)->Arg(50)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
