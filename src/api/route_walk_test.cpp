// Every route of the route table, read from the router itself so a new
// route is walked too, with hostile texts in every path parameter and the
// query: as anonymous, a user without rights, a live-only user and an
// administrator. No reply is a server failure or carries the database's
// text, and the callers without the right change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/accounts_test_support.h"

namespace korvanta::api {
namespace {

using namespace apitest;

// As they go on the wire: a path segment each.
const std::vector<std::pair<std::string, std::string>> kHostileIDs = {
    {"plain text", "abc"},
    {"empty", ""},
    {"100 kB", std::string(100 * 1024, 'a')},
    {"NUL", "%00"},
    {"climbing", "..%2f..%2fetc"},
    {"no UTF-8", "%ff%fe"},
};

// The answers of handlers whose service this harness leaves out; only an
// administrator gets that far.
const std::set<std::string> kAbsentServices = {
    "выгрузки недоступны", "обходы недоступны", "управление сертификатами недоступно",
    "проверка обновлений выключена", "реакции недоступны"};

// What each route gets in its path parameters and query.
std::string target(std::string_view pattern, const std::string& id) {
  std::string path = pattern.starts_with("/") ? std::string(pattern)
                                              : "/api/v1/" + std::string(pattern);
  for (std::size_t at; (at = path.find('{')) != std::string::npos;) {
    path.replace(at, path.find('}', at) - at + 1, id);
  }
  return path + "?camera=" + id + "&from=" + id + "&to=" + id + "&id=" + id;
}

// Whether a reply passes on the database's own words.
bool databaseText(const std::string& body) {
  for (const char* mark : {"SQLSTATE", "ERROR:", "invalid input syntax", "violates",
                           "no rows in result set", "pq:"}) {
    if (body.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Everything a request could change, as one text per table.
std::map<std::string, std::string> snapshot(testing::StoreDatabase& db) {
  std::map<std::string, std::string> out;
  for (const char* table :
       {"users", "roles", "user_roles", "user_cameras", "cameras", "streams", "reactions",
        "schedules", "settings_overrides", "views", "user_layouts", "ptz_tours", "storage_pools",
        "segments", "events", "archive_protection_windows", "export_leases"}) {
    // The sign-in bookkeeping of a user is not a change made for a request.
    const std::string cols = std::string(table) == "users"
                                 ? "id, username, enabled, all_cameras, password_hash, auth_version"
                                 : "t.*";
    out[table] = db.SQL()
                     .Value("SELECT coalesce(md5(string_agg(r::text, ',' ORDER BY r::text)), '') "
                            "FROM (SELECT " +
                            cols + " FROM " + table + " t) r")
                     .value_or("");
  }
  // Refusals are recorded; anything else would be a change made.
  out["audit"] = *db.SQL().Value("SELECT count(*) FROM audit_log WHERE result <> 'denied'");
  return out;
}

// Routes the walk leaves alone: signing out ends the walker's own session,
// and a scan or a connection probe reaches out to the network (they have no
// path parameter and are walked only as callers that the guard refuses).
bool skipped(const RouteDef& def, bool admin) {
  if (def.path == "auth/logout") return true;
  return admin && def.method == "POST" && def.path.starts_with("discovery/");
}

TEST(RouteWalk, HostileIDsFailNoRouteAndChangeNothingWithoutTheRight) {
  testing::StoreDatabase db;
  Accounts acc{db};
  const std::string cam = acc.Camera("Вход");
  const std::string nobody = acc.User("nobody", acc.Role("nobodies", {}));
  const std::string viewer = acc.User("viewer", acc.Role("viewers", {{"live.view", true}}));
  db.SQL().Exec("UPDATE users SET all_cameras = true WHERE id = $1", {viewer});
  const std::string admin = acc.User("chief", acc.Role("chiefs", {{"system.admin", true}}));
  Harness h(db.Shared(), RouterDeps{});

  struct Caller {
    const char* name;
    std::string token;  // empty: anonymous
    bool admin;
  };
  const std::vector<Caller> callers = {
      {"anonymous", "", false},
      {"without rights", acc.Session(nobody), false},
      {"live only", acc.Session(viewer), false},
  };
  const auto before = snapshot(db);
  std::atomic<int> walked = 0;
  auto walk = [&](const Caller& c) {
    for (const RouteDef& def : RouteTable()) {
      if (skipped(def, c.admin)) continue;
      for (const auto& [what, id] : kHostileIDs) {
        const std::string t = target(def.path, id);
        SCOPED_TRACE(std::string(c.name) + ": " + std::string(def.method) + " " +
                     std::string(def.path) + " with " + what);
        Reply rep = Do(h.Port(), std::string(def.method), t,
                       c.token.empty() ? HeaderList{} : Cookie(c.token), "{}");
        ++walked;
        const bool absent = c.admin && rep.status == 503 && kAbsentServices.count(rep.Error());
        if (!absent) {
          EXPECT_LT(rep.status, 500) << rep.body.substr(0, 300);
        }
        EXPECT_FALSE(databaseText(rep.body)) << rep.body.substr(0, 300);
      }
    }
  };
  // The callers walk side by side: each request has a connection of its own.
  std::vector<std::thread> walkers;
  for (const Caller& c : callers) walkers.emplace_back([&walk, &c] { walk(c); });
  for (std::thread& t : walkers) t.join();
  const auto after = snapshot(db);
  for (const auto& [table, sum] : before) EXPECT_EQ(after.at(table), sum) << table;
  EXPECT_GT(walked.load(), 90 * 6 * 3);
  // The same ids as an administrator, who passes every guard and so meets
  // every handler's own reading of the ids.
  walk(Caller{"administrator", acc.Session(admin), true});
  // The one real camera stays as it was: no hostile id reached it.
  EXPECT_EQ(*db.SQL().Value("SELECT name FROM cameras WHERE id = $1", {cam}), "Вход");
}

}  // namespace
}  // namespace korvanta::api
