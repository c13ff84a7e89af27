#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "events/bus_test_support.h"

namespace korvanta::events {
namespace {

namespace asio = boost::asio;
using namespace bustest;
using namespace std::chrono_literals;

const base::Time kAt = base::Time::FromUTC(2026, 3, 14, 9, 26, 53, 589793000);

Persist StoreOK() {
  return [](base::Context, Event) -> asio::awaitable<void> { co_return; };
}

Persist StoreInto(Recorder* r) {
  return [r](base::Context, Event e) -> asio::awaitable<void> {
    r->Add(std::move(e));
    co_return;
  };
}

Persist StoreFailing() {
  return [](base::Context, Event) -> asio::awaitable<void> {
    throw base::Error("база недоступна");
    co_return;
  };
}

// Never answers: the insert ends only with its context, as against a
// database that does not respond.
Persist StoreHanging() {
  return [](base::Context ctx, Event) -> asio::awaitable<void> {
    co_await base::AwaitDone(ctx);
    ctx.Check();
  };
}

// An event whose encoding is exactly n bytes.
Event Sized(std::size_t n) {
  Event e = System("test", kSeverityInfo, {{kKeyText, ""}});
  e.TS = kAt;
  const std::size_t base = EncodeEvent(e).size();
  e.Payload[kKeyText] = std::string(n - base, 'x');
  EXPECT_EQ(EncodeEvent(e).size(), n);
  return e;
}

Event Small(int i = 0) {
  Event e = Camera(kTypeSignalLost, "7f1c1a56-2a8e-4f5c-9d6b-2d0e7b2f4c11", kSeverityWarning,
                   {{kKeyName, "Въезд"}, {kKeySilentSec, i}});
  return e;
}

TEST(EventBusLimits, EventSize) {
  struct Case {
    const char* name;
    Event event;
    bool accepted;
  };
  Event nan = Small();
  nan.Payload[kKeySeconds] = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"largest", Sized(kMaxEventBytes), true},
      {"one byte over", Sized(kMaxEventBytes + 1), false},
      {"no JSON form", nan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problems problems;
    Bus bus(StoreOK(), problems.Log());
    EXPECT_EQ(bus.EmitAsync(c.event), c.accepted);
    QueueStats st = bus.Stats();
    if (c.accepted) {
      EXPECT_EQ(st.Pending, 1);
      EXPECT_EQ(st.PendingBytes, static_cast<std::int64_t>(kMaxEventBytes));
      EXPECT_EQ(st.Dropped, 0u);
      EXPECT_EQ(st.Problem, "");
      EXPECT_TRUE(problems.Lines().empty());
    } else {
      EXPECT_EQ(st.Pending, 0);
      EXPECT_EQ(st.PendingBytes, 0);
      EXPECT_EQ(st.Dropped, 1u);
      EXPECT_EQ(st.Problem, kProblemRejected);
      EXPECT_EQ(problems.Lines(), std::vector<std::string>{kProblemRejected});
    }
  }
}

TEST(EventBusLimits, StageEntriesAndOneLogLinePerBurst) {
  Problems problems;
  Bus bus(StoreOK(), problems.Log());  // not running: nothing leaves stage one
  for (int i = 0; i < kStageEntries; ++i) ASSERT_TRUE(bus.EmitAsync(Small(i))) << i;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(bus.EmitAsync(Small(i)));
  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Pending, kStageEntries);
  EXPECT_EQ(st.Dropped, 10u);
  EXPECT_EQ(st.Problem, kProblemFull);
  EXPECT_EQ(problems.Lines(), std::vector<std::string>{kProblemFull});

  // Another problem in between makes the same one worth a line again.
  EXPECT_FALSE(bus.EmitAsync(Sized(kMaxEventBytes + 1)));
  EXPECT_FALSE(bus.EmitAsync(Small()));
  EXPECT_FALSE(bus.EmitAsync(Small()));
  EXPECT_EQ(problems.Lines(),
            (std::vector<std::string>{kProblemFull, kProblemRejected, kProblemFull}));
  EXPECT_EQ(bus.Stats().Dropped, 13u);
}

// The default report is one error line with the text as its message and
// nothing else.
TEST(EventBusLimits, DefaultProblemLogLine) {
  char path[] = "/tmp/events_log_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  base::log::SetOutputFd(fd);
  {
    Bus bus(StoreOK());
    EXPECT_FALSE(bus.EmitAsync(Sized(kMaxEventBytes + 1)));
    EXPECT_FALSE(bus.EmitAsync(Sized(kMaxEventBytes + 1)));
  }
  base::log::SetOutputFd(2);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::close(fd);
  ::unlink(path);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = std::string(" level=ERROR msg=\"") + kProblemRejected + "\"";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

TEST(EventBusLimits, StageBytes) {
  // 64 events of 65,000 bytes leave 34,304 bytes of the 4 MiB.
  constexpr std::size_t kEach = 65000;
  constexpr std::int64_t kLeft = kStageBytes - 64 * static_cast<std::int64_t>(kEach);
  static_assert(kLeft == 34304);
  struct Case {
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {{kLeft + 1, false}, {kLeft, true}, {200, false}};
  Bus bus(StoreOK(), [](const std::string&) {});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(bus.EmitAsync(Sized(kEach)));
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::int64_t before = bus.Stats().PendingBytes;
    EXPECT_EQ(bus.EmitAsync(Sized(c.size)), c.accepted);
    if (!c.accepted) ++dropped;
    QueueStats st = bus.Stats();
    EXPECT_EQ(st.PendingBytes, before + (c.accepted ? static_cast<std::int64_t>(c.size) : 0));
    EXPECT_LE(st.PendingBytes, kStageBytes);
    EXPECT_EQ(st.Dropped, dropped);
  }
  EXPECT_EQ(bus.Stats().Problem, kProblemFull);
}

TEST(EventJSON, RoundTripAndOmittedMembers) {
  Event full = Small(42);
  full.TS = kAt;
  full.ID = 9;
  full.End = kAt + 1500ms;
  full.Camera = "Въезд";
  full.AckAt = kAt + 1h;
  full.Payload[kKeyPeakPercent] = 12.5;
  full.Payload["list"] = config::Value::Array("[1,\"a\"]");

  Event bare = System(kTypeClockJump, kSeverityWarning);
  bare.TS = kAt;

  struct Case {
    const char* name;
    const Event* event;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"full",
       &full,
       {"id", "ts", "ts_end", "type", "camera_id", "camera", "severity", "payload", "ack_at"}},
      {"bare", &bare, {"id", "ts", "type", "severity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeEvent(*c.event);
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);

    const Event back = DecodeEvent(text);
    EXPECT_EQ(back.ID, c.event->ID);
    EXPECT_EQ(back.TS, c.event->TS);
    EXPECT_EQ(back.End, c.event->End);
    EXPECT_EQ(back.Type, c.event->Type);
    EXPECT_EQ(back.CameraID, c.event->CameraID);
    EXPECT_EQ(back.Camera, c.event->Camera);
    EXPECT_EQ(back.Severity, c.event->Severity);
    EXPECT_EQ(back.AckAt, c.event->AckAt);
    EXPECT_EQ(back.Payload.size(), c.event->Payload.size());
    // Once through JSON, every number is a double.
    for (const auto& [k, v] : back.Payload) {
      const config::Value& was = c.event->Payload.at(k);
      if (was.IsNumber()) {
        EXPECT_TRUE(v.IsFloat()) << k;
        EXPECT_EQ(v.Float(), was.IsInt() ? static_cast<double>(was.Int()) : was.Float()) << k;
      } else {
        EXPECT_EQ(v, was) << k;
      }
    }
  }
  EXPECT_TRUE(bare.Payload.empty());
  EXPECT_FALSE(bare.CameraID.has_value());
  EXPECT_EQ(full.CameraID, "7f1c1a56-2a8e-4f5c-9d6b-2d0e7b2f4c11");
}

TEST(EventJSON, BadEntriesAreRefused) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"type":"motion"})",
      R"({"ts":5,"type":"motion"})",
      R"({"ts":"yesterday","type":"motion"})",
      R"({"ts":"2026-03-14T09:26:53Z","type":7})",
      R"({"ts":"2026-03-14T09:26:53Z","id":"x"})",
      R"({"ts":"2026-03-14T09:26:53Z","payload":[1]})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(DecodeEvent(text), base::Error) << text;
  }
}

TEST(QueueStatsJSON, Members) {
  QueueStats st;
  st.Pending = 2;
  st.PendingBytes = 300;
  st.Dropped = 1;
  st.ReactionsPending = 3;
  st.ReactionsRunning = 1;
  st.ReactionsDropped = 4;
  st.ReactionBytes = 77;
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j.dump(),
            R"({"pending":2,"pending_bytes":300,"dropped":1,"reactions_pending":3,)"
            R"("reactions_running":1,"reactions_dropped":4})");
  st.Problem = kProblemFull;
  j = st;
  EXPECT_EQ(j["problem"], kProblemFull);
  EXPECT_EQ(j.size(), 7u);
}

TEST(EventBusRun, DefaultsReachStoreAndSink) {
  Recorder stored, seen;
  Bus bus(StoreInto(&stored), [](const std::string&) {});
  Running run(bus);
  bus.Subscribe(Into(&seen));

  Event e;
  e.Type = kTypeDiskHealth;
  e.Payload[kKeyReallocated] = 3;
  const base::Time before = base::Time::Now().TruncateMicro();
  ASSERT_TRUE(bus.EmitAsync(e));
  const base::Time after = base::Time::Now();
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().ReactionsPending == 0; }));

  for (const auto& got : {stored.All().at(0), seen.All().at(0)}) {
    EXPECT_EQ(got.Severity, kSeverityInfo);
    EXPECT_GE(got.TS, before);
    EXPECT_LE(got.TS, after);
    EXPECT_EQ(got.ID, 0);
    EXPECT_FALSE(got.CameraID.has_value());
  }
  const config::Value n = seen.All().at(0).Payload.at(kKeyReallocated);
  EXPECT_TRUE(n.IsFloat());
  EXPECT_EQ(n.Float(), 3.0);

  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_EQ(st.ReactionsRunning, 0);
  EXPECT_EQ(st.ReactionBytes, 0);
  EXPECT_EQ(st.Dropped + st.ReactionsDropped, 0u);
  EXPECT_EQ(st.Problem, "");
}

TEST(EventBusRun, StageOneOutcomes) {
  struct Case {
    const char* name;
    Persist persist;
    bool subscribe;
    std::uint64_t dropped;
    std::size_t sunk;
    const char* problem;
  };
  Case cases[] = {
      {"stored, no sink", StoreOK(), false, 0, 0, ""},
      {"stored, one sink", StoreOK(), true, 0, 5, ""},
      {"store fails", StoreFailing(), true, 5, 0, kProblemNotStored},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problems problems;
    Recorder seen;
    Bus bus(std::move(c.persist), problems.Log());
    if (c.subscribe) bus.Subscribe(Into(&seen));
    Running run(bus);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus.EmitAsync(Small(i)));
    ASSERT_TRUE(Eventually([&] {
      QueueStats st = bus.Stats();
      return st.Pending == 0 && st.ReactionsPending == 0 && seen.Size() == c.sunk;
    }));
    QueueStats st = bus.Stats();
    EXPECT_EQ(st.PendingBytes, 0);
    EXPECT_EQ(st.Dropped, c.dropped);
    EXPECT_EQ(st.ReactionsDropped, 0u);
    EXPECT_EQ(st.ReactionBytes, 0);
    EXPECT_EQ(st.Problem, c.problem);
    EXPECT_EQ(problems.Lines().size(), *c.problem ? 1u : 0u);
  }
}

TEST(EventBusRun, FaultingSinkIsCountedAndOthersGoOn) {
  Problems problems;
  Recorder seen;
  Bus bus(StoreOK(), problems.Log());
  std::atomic<int> thrown{0};
  bus.Subscribe([&](Event) -> asio::awaitable<void> {
    ++thrown;
    throw std::runtime_error("сбой");
    co_return;
  });
  bus.Subscribe(Into(&seen));
  Running run(bus);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(bus.EmitAsync(Small(i)));
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 6 && bus.Stats().ReactionsPending == 0; }));
  QueueStats st = bus.Stats();
  EXPECT_EQ(thrown.load(), 6);
  EXPECT_EQ(st.ReactionsDropped, 6u);
  EXPECT_EQ(st.Dropped, 0u);
  EXPECT_EQ(st.Problem, kProblemSinkFault);
  EXPECT_EQ(problems.Lines(), std::vector<std::string>{kProblemSinkFault});
  // Still working afterwards.
  ASSERT_TRUE(bus.EmitAsync(Small()));
  EXPECT_TRUE(Eventually([&] { return seen.Size() == 7; }));
}

TEST(EventBusStop, StageOneLeftoversAreCounted) {
  Problems problems;
  Bus bus(StoreHanging(), problems.Log());
  Running run(bus);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus.EmitAsync(Small(i)));
  run.Stop();

  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.PendingBytes, 0);
  // Inserts cut off by the stop and entries never taken alike.
  EXPECT_EQ(st.Dropped, 5u);
  EXPECT_EQ(st.Problem, kProblemUndelivered);
  EXPECT_EQ(problems.Lines().back(), kProblemUndelivered);

  EXPECT_FALSE(bus.EmitAsync(Small()));
  st = bus.Stats();
  EXPECT_EQ(st.Dropped, 6u);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.Problem, kProblemFull);
}

TEST(EventBusStop, StageTwoFullAndLeftoversAreCounted) {
  Problems problems;
  base::Context gate = base::Context().WithCancel();  // holds the sinks until cancelled
  std::atomic<int> calls{0};
  Bus bus(StoreOK(), problems.Log());
  bus.Subscribe([&](Event) -> asio::awaitable<void> {
    ++calls;
    co_await base::AwaitDone(gate);
  });
  Running run(bus);

  // 4 events held by the sinks and 508 queued behind them fill stage two
  // (its 512 count those being handled); 4 more are refused.
  constexpr int kHeld = kSinkWorkers;
  constexpr int kTotal = kStageEntries + 4;
  int sent = 0;
  while (sent < kTotal) {
    ASSERT_TRUE(Eventually([&] { return bus.Stats().Pending < kStageEntries; }));
    if (bus.EmitAsync(Small(sent))) ++sent;
  }
  ASSERT_TRUE(Eventually([&] {
    QueueStats st = bus.Stats();
    return st.Pending == 0 && st.ReactionsRunning == kHeld;
  }));
  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Dropped, 0u);
  EXPECT_EQ(st.ReactionsPending, kStageEntries);
  EXPECT_EQ(st.ReactionsDropped, 4u);
  EXPECT_EQ(st.Problem, kProblemReactionsFull);

  // Stop while the sinks still hold their events; they finish them.
  std::thread release([&] {
    while (!run.Ctx().Done()) std::this_thread::sleep_for(1ms);
    gate.Cancel();
  });
  run.Stop();
  release.join();

  st = bus.Stats();
  EXPECT_EQ(calls.load(), kHeld);
  EXPECT_EQ(st.ReactionsPending, 0);
  EXPECT_EQ(st.ReactionsRunning, 0);
  EXPECT_EQ(st.ReactionBytes, 0);
  EXPECT_EQ(st.ReactionsDropped, 4u + kStageEntries - kHeld);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.Dropped, 0u);
  EXPECT_EQ(st.Problem, kProblemUndelivered);
  EXPECT_EQ(problems.Lines(),
            (std::vector<std::string>{kProblemReactionsFull, kProblemUndelivered}));
}

TEST(EventBusStop, SecondRunReturnsAfterFirst) {
  Recorder stored;
  Bus bus(StoreInto(&stored), [](const std::string&) {});
  Running first(bus);
  ASSERT_TRUE(bus.EmitAsync(Small(1)));
  ASSERT_TRUE(Eventually([&] { return stored.Size() == 1; }));  // the first call has begun

  base::Runtime rt(1);
  std::promise<void> done;
  std::future<void> second = done.get_future();
  base::Context over = base::Context().WithCancel();
  over.Cancel();
  asio::co_spawn(rt.executor(), bus.Run(over),
                 [&](const std::exception_ptr&) { done.set_value(); });

  // The second call's own context is over, yet it stops nothing.
  ASSERT_TRUE(bus.EmitAsync(Small(2)));
  ASSERT_TRUE(Eventually([&] { return stored.Size() == 2; }));
  EXPECT_EQ(bus.Stats().Problem, "");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  first.Stop();
  second.wait();
  EXPECT_FALSE(bus.EmitAsync(Small(3)));
  EXPECT_EQ(bus.Stats().Dropped, 1u);
}

}  // namespace
}  // namespace korvanta::events
