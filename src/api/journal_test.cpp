// The journal endpoints over real HTTP against a real database.
#include <gtest/gtest.h>

#include "api/accounts_test_support.h"
#include "store/events.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    adminID = acc.User("admin", acc.Role("admins", {{"system.admin", true}}));
    // live.view and events.ack, but no camera at all.
    blindID = acc.User("blind", acc.Role("blind", {{"live.view", true}, {"events.ack", true}}));
    cam = acc.Camera("Вход");
    const base::Time now = base::Time::Now().Truncate(1us);
    for (int i = 0; i < 60; ++i) {
      store::Event e;
      e.TS = now - std::chrono::seconds(i + 1);
      e.Type = "motion";
      e.CameraID = cam;
      base::RunSync(store::InsertEvent(db.Ctx(), db.DB(), e));
    }
    store::Event server;
    server.TS = now - 30min;
    server.Type = "clock_jump";
    server.Severity = "warning";
    base::RunSync(store::InsertEvent(db.Ctx(), db.DB(), server));
    harness = std::make_unique<Harness>(db.Shared(), RouterDeps{});
  }
  Reply as(const std::string& userID, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(harness->Port(), method, path, Cookie(acc.Session(userID)), body);
  }

  testing::StoreDatabase db;
  Accounts acc{db};
  std::string adminID, blindID, cam;
  std::unique_ptr<Harness> harness;
};

TEST_F(Journal, PagesCountsAndVisibility) {
  struct Case {
    std::string* user;
    std::string query;
    std::size_t events;
    std::int64_t total;
    int limitEcho;
  } cases[] = {
      {&adminID, "", 50, 61, 0},
      {&adminID, "?limit=0&offset=-3", 50, 61, 0},
      {&adminID, "?limit=500", 61, 61, 500},
      {&adminID, "?limit=x&type=clock_jump", 1, 1, 0},
      {&adminID, "?unacked=true&limit=10", 10, 61, 10},
      {&blindID, "", 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = as(*c.user, "GET", "/api/v1/events" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.JSON();
    EXPECT_EQ(j["events"].size(), c.events);
    EXPECT_EQ(j["total"], c.total);
    EXPECT_EQ(j["limit"], c.limitEcho);
  }
  const auto neg = as(adminID, "GET", "/api/v1/events?offset=-3").JSON();
  EXPECT_EQ(neg["offset"], -3);
  EXPECT_EQ(neg["by_type"]["motion"], 60);
  EXPECT_EQ(neg["by_severity"]["warning"], 1);
  const auto blind = as(blindID, "GET", "/api/v1/events").JSON();
  EXPECT_EQ(blind["events"][0]["type"], "clock_jump");
  Reply named = as(blindID, "GET", "/api/v1/events?camera=" + cam);
  EXPECT_EQ(named.status, 403);
  EXPECT_EQ(named.Error(), "камера недоступна");
}

TEST_F(Journal, AckMatchesTheListedTimeExactlyAndNotesAreJournalled) {
  const auto listed = as(adminID, "GET", "/api/v1/events?limit=1").JSON();
  const auto& ev = listed["events"][0];
  const std::int64_t id = ev["id"].get<std::int64_t>();
  const std::string ts = ev["ts"].get<std::string>();
  const base::Time later = base::ParseRFC3339(ts) + 1us;
  nlohmann::ordered_json off;
  off["id"] = id;
  off["ts"] = base::FormatRFC3339Nano(later);
  Reply missed = as(adminID, "POST", "/api/v1/events/ack", base::json_encode(off));
  EXPECT_EQ(missed.status, 404);
  EXPECT_EQ(missed.Error(), "событие не найдено");
  nlohmann::ordered_json exact;
  exact["id"] = id;
  exact["ts"] = ts;
  exact["comment"] = "принято";
  Reply ok = as(adminID, "POST", "/api/v1/events/ack", base::json_encode(exact));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The blind user may acknowledge only events without a camera.
  Reply blind = as(blindID, "POST", "/api/v1/events/ack", base::json_encode(exact));
  EXPECT_EQ(blind.status, 404);
  Reply bad = as(adminID, "POST", "/api/v1/events/ack", R"({"id":1,"ts":"вчера"})");
  EXPECT_EQ(bad.Error(), "неверное время события");

  Reply empty = as(adminID, "POST", "/api/v1/events", R"({"text":""})");
  EXPECT_EQ(empty.Error(), "пустая метка");
  Reply note = as(adminID, "POST", "/api/v1/events", "{\"camera\":\"" + cam + "\",\"text\":\" \"}");
  ASSERT_EQ(note.status, 200) << note.body;
  EXPECT_EQ(*db.SQL().Value("SELECT payload->>'автор' || '|' || severity || '|' || camera_id "
                            "FROM events WHERE type = 'note'"),
            "admin|info|" + cam);
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log WHERE action IN ('event.ack', "
                            "'event.note')"),
            "2");
  Reply refused = as(blindID, "POST", "/api/v1/events", "{\"camera\":\"" + cam + "\",\"text\":\"x\"}");
  EXPECT_EQ(refused.status, 403);
}

}  // namespace
}  // namespace korvanta::api
