#include "events/watcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "events/clock.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace korvanta::events {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::Time::FromUTC(2026, 12, 15, 8, 0, 0);

struct Emitted {
  std::mutex mu;
  std::vector<Event> got;
  Emit Func() {
    return [this](Event e) {
      std::lock_guard lk(mu);
      got.push_back(std::move(e));
    };
  }
  std::vector<Event> Take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
};

TEST(Watcher, SilenceAgainstTheLimit) {
  struct Case {
    const char* name;
    base::Time last;        // zero: no frame yet
    base::Duration own;     // the channel's own limit
    base::Duration silent;  // now minus the last frame (or the start)
    bool lost;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", kStart, 5s, 5s, true},
      {"one nanosecond less", kStart, 5s, 5s - 1ns, false},
      {"no frame: a limit after the start", {}, 5s, 5s, true},
      {"no frame: just before", {}, 5s, 5s - 1ns, false},
      {"own limit 0 takes the default", kStart, 0s, 20s, true},
      {"own limit 0, below the default", kStart, 0s, 19s, false},
      {"negative own limit takes the default", kStart, -3s, 19s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock(kStart + c.silent);
    ChannelView ch{"cam-1", "Вход", kStart, c.last, c.own};
    Emitted out;
    Watcher w(out.Func(), [&] { return std::vector<ChannelView>{ch}; }, 20s, clock.Func());
    w.Pass();
    auto got = out.Take();
    ASSERT_EQ(got.size(), c.lost ? 1u : 0u);
    if (!c.lost) continue;
    EXPECT_EQ(got[0].Type, kTypeSignalLost);
    EXPECT_EQ(got[0].Severity, kSeverityWarning);
    EXPECT_EQ(got[0].CameraID, "cam-1");
    EXPECT_EQ(got[0].Payload.at(kKeyName), config::Value("Вход"));
    EXPECT_EQ(got[0].Payload.at(kKeySilentSec).Int(),
              std::chrono::duration_cast<std::chrono::seconds>(c.silent).count());
  }
}

TEST(Watcher, LossRestoreAndForget) {
  testing::ManualClock clock(kStart);
  std::vector<ChannelView> chans = {{"a", "A", kStart, kStart, 5s}, {"b", "B", kStart, kStart, 5s}};
  Emitted out;
  Watcher w(out.Func(), [&] { return chans; }, 20s, clock.Func());

  clock.Add(7500ms);
  w.Pass();
  auto got = out.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload.at(kKeySilentSec).Int(), 7);
  // Still silent: nothing more.
  clock.Add(1s);
  w.Pass();
  EXPECT_TRUE(out.Take().empty());

  // A frame on a: restored, counted from the frame before the loss.
  chans[0].LastFrameAt = clock.Now();
  clock.Add(500ms);
  w.Pass();
  got = out.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, kTypeSignalRestored);
  EXPECT_EQ(got[0].Severity, kSeverityInfo);
  EXPECT_EQ(got[0].CameraID, "a");
  EXPECT_EQ(got[0].Payload.at(kKeyMissingSec).Int(), 9);

  // b goes away while lost: forgotten without an event; back later with an
  // old last frame it is lost again, not restored.
  chans.pop_back();
  w.Pass();
  EXPECT_TRUE(out.Take().empty());
  EXPECT_EQ(w.Lost(), std::vector<std::string>{});
  chans.push_back({"b", "B", kStart, kStart, 5s});
  w.Pass();
  got = out.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, kTypeSignalLost);
  EXPECT_EQ(got[0].CameraID, "b");

  // A restarted channel with no frame yet counts as restored once its start
  // is after the lost frame and within its limit.
  chans[1] = {"b", "B", clock.Now(), {}, 5s};
  clock.Add(1s);
  w.Pass();
  got = out.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, kTypeSignalRestored);
  EXPECT_EQ(got[0].CameraID, "b");
}

// --- clock ---

// A wall clock and a monotonic clock a test moves by hand.
struct Clocks {
  testing::ManualClock wall{kStart};
  std::atomic<std::int64_t> mono{0};
  void Tick(base::Duration d) {
    wall.Add(d);
    mono += d.count();
  }
  ClockSources Sources(std::string syncFile = "/nonexistent/synchronized",
                       std::string program = "korvanta-no-such-timedatectl") {
    ClockSources s;
    s.wall = wall.Func();
    s.mono = [this] { return base::Duration(mono.load()); };
    s.syncFile = std::move(syncFile);
    s.program = std::move(program);
    return s;
  }
};

// Sets TZ for one scope.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Clock, Jumps) {
  Zone moscow("Europe/Moscow");
  Clocks c;
  Emitted out;
  base::Duration hook = 0s;
  Clock clock(out.Func(), [&] { return hook; }, c.Sources());
  // The cameras' timelines follow every jump noted, and only those.
  std::vector<base::Duration> told;
  clock.OnJump([&](base::Duration d) { told.push_back(d); });
  clock.Prime();

  // Set back 10 s between two steps with the default threshold.
  c.Tick(1s);
  c.wall.Add(-10s);
  clock.Step();
  auto got = out.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(told, std::vector<base::Duration>{-10s});
  told.clear();
  EXPECT_EQ(got[0].Type, kTypeClockJump);
  EXPECT_EQ(got[0].Severity, kSeverityWarning);
  EXPECT_FALSE(got[0].CameraID.has_value());
  EXPECT_EQ(got[0].Payload.at(kKeyDirection), config::Value(kDirectionBackward));
  EXPECT_EQ(got[0].Payload.at(kKeySeconds), config::Value(10.0));
  // 07:59:51 UTC in Moscow, whole seconds.
  EXPECT_EQ(got[0].Payload.at(kKeyNewTime), config::Value("2026-12-15T10:59:51+03:00"));
  ClockState st = clock.State();
  EXPECT_EQ(st.LastJumpSec, -10.0);
  EXPECT_EQ(st.LastJumpAt, c.wall.Now());
  EXPECT_EQ(st.Zone, "MSK");
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j["last_jump_sec"], -10.0);

  // The following steps are quiet again.
  c.Tick(1s);
  clock.Step();
  EXPECT_TRUE(out.Take().empty());
  EXPECT_TRUE(told.empty());

  struct Case {
    base::Duration hook, jump;
    const char* direction;  // nullptr: nothing raised
    double seconds;
  };
  const std::vector<Case> cases = {
      {1s, 1500ms, nullptr, 0},                 // a 1 s hook is raised to 2 s
      {1s, 2001ms, kDirectionForward, 2.001},
      {-1s, 4999ms, nullptr, 0},                // an unusable hook means 5 s
      {0s, 5s, nullptr, 0},                     // the threshold itself is no jump
      {0s, 5001ms, kDirectionForward, 5.001},
      {8s, -7s, nullptr, 0},
      {8s, -8000400us, kDirectionBackward, 8.0},  // rounded to the millisecond
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "hook " << k.hook.count() << " jump " << k.jump.count());
    hook = k.hook;
    c.Tick(1s);
    c.wall.Add(k.jump);
    clock.Step();
    got = out.Take();
    const std::vector<base::Duration> heard = std::exchange(told, {});
    if (!k.direction) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(heard.empty());
      continue;
    }
    EXPECT_EQ(heard, std::vector<base::Duration>{k.jump});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Payload.at(kKeyDirection), config::Value(k.direction));
    EXPECT_EQ(got[0].Payload.at(kKeySeconds), config::Value(k.seconds));
  }
}

TEST(Clock, UTCZoneAndNoJumpState) {
  Zone utc("UTC");
  Clocks c;
  Emitted out;
  Clock clock(out.Func(), nullptr, c.Sources());
  clock.Prime();
  c.Tick(1s);
  c.wall.Add(6s);
  clock.Step();
  auto got = out.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload.at(kKeyNewTime), config::Value("2026-12-15T08:00:07Z"));

  Clock fresh(out.Func(), nullptr, c.Sources());
  nlohmann::ordered_json j = fresh.State();
  EXPECT_FALSE(j.contains("last_jump_at"));
  EXPECT_FALSE(j.contains("last_jump_sec"));
  EXPECT_EQ(j["zone"], "UTC");
  EXPECT_EQ(j["now"], "2026-12-15T08:00:07Z");
}

// Puts a stand-in program first on PATH for one scope.
class StandIn {
 public:
  StandIn(const testing::TempDir& dir, const std::string& body) {
    const std::string path = dir / "timedatectl";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", (dir.path() + ":" + old_).c_str(), 1);
  }
  ~StandIn() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Clock, Synchronisation) {
  struct Case {
    const char* name;
    const char* program;  // nullptr: none on PATH
    bool file;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"yes", "echo ' yes '", false, kSyncYes},
      {"no", "echo no", false, kSyncNo},
      {"other", "echo n/a", false, kSyncUnknown},
      {"failing", "echo yes; exit 1", false, kSyncUnknown},
      {"hanging", "exec sleep 30", false, kSyncUnknown},
      {"the file wins", "echo no", true, kSyncYes},
      {"neither", nullptr, false, kSyncUnknown},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    const std::string file = dir / "synchronized";
    if (k.file) std::ofstream(file) << "";
    std::optional<StandIn> standIn;
    std::string program = "timedatectl";
    if (k.program) {
      standIn.emplace(dir, k.program);
    } else {
      program = "korvanta-no-such-timedatectl";
    }
    Clocks c;
    Emitted out;
    Clock clock(out.Func(), nullptr, c.Sources(file, program));
    EXPECT_EQ(clock.State().Sync, k.want);
  }
}

TEST(Clock, SynchronisationIsCachedForAMinute) {
  testing::TempDir dir;
  Clocks c;
  Emitted out;
  const std::string file = dir / "synchronized";
  Clock clock(out.Func(), nullptr, c.Sources(file, "korvanta-no-such-timedatectl"));
  EXPECT_EQ(clock.State().Sync, kSyncUnknown);
  std::ofstream(file) << "";
  c.Tick(59s);
  EXPECT_EQ(clock.State().Sync, kSyncUnknown);
  c.Tick(1s);
  EXPECT_EQ(clock.State().Sync, kSyncYes);
  std::filesystem::remove(file);
  // The wall clock set back does not stretch the cache.
  c.wall.Add(-1h);
  c.Tick(30s);
  EXPECT_EQ(clock.State().Sync, kSyncYes);
  c.Tick(30s);
  EXPECT_EQ(clock.State().Sync, kSyncUnknown);
}

}  // namespace
}  // namespace korvanta::events
