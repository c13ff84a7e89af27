#include "store/events.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "store/audit.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using testing::Failure;

class Journal : public ::testing::Test {
 protected:
  std::string camera(const std::string& name) {
    return *db_.SQL().Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id",
                            {name});
  }
  // A moment safely inside the partitions the fixture made.
  static base::Time base() {
    return base::Time::Now().Truncate(std::chrono::seconds(1)) - std::chrono::hours(1);
  }
  const base::Context& ctx() const { return db_.Ctx(); }

  testing::StoreDatabase db_;
};

class EventList : public Journal {
 protected:
  void SetUp() override {
    a_ = camera("Вход");
    b_ = camera("Склад");
    t0_ = base();
    // 1000 events one second apart, newest at t0: a third of camera A, a
    // third of camera B, a third without camera; every fifth a "motion"
    // alarm, every tenth acknowledged.
    db_.SQL().Exec(
        "INSERT INTO events (ts, type, camera_id, severity, ack_at) "
        "SELECT $1::timestamptz - i * interval '1 second', "
        "CASE WHEN i % 5 = 0 THEN 'motion' ELSE 'signal_lost' END, "
        "CASE i % 3 WHEN 0 THEN $2::uuid WHEN 1 THEN $3::uuid END, "
        "CASE WHEN i % 5 = 0 THEN 'alarm' ELSE 'warning' END, "
        "CASE WHEN i % 10 = 0 THEN now() END "
        "FROM generate_series(0, 999) AS i",
        {base::FormatRFC3339Nano(t0_), a_, b_});
  }
  EventFilter all() const {
    EventFilter f;
    f.From = t0_ - std::chrono::hours(1);
    f.To = t0_;
    return f;
  }
  std::int64_t count(const std::string& where) {
    return std::stoll(*db_.SQL().Value(
        "SELECT count(*) FROM events WHERE $1::uuid IS NOT NULL AND $2::uuid IS NOT NULL AND (" +
            where + ")",
        {a_, b_}));
  }

  std::string a_, b_;
  base::Time t0_;
};

TEST_F(EventList, PagesTotalsAndFiltersAgreeWithTheRows) {
  struct Case {
    const char* name;
    std::function<void(EventFilter&)> set;
    std::string where;  // the same set in SQL ($1 camera A, $2 camera B)
    std::size_t page;
  };
  const std::string upperA = [&] {
    std::string s = a_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::vector<Case> cases = {
      {"everything", [](EventFilter&) {}, "true", 50},
      {"allowed A", [&](EventFilter& f) { f.Cameras = {a_}; },
       "(camera_id = $1 OR camera_id IS NULL)", 50},
      {"limit 0", [&](EventFilter& f) { f.Cameras = {a_}; f.Limit = 0; },
       "(camera_id = $1 OR camera_id IS NULL)", 50},
      {"limit 501", [&](EventFilter& f) { f.Cameras = {a_}; f.Limit = 501; },
       "(camera_id = $1 OR camera_id IS NULL)", 50},
      {"limit -5", [&](EventFilter& f) { f.Cameras = {a_}; f.Limit = -5; },
       "(camera_id = $1 OR camera_id IS NULL)", 50},
      {"limit 500", [&](EventFilter& f) { f.Cameras = {a_}; f.Limit = 500; },
       "(camera_id = $1 OR camera_id IS NULL)", 500},
      {"allowed A and B", [&](EventFilter& f) { f.Cameras = {a_, b_}; f.Limit = 500; },
       "true", 500},
      {"camera B", [&](EventFilter& f) { f.CameraID = b_; f.Limit = 500; },
       "camera_id = $2", 333},
      {"camera in upper case", [&](EventFilter& f) { f.CameraID = upperA; }, "false", 0},
      {"type and severity", [](EventFilter& f) { f.Type = "motion"; f.Severity = "alarm"; },
       "type = 'motion'", 50},
      {"unacked", [](EventFilter& f) { f.Unacked = true; f.Limit = 500; },
       "ack_at IS NULL", 500},
      {"offset past the end", [](EventFilter& f) { f.Offset = 990; },
       "true", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventFilter f = all();
    c.set(f);
    const EventPage page = base::RunSync(ListEvents(ctx(), db_.DB(), f));
    EXPECT_EQ(page.Total, count(c.where));
    EXPECT_EQ(page.Events.size(), c.page);
    for (std::size_t i = 1; i < page.Events.size(); ++i) {
      EXPECT_FALSE(page.Events[i].TS.After(page.Events[i - 1].TS));
    }
    if (!f.Cameras.empty()) {
      const std::set<std::string> allowed(f.Cameras.begin(), f.Cameras.end());
      for (const Event& e : page.Events) {
        if (e.CameraID) {
          EXPECT_TRUE(allowed.count(*e.CameraID)) << *e.CameraID;
        }
      }
    }
    const EventCounts sum = base::RunSync(EventSummary(ctx(), db_.DB(), f));
    std::int64_t byType = 0, bySeverity = 0;
    for (const auto& [k, n] : sum.ByType) byType += n;
    for (const auto& [k, n] : sum.BySeverity) bySeverity += n;
    EXPECT_EQ(byType, page.Total);
    EXPECT_EQ(bySeverity, page.Total);
  }
}

TEST_F(EventList, PageStartsAtTheNewestWithNamesAndOffsetBelowZeroAsZero) {
  EventFilter f = all();
  f.Offset = -1;
  f.Limit = 3;
  const EventPage page = base::RunSync(ListEvents(ctx(), db_.DB(), f));
  ASSERT_EQ(page.Events.size(), 3u);
  EXPECT_EQ(page.Events[0].TS, t0_);  // i = 0: camera A, motion alarm, acknowledged
  ASSERT_TRUE(page.Events[0].CameraID);
  EXPECT_EQ(*page.Events[0].CameraID, a_);
  EXPECT_EQ(page.Events[0].Camera, "Вход");
  EXPECT_TRUE(page.Events[0].AckAt);
  EXPECT_EQ(page.Events[1].Camera, "Склад");
  EXPECT_FALSE(page.Events[2].CameraID);  // i = 2: the server's own
  EXPECT_EQ(page.Events[2].Camera, "");
}

TEST_F(EventList, BoundsAreInclusive) {
  EventFilter f;
  f.From = t0_ - std::chrono::seconds(10);
  f.To = t0_ - std::chrono::seconds(5);
  const EventPage page = base::RunSync(ListEvents(ctx(), db_.DB(), f));
  ASSERT_EQ(page.Total, 6);
  EXPECT_EQ(page.Events.front().TS, f.To);
  EXPECT_EQ(page.Events.back().TS, f.From);
  const EventCounts sum = base::RunSync(EventSummary(ctx(), db_.DB(), f));
  EXPECT_EQ(sum.ByType.at("motion"), 2);  // i = 5 and 10
  EXPECT_EQ(sum.BySeverity.at("warning"), 4);
}

TEST_F(Journal, InsertedEventsReadBackAsStored) {
  const std::string cam = camera("Двор");
  const base::Time t = base();
  Event e;
  e.TS = t;
  e.End = t + std::chrono::seconds(30);
  e.Type = "motion";
  e.CameraID = cam;
  e.Camera = "never stored";
  e.AckAt = t;  // ignored
  e.Payload = {{"peak_percent", 85}, {"молчит_секунд", 2.5}, {"zone", "вход"},
               {"cells", config::Value::Array("[1,2,3]")}};
  base::RunSync(InsertEvent(ctx(), db_.DB(), e));
  Event sys;
  sys.TS = t - std::chrono::seconds(1);
  sys.Type = "clock_jump";
  base::RunSync(InsertEvent(ctx(), db_.DB(), sys));

  EventFilter f;
  f.From = t - std::chrono::minutes(1);
  f.To = t;
  const EventPage page = base::RunSync(ListEvents(ctx(), db_.DB(), f));
  ASSERT_EQ(page.Events.size(), 2u);
  const Event& got = page.Events[0];
  EXPECT_EQ(got.End, e.End);
  EXPECT_EQ(got.Camera, "Двор");
  EXPECT_EQ(got.Severity, "info");
  EXPECT_FALSE(got.AckAt);
  EXPECT_EQ(got.Payload, e.Payload);
  nlohmann::ordered_json j = got;
  EXPECT_EQ(base::json_encode(j),
            "{\"id\":" + std::to_string(got.ID) + ",\"ts\":\"" + base::FormatRFC3339Nano(t) +
                "\",\"ts_end\":\"" + base::FormatRFC3339Nano(*e.End) +
                "\",\"type\":\"motion\",\"camera_id\":\"" + cam +
                "\",\"camera\":\"Двор\",\"severity\":\"info\",\"payload\":{\"cells\":[1,2,3],"
                "\"peak_percent\":85,\"zone\":\"вход\",\"молчит_секунд\":2.5}}");
  // The server's own event: no end, camera, payload or acknowledgement.
  j = page.Events[1];
  EXPECT_EQ(base::json_encode(j), "{\"id\":" + std::to_string(page.Events[1].ID) +
                                      ",\"ts\":\"" + base::FormatRFC3339Nano(sys.TS) +
                                      "\",\"type\":\"clock_jump\",\"severity\":\"info\"}");
}

TEST_F(Journal, InsertRefusals) {
  struct Case {
    const char* name;
    std::function<void(Event&)> set;
  };
  const std::vector<Case> cases = {
      {"unknown severity", [](Event& e) { e.Severity = "fatal"; }},
      {"month without a partition",
       [](Event& e) { e.TS = base::Time::FromUTC(2001, 1, 1); }},
      {"payload that is no JSON", [](Event& e) { e.Payload["x"] = std::nan(""); }},
      {"camera id that is no UUID", [](Event& e) { e.CameraID = "cam-1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e;
    e.TS = base();
    e.Type = "note";
    c.set(e);
    EXPECT_TRUE(Failure(InsertEvent(ctx(), db_.DB(), e)));
  }
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM events"), "0");
}

TEST_F(Journal, AcknowledgeRespectsTheAllowedCameras) {
  const std::string a = camera("A"), b = camera("B");
  const std::string user = *db_.SQL().Value(
      "INSERT INTO users (username, password_hash) VALUES ('op', 'x') RETURNING id");
  const base::Time t = base();
  auto insert = [&](std::optional<std::string> cam, base::Time ts) {
    Event e;
    e.TS = ts;
    e.Type = "motion";
    e.CameraID = cam;
    base::RunSync(InsertEvent(ctx(), db_.DB(), e));
    return std::stoll(*db_.SQL().Value("SELECT max(id) FROM events"));
  };
  const std::int64_t ofA = insert(a, t), ofB = insert(b, t), ofServer = insert({}, t);

  struct Case {
    const char* name;
    std::int64_t id;
    base::Time ts;
    std::vector<std::string> allowed;
    bool found;
  };
  const std::vector<Case> cases = {
      {"camera outside the list", ofB, t, {a}, false},
      {"camera in the list", ofA, t, {a}, true},
      {"empty list", ofB, t, {}, true},
      {"server event with any list", ofServer, t, {a}, true},
      {"other time", ofA, t + std::chrono::microseconds(1), {}, false},
      {"no such id", ofServer + 100, t, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Failure(AckEvent(ctx(), db_.DB(), c.id, c.ts, user, "принято", c.allowed));
    if (c.found) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::is(err, ErrEventNotFound));
      EXPECT_EQ(base::message(err), "событие не найдено");
    }
  }
  EXPECT_EQ(*db_.SQL().Value("SELECT ack_at IS NULL FROM events WHERE id = $1",
                             {std::to_string(ofB)}),
            "f");  // acknowledged through the empty list

  // Again, without a user and comment: both replaced, the time moves on.
  const std::string before =
      *db_.SQL().Value("SELECT ack_at FROM events WHERE id = $1", {std::to_string(ofA)});
  base::RunSync(AckEvent(ctx(), db_.DB(), ofA, t, std::nullopt, "", {}));
  const auto row = db_.SQL().Rows(
      "SELECT ack_by, ack_comment, ack_at >= $2::timestamptz FROM events WHERE id = $1",
      {std::to_string(ofA), before});
  EXPECT_EQ(row[0][0], std::nullopt);
  EXPECT_EQ(row[0][1], "");
  EXPECT_EQ(row[0][2], "t");
}

TEST_F(Journal, AuditEntriesAreWrittenAndListed) {
  struct Case {
    AuditEntry in;
    std::optional<std::string> storedIP;
    std::string listedIP;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{0, {}, "admin", "auth.login", "", "", "192.0.2.7", "", {}}, "192.0.2.7", "192.0.2.7",
       "ok"},
      {{0, {}, "op", "event.ack", "event", "42", "::1", "denied", {{"reason", "камера"}}}, "::1",
       "::1", "denied"},
      {{0, {}, "op", "role.save", "role", "r1", "not-an-address", "error", {}}, std::nullopt, "",
       "error"},
      {{0, {}, "op", "auth.logout", "", "", "10.0.0.1/8", "", {}}, std::nullopt, "", "ok"},
  };
  for (const Case& c : cases) base::RunSync(WriteAudit(ctx(), db_.DB(), c.in));
  // Refused by the database: logged, not thrown, nothing stored.
  base::RunSync(WriteAudit(ctx(), db_.DB(), {0, {}, "x", "y", "", "", "", "bogus", {}}));
  AuditEntry nan;
  nan.Action = "nan";
  nan.Details["v"] = std::nan("");
  base::RunSync(WriteAudit(ctx(), db_.DB(), nan));

  const auto stored = db_.SQL().Rows("SELECT host(ip), user_id FROM audit_log ORDER BY id");
  ASSERT_EQ(stored.size(), cases.size());
  const std::vector<AuditEntry> listed = base::RunSync(ListAudit(
      ctx(), db_.DB(), base() - std::chrono::hours(1), base::Time::Now() + std::chrono::hours(1),
      0));
  ASSERT_EQ(listed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].in.Action);
    EXPECT_EQ(stored[i][0], cases[i].storedIP);
    EXPECT_EQ(stored[i][1], std::nullopt);
    // Newest first; entries written in one instant may come in any order.
    const AuditEntry* got = nullptr;
    for (const AuditEntry& a : listed) {
      if (a.Action == cases[i].in.Action) got = &a;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->IP, cases[i].listedIP);
    EXPECT_EQ(got->Result, cases[i].result);
    EXPECT_EQ(got->Details, cases[i].in.Details);
    EXPECT_EQ(got->ObjectID, cases[i].in.ObjectID);
    nlohmann::ordered_json j = *got;
    EXPECT_EQ(j.contains("ip"), !cases[i].listedIP.empty());
    EXPECT_EQ(j.contains("details"), !cases[i].in.Details.empty());
    EXPECT_EQ(j.contains("object_type"), !cases[i].in.ObjectType.empty());
  }
}

TEST_F(Journal, AuditListLimitsAndPurge) {
  db_.SQL().Exec(
      "INSERT INTO audit_log (ts, action) "
      "SELECT now() - i * interval '1 minute', 'a' FROM generate_series(1, 250) AS i");
  db_.SQL().Exec(
      "INSERT INTO audit_log (ts, action) "
      "SELECT now() - interval '10 days' - i * interval '1 minute', 'old' "
      "FROM generate_series(1, 3) AS i");
  const base::Time from = base::Time::Now() - std::chrono::hours(24 * 40);
  const base::Time to = base::Time::Now() + std::chrono::hours(1);
  for (const auto& [limit, want] : std::vector<std::pair<int, std::size_t>>{
           {0, 200}, {1001, 200}, {-1, 200}, {1000, 253}, {7, 7}}) {
    SCOPED_TRACE(limit);
    const auto got = base::RunSync(ListAudit(ctx(), db_.DB(), from, to, limit));
    EXPECT_EQ(got.size(), want);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].TS.After(got[i - 1].TS));
  }
  for (int days : {0, -3}) EXPECT_EQ(base::RunSync(PurgeAudit(ctx(), db_.DB(), days)), 0);
  EXPECT_EQ(base::RunSync(PurgeAudit(ctx(), db_.DB(), 5)), 3);
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM audit_log"), "250");
}

}  // namespace
}  // namespace korvanta::store
