#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvanta::base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bool ran = false;
  Registration reg = bg.OnDone([&] { ran = true; });
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_NO_THROW(bg.Check());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(reg.Reset());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Context().SameAs(bg));
}

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithCancel();
  Context a = root.WithCancel();
  Context b = a.WithCancel();
  Context sibling = root.WithCancel();

  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(is(b.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  root.Cancel();  // idempotent
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(message(sibling.Err()), "context canceled");
  EXPECT_THROW(sibling.Check(), Error);

  // A child of an ended context is born ended with the parent's error.
  Context late = root.WithTimeout(1h);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(is(late.Err(), ErrCanceled));
}

TEST(Context, ChainSurvivesDroppedMiddleHandle) {
  Context root = Context::Background().WithCancel();
  Context leaf = root.WithCancel().WithCancel().WithCancel();
  root.Cancel();
  EXPECT_TRUE(leaf.Done());
}

TEST(Context, DeadlineAndCancelTellTheirErrorsApart) {
  struct Case {
    const char* name;
    std::function<Context(const Context& root)> make;
    bool cancel_it;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"own timeout", [](const Context& r) { return r.WithTimeout(5ms); }, false,
       &ErrDeadlineExceeded},
      {"past deadline", [](const Context& r) { return r.WithDeadline(MonoClock::now() - 1s); },
       false, &ErrDeadlineExceeded},
      {"parent's earlier deadline",
       [](const Context& r) { return r.WithTimeout(5ms).WithTimeout(1h); }, false,
       &ErrDeadlineExceeded},
      {"deadline under a cancel child",
       [](const Context& r) { return r.WithTimeout(5ms).WithCancel(); }, false,
       &ErrDeadlineExceeded},
      {"cancel before deadline", [](const Context& r) { return r.WithTimeout(1h); }, true,
       &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context root = Context::Background().WithCancel();
    Context ctx = c.make(root);
    if (c.cancel_it) ctx.Cancel();
    ctx.Wait();
    EXPECT_TRUE(is(ctx.Err(), *c.want));
    EXPECT_FALSE(is(ctx.Err(), c.want == &ErrCanceled ? ErrDeadlineExceeded : ErrCanceled));
    EXPECT_EQ(message(ctx.Err()), c.want->message());
    EXPECT_FALSE(root.Done());
  }
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParent) {
  Context parent = Context::Background().WithTimeout(1h);
  Context earlier = parent.WithTimeout(1min);
  Context later = parent.WithTimeout(2h);
  Context plain = parent.WithCancel();
  ASSERT_TRUE(parent.Deadline() && earlier.Deadline() && later.Deadline() && plain.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  EXPECT_EQ(*plain.Deadline(), *parent.Deadline());
  auto left = earlier.Remaining();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, Duration::zero());
  EXPECT_LE(*left, Duration(1min));
  EXPECT_FALSE(Context::Background().WithCancel().Remaining().has_value());
  Context endless = Context::Background().WithTimeout(Duration::max());
  EXPECT_FALSE(endless.Deadline().has_value());
  EXPECT_FALSE(endless.Done());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([ctx] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  t.join();
}

TEST(Context, CallbacksRunOnceInOrderOnTheEndingThread) {
  Context ctx = Context::Background().WithCancel();
  std::vector<int> order;
  std::thread::id ran_on;
  Registration r1 = ctx.OnDone([&] { order.push_back(1); ran_on = std::this_thread::get_id(); });
  Registration r2 = ctx.OnDone([&] { order.push_back(2); });
  Registration removed = ctx.OnDone([&] { order.push_back(99); });
  Registration r3 = ctx.OnDone([&] { order.push_back(3); });
  EXPECT_TRUE(removed.Reset());
  EXPECT_FALSE(removed.Reset());

  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    ctx.Cancel();
    ctx.Cancel();
  });
  t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, canceller);
  EXPECT_FALSE(r1.Reset());  // already ran

  // Registered after the end: runs at once, here.
  std::thread::id late_on;
  Registration late = ctx.OnDone([&] { late_on = std::this_thread::get_id(); });
  EXPECT_EQ(late_on, std::this_thread::get_id());
  EXPECT_FALSE(late.Reset());
}

TEST(Context, CallbacksOfParentAndChildrenAllRun) {
  Context root = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  std::vector<Context> kids;
  std::vector<Registration> regs;
  for (int i = 0; i < 10; ++i) {
    kids.push_back(root.WithCancel());
    regs.push_back(kids.back().OnDone([&] { ++runs; }));
  }
  regs.push_back(root.OnDone([&] { ++runs; }));
  root.Cancel();
  EXPECT_EQ(runs.load(), 11);
}

TEST(Context, ResetWaitsForACallbackRunningElsewhere) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Registration reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([ctx] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(reg.Reset());
  EXPECT_TRUE(finished.load());  // Reset returned only after the callback
  t.join();
}

TEST(Context, ResetFromInsideItsOwnCallbackDoesNotWait) {
  Context ctx = Context::Background().WithCancel();
  Registration reg;
  bool reset_result = true;
  reg = ctx.OnDone([&] { reset_result = reg.Reset(); });
  ctx.Cancel();  // would hang if Reset waited for itself
  EXPECT_FALSE(reset_result);
}

TEST(Context, DestroyedRegistrationNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { Registration reg = ctx.OnDone([&] { ran = true; }); }
  Registration moved_from = ctx.OnDone([&] { ran = true; });
  Registration target = std::move(moved_from);
  target = Registration();
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, EndedAndDroppedChildrenLeaveTheParent) {
  Context parent = Context::Background().WithCancel();
  std::vector<Context> kept;
  for (int i = 0; i < 100; ++i) kept.push_back(parent.WithCancel());
  EXPECT_EQ(parent.ChildCount(), 100u);
  for (int i = 0; i < 50; ++i) kept[i].Cancel();
  EXPECT_EQ(parent.ChildCount(), 50u);
  kept.clear();
  EXPECT_EQ(parent.ChildCount(), 0u);

  for (int i = 0; i < 1000; ++i) {
    Context c = parent.WithTimeout(1h);
    Context d = c.WithCancel();
    (void)d;
  }
  EXPECT_EQ(parent.ChildCount(), 0u);

  Context t = parent.WithTimeout(1ms);
  t.Wait();
  EXPECT_EQ(parent.ChildCount(), 0u);
}

TEST(Context, ConcurrentCancelAndRegisterRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<Registration>> regs(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) regs[t].push_back(ctx.OnDone([&] { ++runs; }));
        ctx.Cancel();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 80);
  }
}

// The signal tests run in a fresh process: the mask must be set before any
// thread of that process starts.
class SignalContextTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void signalScenario(int sig, int count) {
  std::atomic<int> seen{0};
  Context root = SignalContext([&](int s) { seen = s; });
  Context child = root.WithCancel();
  for (int i = 0; i < count; ++i) kill(getpid(), sig);
  bool ended = child.WaitFor(1min);
  bool canceled = is(root.Err(), ErrCanceled);
  std::this_thread::sleep_for(20ms);  // a late second signal must not kill us
  _exit(ended && canceled && seen.load() == sig ? 0 : 1);
}

TEST_F(SignalContextTest, EndsOnSignalAndSurvivesASecond) {
  const int cases[][2] = {{SIGTERM, 1}, {SIGINT, 1}, {SIGTERM, 2}, {SIGINT, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EXIT(signalScenario(c[0], c[1]), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace korvanta::base
