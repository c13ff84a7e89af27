// The engine and the protection action against a real journal and catalogue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/log.h"
#include "events/bus.h"
#include "events/bus_test_support.h"
#include "react/actions.h"
#include "react/engine.h"
#include "react/peer_test_support.h"
#include "store/reactions.h"
#include "support/check.h"
#include "support/storedb.h"

namespace korvanta::react {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = *db_.SQL().Value(
        "INSERT INTO storage_pools (name, path) VALUES ('p', '/srv/pool-p') RETURNING id");
    cam_ = *db_.SQL().Value(
        "INSERT INTO cameras (name, host, pool_id) VALUES ('c', 'h', $1) RETURNING id", {pool_});
  }
  store::Reaction save(store::Reaction r) {
    return base::RunSync(store::SaveReaction(db_.Ctx(), db_.DB(), std::move(r)));
  }
  std::vector<store::Reaction> rules() {
    return base::RunSync(store::ListReactions(db_.Ctx(), db_.DB()));
  }
  // "from/to" of the rule's windows, as the test connection prints them (UTC).
  std::vector<std::string> windows(const std::string& rule) {
    std::vector<std::string> out;
    for (auto& row : db_.SQL().Rows("SELECT to_char(ts_from AT TIME ZONE 'UTC', 'HH24:MI:SS') "
                                    "|| '/' || to_char(ts_to AT TIME ZONE 'UTC', 'HH24:MI:SS') "
                                    "FROM archive_protection_windows WHERE reaction_id = $1 "
                                    "ORDER BY ts_from",
                                    {rule})) {
      out.push_back(*row[0]);
    }
    return out;
  }

  testing::StoreDatabase db_;
  std::string pool_, cam_;
};

TEST_F(Journal, ProtectionSpan) {
  const base::Time ten = base::Time::Now().Truncate(24h) + 10h;
  struct Case {
    const char* name;
    store::JSONMap params;
    bool end;  // the event lasts 20 s
    bool camera;
    std::string error;
    std::vector<std::string> windows;
  };
  const std::vector<Case> cases = {
      {"motion with defaults", {}, true, true, "(no error)", {"09:59:30/10:01:20"}},
      {"fractions dropped", {{"before_sec", 1.9}, {"after_sec", 0.9}}, false, true, "(no error)",
       {"09:59:59/10:00:00"}},
      {"numbers as text take the defaults", {{"before_sec", "5"}}, false, true, "(no error)",
       {"09:59:30/10:01:00"}},
      {"nothing left to protect", {{"before_sec", -100}, {"after_sec", 0}}, false, true,
       "неверный интервал защиты", {}},
      {"huge values are bounded", {{"before_sec", 1e300}, {"after_sec", -1e300}}, false, true,
       "неверный интервал защиты", {}},
      {"no camera", {}, false, false, kNoCamera, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Reaction r;
    r.Name = c.name;
    r.EventType = "motion";
    r.Action = "protect";
    r.Params = c.params;
    r = save(r);
    store::Event e;
    e.TS = ten;
    if (c.end) e.End = ten + 20s;
    e.Type = "motion";
    if (c.camera) e.CameraID = cam_;
    Engine engine(db_.Shared(), nullptr);
    EXPECT_EQ(ErrorOf([&] { base::RunSync(engine.Run(base::Context(), r, e)); }), c.error);
    EXPECT_EQ(windows(r.ID), c.windows);
  }
}

TEST_F(Journal, OutcomesRecordedOnTheRules) {
  testpeer::Peer web({testpeer::Script("http_peer.py")});
  store::Reaction unknown;
  unknown.Name = "a";
  unknown.EventType = "signal_lost";
  unknown.Action = "sms";
  store::Reaction missing = unknown;
  missing.Name = "b";
  missing.Action = "webhook";
  missing.Params = {{"url", "http://127.0.0.1:" + std::to_string(web.Port()) + "/missing"}};
  store::Reaction other = unknown;
  other.Name = "c";
  other.EventType = "signal_restored";
  store::Reaction disabled = unknown;
  disabled.Name = "d";
  disabled.Enabled = false;
  save(unknown);
  save(missing);
  save(other);
  save(disabled);
  Engine engine(db_.Shared(), nullptr);
  const base::Time before = base::Time::Now().TruncateMicro();
  base::RunSync(engine.Handle(events::Camera("signal_lost", cam_, "warning", {})));
  auto got = rules();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].FiredCount, 1);
  EXPECT_EQ(got[0].LastError, "неизвестное действие \"sms\"");
  ASSERT_TRUE(got[0].LastFired);
  EXPECT_GE(*got[0].LastFired, before);
  EXPECT_EQ(got[1].FiredCount, 1);
  EXPECT_EQ(got[1].LastError, "ответ 404");
  EXPECT_EQ(got[2].FiredCount, 0);
  EXPECT_EQ(got[3].FiredCount, 0);
}

// A burst larger than the reaction queue against a receiver that holds
// every request until the test lets it go.
TEST_F(Journal, BurstWithASlowReceiver) {
  testing::TempDir dir;
  const std::string release = dir / "release";
  testpeer::Peer web({testpeer::Script("http_peer.py"), "--release", release});
  store::Reaction r;
  r.Name = "всем";
  r.EventType = "signal_lost";
  r.Action = "webhook";
  r.Cooldown = 3600;
  r.Params = {{"url", "http://127.0.0.1:" + std::to_string(web.Port()) + "/held"}};
  r = save(r);

  // The held requests would log a line each for the dropped reactions.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::SetOutputFd(quiet);
  struct Restore {
    int fd;
    ~Restore() {
      base::log::SetOutputFd(2);
      ::close(fd);
    }
  } restore{quiet};

  events::Bus bus(db_.Shared(), [](const std::string&) {});
  auto engine = std::make_shared<Engine>(db_.Shared(), nullptr);
  bus.Subscribe([engine](store::Event e) { return engine->Handle(std::move(e)); });
  events::bustest::Running running(bus);

  constexpr int kEvents = 600, kCameras = 6;
  std::vector<std::string> cams;
  for (int i = 0; i < kCameras; ++i) {
    cams.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));
  }
  // As fast as the journal takes them: the store stage never refuses.
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(testing::Eventually([&] { return bus.Stats().Pending < 500; }));
    ASSERT_TRUE(bus.EmitAsync(events::Camera("signal_lost", cams[i % kCameras], "warning", {})));
  }
  ASSERT_TRUE(testing::Eventually([&] { return bus.Stats().Pending == 0; }, 60s));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM events"), std::to_string(kEvents));
  // Four requests held, the reaction queue full, the rest dropped.
  const events::QueueStats held = bus.Stats();
  EXPECT_EQ(held.Dropped, 0u);
  EXPECT_EQ(held.ReactionsDropped, static_cast<std::uint64_t>(kEvents - events::kStageEntries));
  EXPECT_EQ(held.ReactionsRunning, events::kSinkWorkers);

  std::ofstream(release) << "";
  ASSERT_TRUE(testing::Eventually([&] { return bus.Stats().ReactionsPending == 0; }, 60s));
  ASSERT_TRUE(testing::Eventually([&] { return web.Records().size() >= kCameras; }));
  auto posts = web.Records();
  EXPECT_EQ(posts.size(), static_cast<std::size_t>(kCameras));
  std::set<std::string> seen;
  int most = 0;
  for (auto& p : posts) {
    seen.insert(nlohmann::json::parse(p["body"].get<std::string>())["камера"].get<std::string>());
    most = std::max(most, p["running"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCameras));
  EXPECT_LE(most, events::kSinkWorkers);
  EXPECT_EQ(rules()[0].FiredCount, kCameras);
}

}  // namespace
}  // namespace korvanta::react
