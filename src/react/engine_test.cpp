#include "react/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/log.h"
#include "react/peer_test_support.h"
#include "support/check.h"
#include "support/clock.h"

namespace korvanta::react {
namespace {

using namespace std::chrono_literals;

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

struct Mark {
  std::string id;
  base::Time at;
  std::string err;
};

// Rules held in memory, firings recorded, both clocks moved by hand.
struct Rig {
  std::mutex mu;
  std::vector<store::Reaction> rules;
  std::vector<Mark> marks;
  testing::ManualClock wall{base::Time::FromUTC(2026, 12, 15, 9, 0, 0)};
  std::atomic<std::int64_t> mono{1'000'000'000'000};
  base::Duration limit = kHandleLimit;

  Options Opts() {
    Options o;
    o.now = wall.Func();
    o.mono = [this] { return base::MonoClock::time_point(base::Duration(mono.load())); };
    o.list = [this](base::Context, std::string) -> awaitable<std::vector<store::Reaction>> {
      std::lock_guard lk(mu);
      co_return rules;
    };
    o.mark = [this](base::Context, std::string id, base::Time at,
                    std::string err) -> awaitable<void> {
      std::lock_guard lk(mu);
      marks.push_back({std::move(id), at, std::move(err)});
      co_return;
    };
    o.handleLimit = limit;
    return o;
  }
  std::vector<Mark> Take() {
    std::lock_guard lk(mu);
    return std::exchange(marks, {});
  }
  void Tick(base::Duration d) { mono += d.count(); }
};

store::Reaction Noop(std::string id, std::string type = "signal_lost") {
  store::Reaction r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.EventType = std::move(type);
  r.Action = "noop";
  r.Cooldown = 60;
  return r;
}

store::Event Ev(std::string type, std::optional<std::string> camera, std::string severity = "warning") {
  store::Event e;
  e.TS = base::Time::FromUTC(2026, 12, 15, 9, 0, 0);
  e.Type = std::move(type);
  e.CameraID = std::move(camera);
  e.Severity = std::move(severity);
  return e;
}

void Handle(Engine& engine, store::Event e) { base::RunSync(engine.Handle(std::move(e))); }

TEST(Engine, WindowInTheServersZone) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> days;
    std::int16_t from, to;
    int day, hour, minute;  // local, December 2026: 14th Monday … 20th Sunday
    bool fires;
  };
  const std::vector<std::int16_t> workdays = {1, 2, 3, 4, 5};
  const std::vector<Case> cases = {
      {"Monday 23:00 in a night window", workdays, 1320, 360, 14, 23, 0, true},
      {"Tuesday 02:00", workdays, 1320, 360, 15, 2, 0, true},
      {"Saturday 02:00 after Friday evening", workdays, 1320, 360, 19, 2, 0, false},
      {"Friday 23:30", workdays, 1320, 360, 18, 23, 30, true},
      {"Monday 06:00, the end itself", workdays, 1320, 360, 14, 6, 0, false},
      {"Monday 21:59", workdays, 1320, 360, 14, 21, 59, false},
      {"Monday 22:00, the start itself", workdays, 1320, 360, 14, 22, 0, true},
      {"equal minutes never hold", {1, 2, 3, 4, 5, 6, 7}, 600, 600, 16, 10, 0, false},
      {"no days: any minutes", {}, 600, 600, 20, 3, 17, true},
      {"day window, start", {3}, 540, 1080, 16, 9, 0, true},
      {"day window, end", {3}, 540, 1080, 16, 18, 0, false},
      {"day window, other day", {3}, 540, 1080, 17, 10, 0, false},
      {"Sunday is 7", {7}, 0, 1440, 20, 23, 59, true},
  };
  struct Z {
    const char* tz;
    int offsetHours;
  };
  for (Z z : {Z{"Europe/Moscow", 3}, Z{"UTC", 0}}) {
    Zone zone(z.tz);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(z.tz) + ": " + c.name);
      Rig rig;
      store::Reaction r = Noop("r");
      r.Days = c.days;
      r.FromMinute = c.from;
      r.ToMinute = c.to;
      rig.rules = {r};
      rig.wall.Set(base::Time::FromUTC(2026, 12, c.day, c.hour, c.minute) -
                   std::chrono::hours(z.offsetHours));
      Engine engine(nullptr, nullptr, rig.Opts());
      Handle(engine, Ev("signal_lost", "cam"));
      EXPECT_EQ(rig.Take().size(), c.fires ? 1u : 0u);
    }
  }
}

TEST(Engine, MatchingAndCooldown) {
  Zone zone("Europe/Moscow");
  Rig rig;
  store::Reaction any = Noop("any");
  store::Reaction listed = Noop("listed");
  listed.Cameras = {"A", "B"};
  store::Reaction always = Noop("always");
  always.Cooldown = 0;
  store::Reaction off = Noop("off");
  off.Enabled = false;
  rig.rules = {always, any, listed, off};
  Engine engine(nullptr, nullptr, rig.Opts());

  struct Step {
    const char* name;
    base::Duration mono;  // added to the monotonic clock first
    base::Duration wall;  // added to the wall clock first
    store::Event event;
    std::vector<std::string> fired;  // rule ids, in rule order
  };
  const std::vector<Step> steps = {
      {"first of camera A", 0s, 0s, Ev("signal_lost", "A"), {"always", "any", "listed"}},
      {"A within the cooldown", 10s, 0s, Ev("signal_lost", "A"), {"always"}},
      {"B has keys of its own", 0s, 0s, Ev("signal_lost", "B"), {"always", "any", "listed"}},
      {"C: only the rule without cameras", 0s, 0s, Ev("signal_lost", "C"), {"always", "any"}},
      {"no camera: one key of its own", 0s, 0s, Ev("signal_lost", std::nullopt), {"always", "any"}},
      {"no camera again", 1s, 0s, Ev("signal_lost", std::nullopt), {"always"}},
      {"type compared exactly", 0s, 0s, Ev("signal_restored", "D"), {}},
      {"type is no prefix", 0s, 0s, Ev("signal_lost_x", "D"), {}},
      {"severity ignored", 50s, 0s, Ev("signal_lost", "A", "critical"), {"always", "any", "listed"}},
      {"wall clock set back an hour", 60s, -1h, Ev("signal_lost", "A", "info"),
       {"always", "any", "listed"}},
      {"wall clock set forward a day", 1s, 24h, Ev("signal_lost", "A"), {"always"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    rig.Tick(s.mono);
    rig.wall.Add(s.wall);
    Handle(engine, s.event);
    std::vector<std::string> fired;
    for (const Mark& m : rig.Take()) {
      fired.push_back(m.id);
      EXPECT_EQ(m.err, "неизвестное действие \"noop\"");
      EXPECT_EQ(m.at, rig.wall.Now());
    }
    EXPECT_EQ(fired, s.fired);
  }
}

TEST(Engine, FailedActionStartsTheCooldown) {
  Rig rig;
  store::Reaction hook = Noop("hook");
  hook.Action = "webhook";
  // A port nobody listens on: refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  hook.Params = {{"url", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}};
  store::Reaction unknown = Noop("unknown");
  unknown.Action = "sms \"now\"";
  rig.rules = {hook, unknown};
  Engine engine(nullptr, nullptr, rig.Opts());
  Handle(engine, Ev("signal_lost", "A"));
  auto marks = rig.Take();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].id, "hook");
  EXPECT_EQ(marks[0].err.rfind("Post \"http://127.0.0.1:", 0), 0u) << marks[0].err;
  EXPECT_EQ(marks[1].err, "неизвестное действие \"sms \\\"now\\\"\"");
  rig.Tick(59s);
  Handle(engine, Ev("signal_lost", "A"));
  EXPECT_TRUE(rig.Take().empty());
}

TEST(Engine, LaterRulesRecordedAfterTheLimit) {
  testpeer::Peer web({testpeer::Script("http_peer.py")});
  Rig rig;
  rig.limit = 1s;
  store::Reaction silent = Noop("a-silent");
  silent.Action = "webhook";
  silent.Params = {{"url", "http://127.0.0.1:" + std::to_string(web.Port()) + "/silent"}};
  rig.rules = {silent, Noop("b-later")};
  Engine engine(nullptr, nullptr, rig.Opts());
  Handle(engine, Ev("signal_lost", "A"));
  auto marks = rig.Take();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].id, "a-silent");
  EXPECT_NE(marks[0].err.find("context deadline exceeded"), std::string::npos) << marks[0].err;
  EXPECT_EQ(marks[1].id, "b-later");
  EXPECT_EQ(marks[1].err, "неизвестное действие \"noop\"");
}

TEST(Engine, RulesThatCannotBeReadDoNothing) {
  Rig rig;
  Options o = rig.Opts();
  o.list = [](base::Context, std::string) -> awaitable<std::vector<store::Reaction>> {
    throw base::Error("база недоступна");
    co_return std::vector<store::Reaction>{};
  };
  Engine engine(nullptr, nullptr, o);
  Handle(engine, Ev("signal_lost", "A"));
  EXPECT_TRUE(rig.Take().empty());
}

// Handle from many tasks at once, as the bus's four workers call it.
TEST(Engine, ConcurrentEvents) {
  Rig rig;
  store::Reaction once = Noop("once");
  once.Cooldown = 3600;
  store::Reaction every = Noop("every");
  every.Cooldown = 0;
  rig.rules = {every, once};
  Engine engine(nullptr, nullptr, rig.Opts());
  constexpr int kCameras = 8, kEach = 50;
  // Four hundred failure lines say nothing here.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::SetOutputFd(quiet);
  base::Runtime rt(4);
  std::atomic<int> left{kCameras * kEach};
  std::promise<void> done;
  for (int i = 0; i < kCameras * kEach; ++i) {
    boost::asio::co_spawn(rt.executor(),
                          engine.Handle(Ev("signal_lost", "cam-" + std::to_string(i % kCameras))),
                          [&](const std::exception_ptr&) {
                            if (--left == 0) done.set_value();
                          });
  }
  done.get_future().wait();
  base::log::SetOutputFd(2);
  ::close(quiet);
  int onceCount = 0, everyCount = 0;
  for (const Mark& m : rig.Take()) (m.id == "once" ? onceCount : everyCount)++;
  EXPECT_EQ(onceCount, kCameras);
  EXPECT_EQ(everyCount, kCameras * kEach);
}

}  // namespace
}  // namespace korvanta::react
