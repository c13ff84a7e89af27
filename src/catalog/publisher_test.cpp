#include "catalog/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "support/async.h"
#include "support/check.h"

namespace korvanta::catalog {
namespace {

using namespace std::chrono_literals;

store::SegmentRecord rec(const std::string& pool, const std::string& path, std::int64_t bytes,
                         bool active) {
  store::SegmentRecord r;
  r.PoolID = pool;
  r.Path = path;
  r.Bytes = bytes;
  r.Active = active;
  return r;
}

// Waits for a condition another thread brings about; the limit only keeps a
// broken run from hanging.
bool eventually(const std::function<bool()>& cond) {
  return korvanta::testing::Eventually(cond, std::chrono::seconds(20));
}

// A persist function that records what it was given and fails while told to.
struct Sink {
  std::mutex mu;
  std::vector<store::SegmentRecord> written;
  std::function<bool(const store::SegmentRecord&)> fail = [](const auto&) { return false; };
  std::atomic<int> calls{0};

  PersistFunc fn() {
    return [this](base::Context, store::SegmentRecord s) -> awaitable<void> {
      ++calls;
      std::lock_guard lock(mu);
      if (fail(s)) throw base::Error("база недоступна");
      written.push_back(std::move(s));
      co_return;
    };
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : written) {
      out.push_back(s.PoolID + "/" + s.Path + ":" + std::to_string(s.Bytes) +
                    (s.Active ? "a" : "f"));
    }
    return out;
  }
};

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> offset_ms{0};
  base::MonoClock::time_point start = base::MonoClock::now();
  std::function<base::MonoClock::time_point()> fn() {
    return [this] { return start + std::chrono::milliseconds(offset_ms.load()); };
  }
};

TEST(Publisher, SubmitKeepsOneRecordPerFile) {
  struct Step {
    store::SegmentRecord seg;
    bool accepted;
  };
  struct Case {
    const char* name;
    int capacity;
    std::vector<Step> steps;
    std::vector<std::string> written;  // what a flush then writes, in key order
    std::int64_t rejected;
  };
  const std::vector<Case> cases = {
      {"full queue refuses a new file, not the pending one",
       1,
       {{rec("p", "c/1", 100, true), true},
        {rec("p", "c/2", 100, true), false},
        {rec("p", "c/1", 200, true), true}},
       {"p/c/1:200a"},
       1},
      {"interim report after a pending final one is ignored",
       8,
       {{rec("p", "c/1", 300, false), true}, {rec("p", "c/1", 400, true), true}},
       {"p/c/1:300f"},
       0},
      {"fewer bytes than pending is ignored",
       8,
       {{rec("p", "c/1", 300, true), true}, {rec("p", "c/1", 200, true), true}},
       {"p/c/1:300a"},
       0},
      {"final report of the same length replaces the interim one",
       8,
       {{rec("p", "c/1", 300, true), true}, {rec("p", "c/1", 300, false), true}},
       {"p/c/1:300f"},
       0},
      {"same path on two pools is two records",
       8,
       {{rec("p1", "c/1", 100, true), true}, {rec("p2", "c/1", 100, true), true}},
       {"p1/c/1:100a", "p2/c/1:100a"},
       0},
      {"capacity below 1 is 1",
       0,
       {{rec("p", "c/1", 1, true), true}, {rec("p", "c/2", 1, true), false}},
       {"p/c/1:1a"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Publisher pub(c.capacity, sink.fn());
    for (const Step& s : c.steps) EXPECT_EQ(pub.Submit(s.seg), s.accepted);
    EXPECT_EQ(pub.Stats().Rejected, c.rejected);
    base::RunSync(pub.Flush(base::Context()));
    EXPECT_EQ(sink.keys(), c.written);
    EXPECT_EQ(pub.Stats().Pending, 0);
  }
}

TEST(Publisher, WrittenFileIsNewAgainAndCapacityChanges) {
  Sink sink;
  Publisher pub(1, sink.fn());
  ASSERT_TRUE(pub.Submit(rec("p", "c/1", 300, false)));
  base::RunSync(pub.Flush(base::Context()));
  // Once written and removed, even an interim report is a new record.
  EXPECT_TRUE(pub.Submit(rec("p", "c/1", 10, true)));
  EXPECT_EQ(pub.Stats().Pending, 1);

  for (int n : {0, -5}) {
    pub.SetCapacity(n);
    EXPECT_FALSE(pub.Submit(rec("p", "c/2", 1, true))) << n;
  }
  pub.SetCapacity(2);
  EXPECT_TRUE(pub.Submit(rec("p", "c/2", 1, true)));
  // Lowering the capacity never drops what is pending.
  pub.SetCapacity(1);
  EXPECT_EQ(pub.Stats().Pending, 2);
  EXPECT_FALSE(pub.Submit(rec("p", "c/3", 1, true)));
  EXPECT_EQ(pub.Stats().Rejected, 3);
}

TEST(Publisher, FlushAnswersFirstFailureAndSetsProblem) {
  Sink sink;
  Publisher pub(8, sink.fn());
  EXPECT_EQ(testing::Failure(pub.Flush(base::Context())), nullptr);

  sink.fail = [](const auto&) { return true; };
  pub.Submit(rec("p", "c/1", 1, true));
  pub.Submit(rec("p", "c/2", 1, true));
  auto err = testing::Failure(pub.Flush(base::Context()));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::message(err), "база недоступна");
  EXPECT_EQ(sink.calls.load(), 1);
  const Stats st = pub.Stats();
  EXPECT_EQ(st.Pending, 2);
  EXPECT_EQ(st.Problem, kProblemText);
  EXPECT_EQ(base::json_encode(ToJSON(st)),
            R"({"pending":2,"rejected":0,"problem":"Не удалось обновить каталог архива"})");

  sink.fail = [](const auto&) { return false; };
  EXPECT_EQ(testing::Failure(pub.Flush(base::Context())), nullptr);
  EXPECT_EQ(base::json_encode(ToJSON(pub.Stats())), R"({"pending":0,"rejected":0})");
}

TEST(Publisher, ReportDuringWriteStaysPendingAndIsWrittenNext) {
  std::atomic<bool> entered{false};
  base::Signal gate;
  std::vector<std::int64_t> written;
  std::mutex mu;
  std::atomic<int> pendingAfterFirst{-1};
  Publisher* self = nullptr;
  PersistFunc fn = [&](base::Context ctx, store::SegmentRecord s) -> awaitable<void> {
    if (!entered.exchange(true)) co_await gate.Wait(ctx);
    std::lock_guard lock(mu);
    written.push_back(s.Bytes);
    if (written.size() == 2) pendingAfterFirst = static_cast<int>(self->Stats().Pending);
  };
  Publisher pub(8, fn);
  self = &pub;
  pub.Submit(rec("p", "c/1", 100, true));
  std::exception_ptr flushErr;
  std::thread flusher([&] { flushErr = testing::Failure(pub.Flush(base::Context())); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  pub.Submit(rec("p", "c/1", 200, true));
  gate.Notify();
  flusher.join();
  EXPECT_EQ(flushErr, nullptr);
  EXPECT_EQ(written, (std::vector<std::int64_t>{100, 200}));
  // The newer report was still pending while the second write ran.
  EXPECT_EQ(pendingAfterFirst.load(), 1);
  EXPECT_EQ(pub.Stats().Pending, 0);
}

class PublisherRun : public ::testing::Test {
 protected:
  Publisher& start(bool fakeClock = true) {
    Timing timing;
    if (fakeClock) timing.now = clock_.fn();
    pub_ = std::make_unique<Publisher>(8, sink_.fn(), timing);
    base::Spawn(rt_, pub_->Run(ctx_), "catalog");
    return *pub_;
  }
  void TearDown() override {
    ctx_.Cancel();
    rt_.StopWhenIdle();
    rt_.Join();
  }
  FakeClock clock_;
  Sink sink_;
  std::unique_ptr<Publisher> pub_;
  base::Context ctx_ = base::Context().WithCancel();
  base::Runtime rt_{2};
};

TEST_F(PublisherRun, WritesOnWakeAndEndsWithContext) {
  Publisher& pub = start(false);
  pub.Submit(rec("p", "c/1", 100, false));
  ASSERT_TRUE(eventually([&] { return pub.Stats().Pending == 0; }));
  EXPECT_EQ(sink_.keys(), (std::vector<std::string>{"p/c/1:100f"}));
}

TEST_F(PublisherRun, FailurePausesPassesDespiteWakeups) {
  std::atomic<bool> failing{true};
  sink_.fail = [&](const auto&) { return failing.load(); };
  Publisher& pub = start();

  pub.Submit(rec("p", "c/1", 100, true));
  ASSERT_TRUE(eventually([&] { return pub.Stats().Problem == kProblemText; }));
  failing = false;
  EXPECT_EQ(pub.GetCounters().passes, 1);
  for (int i = 0; i < 3; ++i) {
    const auto seen = pub.GetCounters().wakeups;
    pub.Submit(rec("p", "c/1", 200 + i, true));
    ASSERT_TRUE(eventually([&] { return pub.GetCounters().wakeups > seen; }));
  }
  EXPECT_EQ(pub.GetCounters().passes, 1);
  EXPECT_EQ(sink_.calls.load(), 1);
  EXPECT_EQ(pub.Stats().Pending, 1);

  clock_.offset_ms = 1001;
  pub.Submit(rec("p", "c/1", 300, true));
  ASSERT_TRUE(eventually([&] { return pub.Stats().Pending == 0; }));
  EXPECT_EQ(sink_.keys(), (std::vector<std::string>{"p/c/1:300a"}));
  EXPECT_TRUE(pub.Stats().Problem.empty());
}

TEST_F(PublisherRun, RecordThatKeepsFailingDoesNotStarveOthers) {
  // The first key in key order fails for good.
  sink_.fail = [](const store::SegmentRecord& s) { return s.Path == "c/a"; };
  Publisher& pub = start();
  pub.Submit(rec("p", "c/a", 1, true));
  pub.Submit(rec("p", "c/b", 1, true));
  pub.Submit(rec("p", "c/c", 1, true));
  ASSERT_TRUE(eventually([&] { return pub.Stats().Problem == kProblemText; }));
  EXPECT_EQ(pub.Stats().Pending, 3);
  for (int round = 1; round <= 3 && pub.Stats().Pending > 1; ++round) {
    clock_.offset_ms += 1001;
    const auto passes = pub.GetCounters().passes;
    pub.Submit(rec("p", "c/a", 1, true));
    ASSERT_TRUE(eventually([&] { return pub.GetCounters().passes > passes; }));
  }
  ASSERT_TRUE(eventually([&] { return pub.Stats().Pending == 1; }));
  EXPECT_EQ(sink_.keys(), (std::vector<std::string>{"p/c/b:1a", "p/c/c:1a"}));
}

}  // namespace
}  // namespace korvanta::catalog
