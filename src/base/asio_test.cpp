#include "base/asio.h"
#include "base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/log.h"

namespace korvanta::base {
namespace {

namespace asio = boost::asio;

inline const Sentinel ErrTestFailure{"test failure"};

// Cancels ctx from another thread once the caller is (very likely) waiting.
std::thread cancelLater(Context ctx) {
  return std::thread([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
}

TEST(AwaitDone, WokenByCancelOnAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t = cancelLater(ctx);
  RunSync([](Context c) -> asio::awaitable<void> { co_await AwaitDone(c); }(ctx));
  EXPECT_TRUE(ctx.Done());
  t.join();

  // Already ended: returns at once; so does a deadline that passes.
  RunSync(AwaitDone(ctx));
  Context timed = Context::Background().WithTimeout(5ms);
  RunSync(AwaitDone(timed));
  EXPECT_TRUE(is(timed.Err(), ErrDeadlineExceeded));
}

TEST(AwaitDone, WokenOnAMultiThreadedRuntime) {
  Runtime rt(4);
  constexpr int kWaiters = 50;
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> woken{0};
  Signal all_woken;
  for (int i = 0; i < kWaiters; ++i) {
    Spawn(rt, [](Context c, std::atomic<int>* n, Signal* s) -> asio::awaitable<void> {
      co_await AwaitDone(c);
      if (++*n == kWaiters) s->Notify();
    }(ctx, &woken, &all_woken));
  }
  ctx.Cancel();
  EXPECT_TRUE(all_woken.WaitThread(Context::Background(), 1min));
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(AwaitDone, YieldsToTheCoroutinesOwnCancellation) {
  using namespace asio::experimental::awaitable_operators;
  // The other branch finishing first must end the never-ending wait.
  auto r = RunSync([]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    co_return co_await (AwaitDone(Context::Background()) || Sleep(Context::Background(), 1ms));
  }());
  EXPECT_EQ(r.index(), 1u);
}

TEST(Sleep, EndsByTimeOrByTheContext) {
  struct Case {
    const char* name;
    std::function<Context()> make;
    bool cancel_from_thread;
    Duration sleep;
    const Sentinel* want;  // nullptr: sleeps to the end
  };
  const std::vector<Case> cases = {
      {"short sleep", [] { return Context::Background().WithCancel(); }, false, 1ms, nullptr},
      {"zero sleep", [] { return Context::Background().WithCancel(); }, false, 0ms, nullptr},
      {"cancel during sleep", [] { return Context::Background().WithCancel(); }, true, 1h,
       &ErrCanceled},
      {"deadline during sleep", [] { return Context::Background().WithTimeout(5ms); }, false,
       1h, &ErrDeadlineExceeded},
      {"ended before", [] {
         Context c = Context::Background().WithCancel();
         c.Cancel();
         return c;
       }, false, 0ms, &ErrCanceled},
      {"without limit, cancelled", [] { return Context::Background().WithCancel(); }, true,
       Duration::max(), &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.make();
    std::thread t;
    if (c.cancel_from_thread) t = cancelLater(ctx);
    if (c.want) {
      try {
        RunSync(Sleep(ctx, c.sleep));
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, *c.want)) << e.what();
      }
    } else {
      EXPECT_NO_THROW(RunSync(Sleep(ctx, c.sleep)));
    }
    if (t.joinable()) t.join();
  }
}

TEST(RunBlocking, RunsOffTheLoopAndResumesOnIt) {
  auto [loop_before, job, loop_after, value] =
      RunSync([]() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id,
                                                 std::thread::id, int>> {
        auto before = std::this_thread::get_id();
        std::thread::id job;
        int v = co_await RunBlocking([&job] {
          job = std::this_thread::get_id();
          return 42;
        });
        co_return std::tuple{before, job, std::this_thread::get_id(), v};
      }());
  EXPECT_EQ(loop_before, std::this_thread::get_id());
  EXPECT_NE(job, loop_before);
  EXPECT_EQ(loop_after, loop_before);
  EXPECT_EQ(value, 42);
}

TEST(RunBlocking, ResultKindsAndExceptions) {
  // Move-only and not default-constructible results come through intact.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto p = RunSync(RunBlocking([] { return std::make_unique<int>(7); }));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  EXPECT_EQ(RunSync(RunBlocking([] { return NoDefault(3); })).v, 3);
  bool ran = false;
  RunSync(RunBlocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran);

  try {
    RunSync(RunBlocking([]() -> int { throw Error(ErrTestFailure); }));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrTestFailure));
  }
  EXPECT_THROW(RunSync(RunBlocking([] { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(RunBlocking, ManyJobsFromAMultiThreadedRuntime) {
  Runtime rt(3);
  constexpr int kJobs = 200;
  std::atomic<int> sum{0};
  std::atomic<int> finished{0};
  Signal done;
  for (int i = 0; i < kJobs; ++i) {
    Spawn(rt, [](int i, std::atomic<int>* sum, std::atomic<int>* fin,
                 Signal* done) -> asio::awaitable<void> {
      *sum += co_await RunBlocking([i] { return i; });
      if (++*fin == kJobs) done->Notify();
    }(i, &sum, &finished, &done));
  }
  ASSERT_TRUE(done.WaitThread(Context::Background(), 1min));
  EXPECT_EQ(sum.load(), kJobs * (kJobs - 1) / 2);
  EXPECT_FALSE(SetBlockingPoolSize(2));  // the pool is in use by now
}

TEST(RunSync, ReturnsOrRethrows) {
  EXPECT_EQ(RunSync([]() -> asio::awaitable<std::string> { co_return "ok"; }()), "ok");
  try {
    RunSync([]() -> asio::awaitable<int> {
      co_await Sleep(Context::Background(), 1ms);
      throw errorf("чтение: %w", Error(ErrTestFailure));
    }());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "чтение: test failure");
    EXPECT_TRUE(is(e, ErrTestFailure));
  }
  EXPECT_THROW(RunSync([]() -> asio::awaitable<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

// Captures log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
    log::SetOutputFd(fds_[1]);
  }
  std::string Finish() {
    log::SetOutputFd(2);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
};

TEST(Runtime, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
  // Pinned to one CPU (this thread only), as taskset -c N would start it.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = UsableCores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1);
}

TEST(Runtime, EscapedExceptionsAreLoggedNotFatal) {
  LogCapture cap;
  {
    Runtime rt(2);
    Signal finished;
    Spawn(rt, []() -> asio::awaitable<void> {
      throw Error("диск недоступен");
      co_return;
    }(), "запись");
    Spawn(rt, []() -> asio::awaitable<void> {
      Context c = Context::Background().WithCancel();
      c.Cancel();
      c.Check();  // a cancelled task is a normal end
      co_return;
    }());
    Spawn(rt, [](Signal* s) -> asio::awaitable<void> {
      co_await Sleep(Context::Background(), 1ms);
      s->Notify();
    }(&finished));
    ASSERT_TRUE(finished.WaitThread(Context::Background(), 1min));
    rt.StopWhenIdle();
    rt.Join();
  }
  std::string text = cap.Finish();
  EXPECT_NE(text.find("level=ERROR msg=\"задача завершилась ошибкой\" task=запись "
                      "err=\"диск недоступен\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("context canceled"), std::string::npos) << text;
}

TEST(Runtime, StopEndsIdleThreadsAndDropsPendingWork) {
  auto rt = std::make_unique<Runtime>(2);
  std::atomic<bool> ran{false};
  Context ctx = Context::Background().WithCancel();
  Spawn(*rt, [](Context c, std::atomic<bool>* ran) -> asio::awaitable<void> {
    co_await AwaitDone(c);
    *ran = true;
  }(ctx, &ran));
  rt->Stop();
  rt->Join();
  rt.reset();  // destroys the suspended coroutine and its registration
  ctx.Cancel();
  EXPECT_FALSE(ran.load());
}

// Tasks on lanes stay on their lane's one thread across a job on the
// blocking pool and across a wake-up from another thread; the lanes go on
// while a task waits and end once the last one is done.
TEST(Lanes, TasksStayOnTheirLaneAndTheLanesEndWhenIdle) {
  Lanes lanes(3);
  Context ctx = Context::Background().WithCancel();
  Signal go;
  std::atomic<int> moved{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; ++i) {
    Spawn(lanes.Next(), [](Context c, Signal* go, std::atomic<int>* moved, std::atomic<int>* done,
                           std::mutex* mu, std::set<std::thread::id>* threads) -> asio::awaitable<void> {
      const auto home = std::this_thread::get_id();
      {
        std::lock_guard lk(*mu);
        threads->insert(home);
      }
      co_await RunBlocking([] {});
      if (std::this_thread::get_id() != home) ++*moved;
      while (!c.Done()) co_await go->Wait(Context::Background(), 10ms);
      if (std::this_thread::get_id() != home) ++*moved;
      ++*done;
    }(ctx, &go, &moved, &done, &mu, &threads));
  }
  lanes.StopWhenIdle();
  EXPECT_FALSE(lanes.JoinUntil(MonoClock::now() + 50ms));  // the tasks still wait
  ctx.Cancel();
  go.Notify();
  EXPECT_TRUE(lanes.JoinUntil(MonoClock::now() + 10s));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Signal, NotifyIsKeptUntilAWaitTakesIt) {
  Signal s;
  Context bg = Context::Background();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.WaitThread(bg, 0ms));
  EXPECT_FALSE(s.WaitThread(bg, 1ms));  // taken: the two notifications were one
  s.Notify();
  EXPECT_TRUE(RunSync(s.Wait(bg, 0ms)));
  EXPECT_FALSE(RunSync(s.Wait(bg, 1ms)));
}

TEST(Signal, WakesOnNotifyOrEndsWithTheContext) {
  enum class By { Notify, Cancel };
  for (bool coroutine : {false, true}) {
    for (By by : {By::Notify, By::Cancel}) {
      SCOPED_TRACE(std::string(coroutine ? "coroutine" : "thread") +
                   (by == By::Notify ? " notify" : " cancel"));
      Signal s;
      Context ctx = Context::Background().WithCancel();
      std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        if (by == By::Notify) {
          s.Notify();
        } else {
          ctx.Cancel();
        }
      });
      try {
        bool got = coroutine ? RunSync(s.Wait(ctx)) : s.WaitThread(ctx);
        EXPECT_EQ(by, By::Notify);
        EXPECT_TRUE(got);
      } catch (const Error& e) {
        EXPECT_EQ(by, By::Cancel);
        EXPECT_TRUE(is(e, ErrCanceled));
      }
      t.join();
    }
  }
}

TEST(Signal, NoWakeupLostUnderContention) {
  // A producer counts up and notifies; consumers on a multi-threaded loop and
  // on a plain thread wait until they have seen the final count.
  constexpr int kItems = 2000;
  Runtime rt(4);
  std::atomic<int> produced{0};
  Signal to_coroutine;
  Signal to_thread;
  Signal finished;
  std::atomic<bool> coroutine_ok{false};
  Spawn(rt, [](std::atomic<int>* n, Signal* s, Signal* fin,
               std::atomic<bool>* ok) -> asio::awaitable<void> {
    while (n->load() < kItems) {
      if (!co_await s->Wait(Context::Background(), 1min)) break;
    }
    *ok = n->load() == kItems;
    fin->Notify();
  }(&produced, &to_coroutine, &finished, &coroutine_ok));
  bool thread_ok = false;
  std::thread consumer([&] {
    while (produced.load() < kItems) {
      if (!to_thread.WaitThread(Context::Background(), 1min)) break;
    }
    thread_ok = produced.load() == kItems;
  });
  for (int i = 0; i < kItems; ++i) {
    ++produced;
    to_coroutine.Notify();
    to_thread.Notify();
  }
  consumer.join();
  ASSERT_TRUE(finished.WaitThread(Context::Background(), 1min));
  EXPECT_TRUE(thread_ok);
  EXPECT_TRUE(coroutine_ok.load());
}

TEST(Signal, WaitEndsByTheFirstOfItsEnds) {
  // Every way a coroutine's wait can end, each ending it once: the timeout,
  // a notification from a thread of the loop or from outside, the context,
  // and the coroutine's own cancellation.
  using namespace asio::experimental::awaitable_operators;
  enum class End { Timeout, NotifyInside, NotifyOutside, Cancel, OwnCancel };
  for (End end : {End::Timeout, End::NotifyInside, End::NotifyOutside, End::Cancel,
                  End::OwnCancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    Runtime rt(2);
    Signal s, done;
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> result{-1};  // 0 false, 1 true, 2 cancelled, 3 aborted
    Spawn(rt, [](Signal* s, Signal* done, Context ctx, End end,
                 std::atomic<int>* result) -> asio::awaitable<void> {
      const Duration timeout = end == End::Timeout ? 20ms : 1min;
      try {
        if (end == End::OwnCancel) {
          auto r = co_await (s->Wait(ctx, timeout) || Sleep(Context::Background(), 20ms));
          *result = r.index() == 1 ? 3 : 1;
        } else {
          *result = co_await s->Wait(ctx, timeout) ? 1 : 0;
        }
      } catch (const Error& e) {
        *result = is(e, ErrCanceled) ? 2 : 4;
      }
      done->Notify();
    }(&s, &done, ctx, end, &result));
    if (end == End::NotifyInside) {
      std::this_thread::sleep_for(20ms);
      Spawn(rt, [](Signal* s) -> asio::awaitable<void> {
        s->Notify();
        co_return;
      }(&s));
    }
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      if (end == End::NotifyOutside) s.Notify();
      if (end == End::Cancel) ctx.Cancel();
    });
    ASSERT_TRUE(done.WaitThread(Context::Background(), 1min));
    t.join();
    const int want[] = {0, 1, 1, 2, 3};
    EXPECT_EQ(result.load(), want[static_cast<int>(end)]);
    // Whatever ended it, a later notification is kept for the next wait.
    s.Notify();
    EXPECT_TRUE(s.WaitThread(Context::Background(), 0ms));
  }
}

TEST(Signal, BatchedWakeupsWaitForTheOutermostScopeAndKeepTheirOrder) {
  // Waiters on two loops, notified inside nested batches: none runs before
  // the outer scope ends, then every one runs, each loop's in the order
  // they were notified.
  constexpr int kWaiters = 8;
  Lanes lanes(2);
  const asio::any_io_executor ex[2] = {lanes.Next(), lanes.Next()};
  Signal sig[kWaiters];
  std::atomic<int> resumed{0};
  std::mutex mu;
  std::vector<int> order[2];
  for (int i = 0; i < kWaiters; ++i) {
    Spawn(ex[i % 2], [](Signal* s, int i, std::atomic<int>* resumed, std::mutex* mu,
                        std::vector<int>* order) -> asio::awaitable<void> {
      co_await s->Wait(Context::Background());
      {
        std::lock_guard lk(*mu);
        order->push_back(i);
      }
      ++*resumed;
    }(&sig[i], i, &resumed, &mu, &order[i % 2]));
  }
  // A handler posted after the spawns runs once each coroutine is suspended.
  for (const auto& e : ex) {
    std::promise<void> p;
    asio::post(e, [&p] { p.set_value(); });
    p.get_future().wait();
  }
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      for (int i = kWaiters - 1; i >= 0; --i) sig[i].Notify();
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(resumed.load(), 0);
  }
  const auto until = MonoClock::now() + 10s;
  while (resumed.load() < kWaiters && MonoClock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(resumed.load(), kWaiters);
  EXPECT_EQ(order[0], (std::vector<int>{6, 4, 2, 0}));
  EXPECT_EQ(order[1], (std::vector<int>{7, 5, 3, 1}));
  lanes.StopWhenIdle();
  EXPECT_TRUE(lanes.JoinUntil(MonoClock::now() + 10s));
}

TEST(Signal, WakeupsMadeByABatchOfWokenCoroutinesAllRunInOrder) {
  // Each first-stage waiter, woken in one batch, wakes a second-stage
  // waiter of its own loop (a stream task and its connection's writer):
  // every second stage runs, each loop's in the order of the first.
  constexpr int kPairs = 6;
  Lanes lanes(2);
  const asio::any_io_executor ex[2] = {lanes.Next(), lanes.Next()};
  Signal first[kPairs], second[kPairs];
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<int> order[2];
  for (int i = 0; i < kPairs; ++i) {
    Spawn(ex[i % 2], [](Signal* s, std::atomic<int>* done, std::mutex* mu, std::vector<int>* order,
                        int i) -> asio::awaitable<void> {
      co_await s->Wait(Context::Background());
      {
        std::lock_guard lk(*mu);
        order->push_back(i);
      }
      ++*done;
    }(&second[i], &done, &mu, &order[i % 2], i));
    Spawn(ex[i % 2], [](Signal* s, Signal* next) -> asio::awaitable<void> {
      co_await s->Wait(Context::Background());
      next->Notify();
    }(&first[i], &second[i]));
  }
  for (const auto& e : ex) {
    std::promise<void> p;
    asio::post(e, [&p] { p.set_value(); });
    p.get_future().wait();
  }
  {
    WakeBatch batch;
    for (int i = 0; i < kPairs; ++i) first[i].Notify();
  }
  const auto until = MonoClock::now() + 10s;
  while (done.load() < kPairs && MonoClock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done.load(), kPairs);
  EXPECT_EQ(order[0], (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(order[1], (std::vector<int>{1, 3, 5}));
  lanes.StopWhenIdle();
  EXPECT_TRUE(lanes.JoinUntil(MonoClock::now() + 10s));
}

TEST(Signal, WaitIsDroppedWithItsLoop) {
  // A loop destroyed while a coroutine waits drops the coroutine as it drops
  // its own operations; a notification after that touches nothing of it.
  Signal s;
  bool resumed = false;
  auto gone = std::make_shared<int>(0);
  std::weak_ptr<int> watch = gone;
  {
    asio::io_context io;
    asio::co_spawn(io, [](Signal* s, bool* resumed, std::shared_ptr<int> held)
                           -> asio::awaitable<void> {
      (void)held;
      co_await s->Wait(Context::Background());
      *resumed = true;
    }(&s, &resumed, std::move(gone)), asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(watch.expired());  // suspended: the loop has work
  }
  EXPECT_TRUE(watch.expired());
  s.Notify();
  EXPECT_FALSE(resumed);
}

TEST(Signal, CoroutineOnAStrandWaits) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Signal s;
  bool got = false;
  asio::co_spawn(strand, [](Signal* s, bool* got) -> asio::awaitable<void> {
    *got = co_await s->Wait(Context::Background(), 1min);
  }(&s, &got), asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.Notify();
  });
  io.run();
  t.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace korvanta::base
