#include "resource/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "resource/queue_asio.h"
#include "resource/ready_asio.h"

namespace korvanta::resource {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::Context kBackground = base::Context::Background();

// Waits until a consumer has drained q; fails instead of hanging when it never does.
template <class T>
void waitDrained(const Queue<T>& q) {
  base::Context limit = kBackground.WithTimeout(30s);
  while (q.Len() > 0 && !limit.Done()) std::this_thread::yield();
  EXPECT_EQ(q.Len(), 0) << "the consumer stopped draining";
}

TEST(Queue, FirstInFirstOutAcrossTheRingsEnd) {
  auto budget = New(1000);
  Queue<std::string> q(3, 100, budget);
  // Several laps, so the slots wrap around many times.
  int next_in = 0;
  int next_out = 0;
  for (int lap = 0; lap < 5; ++lap) {
    while (q.Push(std::to_string(next_in), 10)) ++next_in;
    EXPECT_EQ(q.Len(), 3);
    EXPECT_EQ(q.Bytes(), 30);
    EXPECT_EQ(budget->Stats().Bytes, 30);
    for (int i = 0; i < 2; ++i) {
      auto item = q.Pop();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(*item, std::to_string(next_out++));
    }
    EXPECT_EQ(budget->Stats().Bytes, 10);
  }
  while (auto item = q.Pop()) EXPECT_EQ(*item, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Bytes(), 0);
  EXPECT_EQ(budget->Stats(), (Stats{0, 1000, 0}));
  EXPECT_FALSE(q.Pop().has_value());
}

// Each case starts from a queue of 2 slots and 100 bytes holding one item of
// cost 50, charged to a budget of limit 80, and pushes one more item.
struct RefusalCase {
  const char* name;
  bool close_first;
  bool fill_slot;  // a second item of cost 0 takes the last slot
  std::int64_t cost;
  bool accepted;
  std::uint64_t budget_refusals;
};

TEST(Queue, PushRefusals) {
  const RefusalCase cases[] = {
      {"fits", false, false, 30, true, 0},
      {"negative cost", false, false, -1, false, 0},
      {"all slots taken", false, true, 1, false, 0},
      {"over the byte limit", false, false, 51, false, 0},
      {"refused by the budget", false, false, 31, false, 1},
      {"closed", true, false, 1, false, 0},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = New(80);
    Queue<std::unique_ptr<int>> q(2, 100, budget);
    ASSERT_TRUE(q.Push(std::make_unique<int>(1), 50));
    if (c.fill_slot) {
      ASSERT_TRUE(q.Push(std::make_unique<int>(2), 0));
    }
    if (c.close_first) q.Close();
    std::int64_t bytes_before = q.Bytes();
    int len_before = q.Len();
    std::int64_t charged_before = budget->Stats().Bytes;

    auto item = std::make_unique<int>(3);
    EXPECT_EQ(q.Push(std::move(item), c.cost), c.accepted);
    EXPECT_EQ(budget->Stats().Rejected, c.budget_refusals);
    if (c.accepted) {
      EXPECT_EQ(item, nullptr);
      EXPECT_EQ(q.Len(), len_before + 1);
      EXPECT_EQ(budget->Stats().Bytes, charged_before + c.cost);
    } else {
      // A refused item is left with the caller, and nothing changed.
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(*item, 3);
      EXPECT_EQ(q.Len(), len_before);
      EXPECT_EQ(q.Bytes(), bytes_before);
      EXPECT_EQ(budget->Stats().Bytes, charged_before);
    }
    q.Close();
    EXPECT_EQ(budget->Stats().Bytes, 0);
  }
}

TEST(Queue, NoSlotsRefusesEveryPush) {
  for (int capacity : {0, -3}) {
    Queue<int> q(capacity, 100);
    EXPECT_FALSE(q.Push(1, 0));
    EXPECT_FALSE(q.Pop().has_value());
    base::Context ctx = kBackground.WithTimeout(5s);
    EXPECT_FALSE(q.PushWait(ctx, 1, 0));
    EXPECT_FALSE(ctx.Done()) << "waited for a slot that can never exist";
  }
}

TEST(Queue, DropsItsReferencesOnPopAndClose) {
  auto item = std::make_shared<int>(1);
  Queue<std::shared_ptr<int>> q(4, 100);
  ASSERT_TRUE(q.Push(item, 1));
  ASSERT_TRUE(q.Push(item, 1));
  ASSERT_TRUE(q.Push(item, 1));
  EXPECT_EQ(item.use_count(), 4);
  {
    auto popped = q.Pop();
    EXPECT_EQ(item.use_count(), 4);  // the popped copy is the caller's now
  }
  EXPECT_EQ(item.use_count(), 3);
  q.Close();
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Queue, CloseGivesEverythingBackOnce) {
  auto budget = New(1000);
  ASSERT_TRUE(budget->Acquire(100));  // held by someone else throughout
  {
    Queue<int> q(8, 1000, budget);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(i, 20 + i));
    EXPECT_EQ(budget->Stats().Bytes, 100 + 110);
    (void)q.Pop();
    EXPECT_EQ(budget->Stats().Bytes, 100 + 90);

    q.Close();
    EXPECT_EQ(budget->Stats().Bytes, 100);
    EXPECT_EQ(q.Len(), 0);
    EXPECT_EQ(q.Bytes(), 0);
    EXPECT_TRUE(q.Closed());
    EXPECT_TRUE(q.Ready().Closed());
    EXPECT_FALSE(q.Push(1, 1));
    EXPECT_FALSE(q.Pop().has_value());

    q.Close();
    EXPECT_EQ(budget->Stats().Bytes, 100);
  }
  // Destroying a closed queue gives nothing back twice.
  EXPECT_EQ(budget->Stats().Bytes, 100);
  {
    Queue<int> q(8, 1000, budget);
    ASSERT_TRUE(q.Push(1, 50));
  }
  // Nor does a queue dropped without a close keep its charge.
  EXPECT_EQ(budget->Stats(), (Stats{100, 1000, 0}));
}

TEST(Queue, ReadyStandsForEveryPendingItem) {
  Queue<int> q(8, 1000);
  auto pending = [&q] { return q.Ready().WaitThread(kBackground, 0ns); };
  EXPECT_FALSE(pending());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(i, 1));
  EXPECT_TRUE(pending());  // one wake-up for the burst
  EXPECT_FALSE(pending());
  ASSERT_TRUE(q.Pop().has_value());
  EXPECT_TRUE(pending());  // two remain
  ASSERT_TRUE(q.Pop().has_value());
  EXPECT_TRUE(pending());  // one remains
  ASSERT_TRUE(q.Pop().has_value());
  EXPECT_FALSE(pending());  // the last pop leaves nothing to wake for
  q.Close();
  EXPECT_TRUE(pending());
  EXPECT_TRUE(pending());  // closed stays signalled
}

// A consumer that takes one item per wake-up still gets them all, from a
// thread and from a coroutine.
TEST(Queue, OneItemPerWakeUpDrains) {
  constexpr int kItems = 200;
  Queue<int> q(kItems, 1 << 20);
  std::vector<int> by_thread;
  std::thread consumer([&] {
    while (q.Ready().WaitThread(kBackground)) {
      auto item = q.Pop();
      if (!item) {
        if (q.Ready().Closed()) return;
        continue;
      }
      by_thread.push_back(*item);
    }
  });
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Push(i, 1));
  waitDrained(q);
  q.Close();
  consumer.join();
  ASSERT_EQ(by_thread.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(by_thread[i], i);

  Queue<int> q2(kItems, 1 << 20);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(q2.Push(i, 1));
    waitDrained(q2);
    q2.Close();
  });
  std::vector<int> by_coroutine = base::RunSync(
      [](Queue<int>& in) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (co_await WaitReady(in.Ready(), kBackground)) {
          if (auto item = in.Pop()) {
            got.push_back(*item);
          } else if (in.Ready().Closed()) {
            break;
          }
        }
        co_return got;
      }(q2));
  producer.join();
  ASSERT_EQ(by_coroutine.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(by_coroutine[i], i);
}

TEST(Queue, CloseWakesEveryWaiter) {
  Queue<int> q(4, 100);
  std::atomic<int> woken{0};
  base::Signal all_woken;
  base::Runtime rt(2);  // ends before what its coroutines touch
  constexpr int kCoroutines = 3;
  constexpr int kThreads = 3;
  auto count = [&] {
    if (++woken == kCoroutines + kThreads) all_woken.Notify();
  };
  for (int i = 0; i < kCoroutines; ++i) {
    base::Spawn(rt, [](Queue<int>* in, std::function<void()> done) -> asio::awaitable<void> {
      if (co_await WaitReady(in->Ready(), kBackground) && in->Ready().Closed()) done();
    }(&q, count));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (q.Ready().WaitThread(kBackground) && q.Ready().Closed()) count();
    });
  }
  q.Close();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_woken.WaitThread(kBackground, 1min));
  EXPECT_EQ(woken.load(), kCoroutines + kThreads);
}

TEST(Queue, ReadyWaitEndsWithTheContext) {
  Queue<int> q(4, 100);
  base::Context ctx = kBackground.WithCancel();
  ctx.Cancel();
  EXPECT_THROW(q.Ready().WaitThread(ctx), base::Error);
  EXPECT_THROW(base::RunSync(WaitReady(q.Ready(), ctx)), base::Error);
}

// Waits that give up at once; the context's deadline only turns a wait that
// never gives up into a failure. Queue: 2 slots, 100 bytes, budget 60.
struct HopelessCase {
  const char* name;
  bool close_first;
  std::int64_t cost;
};

TEST(QueuePushWait, GivesUpWhenTheItemCanNeverFit) {
  const HopelessCase cases[] = {
      {"closed", true, 1},
      {"over the byte limit", false, 101},
      {"over the budget's limit", false, 61},
      {"negative cost", false, -1},
  };
  for (const HopelessCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = New(60);
    Queue<int> q(2, 100, budget);
    if (c.close_first) q.Close();
    base::Context ctx = kBackground.WithTimeout(5s);
    EXPECT_FALSE(q.PushWait(ctx, 1, c.cost));
    EXPECT_FALSE(base::RunSync(PushWait(q, ctx, 1, c.cost)));
    EXPECT_FALSE(ctx.Done()) << "waited instead of giving up";
    EXPECT_EQ(budget->Stats().Bytes, 0);
  }
}

TEST(QueuePushWait, EndedContextRefusesEvenWithRoom) {
  Queue<int> q(2, 100);
  base::Context ctx = kBackground.WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(q.PushWait(ctx, 1, 1));
  EXPECT_FALSE(base::RunSync(PushWait(q, ctx, 1, 1)));
  EXPECT_EQ(q.Len(), 0);
}

TEST(QueuePushWait, WaitsForRoomFromAThread) {
  auto budget = New(100);
  Queue<std::unique_ptr<int>> q(1, 100, budget);
  ASSERT_TRUE(q.Push(std::make_unique<int>(1), 10));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    pushed = q.PushWait(kBackground, std::make_unique<int>(2), 20);
  });
  auto first = q.Pop();
  producer.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  auto second = q.Pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, 2);
  EXPECT_EQ(budget->Stats().Bytes, 0);
}

TEST(QueuePushWait, WaitsForTheBudgetFromACoroutine) {
  // The queue has room; the shared budget is held by someone else.
  auto budget = New(100);
  ASSERT_TRUE(budget->Acquire(90));
  Queue<std::string> q(4, 100, budget);
  std::thread releaser([&] {
    // Released once the waiter has been refused at least once.
    while (budget->Stats().Rejected == 0) std::this_thread::yield();
    budget->Release(90);
  });
  EXPECT_TRUE(base::RunSync(PushWait(q, kBackground, std::string("frame"), 50)));
  releaser.join();
  EXPECT_EQ(q.Pop(), std::optional<std::string>("frame"));
  EXPECT_EQ(budget->Stats().Bytes, 0);
}

TEST(QueuePushWait, EndsWithTheContextWhileFull) {
  Queue<int> q(1, 100);
  ASSERT_TRUE(q.Push(1, 1));
  {
    base::Context ctx = kBackground.WithCancel();
    std::thread canceller([&] { ctx.Cancel(); });
    EXPECT_FALSE(q.PushWait(ctx, 2, 1));
    canceller.join();
  }
  {
    base::Context ctx = kBackground.WithCancel();
    std::thread canceller([&] { ctx.Cancel(); });
    EXPECT_FALSE(base::RunSync(PushWait(q, ctx, 2, 1)));
    canceller.join();
  }
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Pop(), std::optional<int>(1));
}

// Counts live instances, so items the queue forgot to drop show up.
struct Tracked {
  static inline std::atomic<int> live{0};
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --live; }
  int value;
};

// Producers (plain and waiting pushes) and consumers race on queues that
// share one small budget, which is checked throughout; queues are closed
// while producers still push. Everything charged comes back.
TEST(QueueStress, BudgetBalancedUnderConcurrency) {
  constexpr std::int64_t kLimit = 4000;
  constexpr int kQueues = 3;
  constexpr int kProducersPerQueue = 3;
  constexpr int kItemsPerProducer = 3000;
  auto budget = New(kLimit);
  std::vector<std::unique_ptr<Queue<Tracked>>> queues;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<Queue<Tracked>>(64, 2000, budget));
  }
  std::atomic<bool> broken{false};
  std::atomic<bool> stop_watch{false};
  std::atomic<long> accepted{0};
  std::atomic<long> popped{0};
  std::thread watcher([&] {
    while (!stop_watch.load()) {
      std::int64_t used = budget->Stats().Bytes;
      if (used < 0 || used > kLimit) broken = true;
    }
  });

  std::vector<std::thread> consumers;
  for (int i = 0; i < kQueues; ++i) {
    consumers.emplace_back([&, q = queues[i].get()] {
      // Starts once the producers have run into the budget, so it is
      // contended for sure; from then on both sides race.
      while (budget->Stats().Rejected == 0) std::this_thread::yield();
      for (;;) {
        bool woken = q->Ready().WaitThread(kBackground, 50ms);
        // Takes at most a few per wake-up, as a slow consumer would.
        for (int n = 0; n < 3; ++n) {
          auto item = q->Pop();
          if (!item) break;
          ++popped;
        }
        if (woken && q->Ready().Closed() && q->Len() == 0) return;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int i = 0; i < kQueues; ++i) {
    for (int p = 0; p < kProducersPerQueue; ++p) {
      producers.emplace_back([&, q = queues[i].get(), p] {
        base::Context ctx = kBackground.WithTimeout(20s);  // only a safety net
        for (int n = 0; n < kItemsPerProducer; ++n) {
          std::int64_t cost = 1 + (n * 31 + p * 17) % 150;
          bool ok = (n % 4 == 0) ? q->PushWait(ctx, Tracked(n), cost) : q->Push(Tracked(n), cost);
          if (ok) ++accepted;
        }
      });
    }
  }
  // Close the first queue while its producers are still at work.
  while (accepted.load() < 100) std::this_thread::yield();
  queues[0]->Close();
  for (auto& t : producers) t.join();
  for (auto& q : queues) q->Close();
  for (auto& t : consumers) t.join();
  stop_watch = true;
  watcher.join();

  EXPECT_FALSE(broken.load());
  EXPECT_EQ(budget->Stats().Bytes, 0);
  EXPECT_GE(accepted.load(), popped.load());
  queues.clear();
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace korvanta::resource
