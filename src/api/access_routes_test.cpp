// The route walk of the user, journal, archive-availability, view, layout
// and tour routes:
// each route's guard for an anonymous caller, a caller lacking its key and,
// for per-camera routes, a caller holding the key but not on that camera.
#include <gtest/gtest.h>

#include "api/accounts_test_support.h"

namespace korvanta::api {
namespace {

using namespace apitest;

TEST(AccessRoutes, WalkAnswersByGuard) {
  testing::StoreDatabase db;
  Accounts acc{db};
  const std::string nobody = acc.User("nobody", acc.Role("nobodies", {}));
  // Every key, but no camera.
  Perms all;
  for (const char* k : {"live.view", "archive.view", "archive.protect", "events.ack", "camera.ptz",
                        "live.layout"}) all[k] = true;
  const std::string blind = acc.User("blind", acc.Role("blind", all));
  const std::string cam = acc.Camera("Вход");
  Harness h(db.Shared(), RouterDeps{});
  struct Route {
    std::string method, path, key;
    bool perCamera;
  } routes[] = {
      {"GET", "/api/v1/users/x/cameras", "users.manage", false},
      {"PUT", "/api/v1/users/x/access", "users.manage", false},
      {"PUT", "/api/v1/users/x/cameras", "users.manage", false},
      {"GET", "/api/v1/users", "users.manage", false},
      {"POST", "/api/v1/users", "users.manage", false},
      {"PUT", "/api/v1/users/x/password", "users.manage", false},
      {"DELETE", "/api/v1/users/x", "users.manage", false},
      {"PUT", "/api/v1/users/x/roles", "users.manage", false},
      {"GET", "/api/v1/permissions", "users.manage", false},
      {"POST", "/api/v1/roles", "users.manage", false},
      {"PUT", "/api/v1/roles/x", "users.manage", false},
      {"DELETE", "/api/v1/roles/x", "users.manage", false},
      {"GET", "/api/v1/audit", "users.manage", false},
      {"GET", "/api/v1/events", "live.view", false},
      {"POST", "/api/v1/events/ack", "events.ack", false},
      {"POST", "/api/v1/events", "events.ack", false},
      {"POST", "/api/v1/archive/" + cam + "/motion-search", "archive.view", true},
      {"GET", "/api/v1/archive/" + cam + "/availability", "archive.view", true},
      {"POST", "/api/v1/archive/" + cam + "/protect", "archive.protect", true},
      {"GET", "/api/v1/cameras/" + cam + "/tours", "camera.ptz", true},
      {"POST", "/api/v1/cameras/" + cam + "/tours", "camera.ptz", true},
      {"PUT", "/api/v1/cameras/" + cam + "/tours/x", "camera.ptz", true},
      {"DELETE", "/api/v1/cameras/" + cam + "/tours/x", "camera.ptz", true},
      {"POST", "/api/v1/cameras/" + cam + "/tours/x/run", "camera.ptz", true},
      {"GET", "/api/v1/layout", "live.view", false},
      {"PUT", "/api/v1/layout", "live.layout", false},
      {"GET", "/api/v1/views", "live.view", false},
      {"POST", "/api/v1/views", "live.layout", false},
      {"PUT", "/api/v1/views/x", "live.layout", false},
      {"DELETE", "/api/v1/views/x", "live.layout", false},
      {"PUT", "/api/v1/views/x/default", "live.layout", false},
  };
  for (const Route& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    Reply anon = Do(h.Port(), rt.method, rt.path, {}, "{}");
    EXPECT_EQ(anon.status, 401);
    Reply lacking = Do(h.Port(), rt.method, rt.path, Cookie(acc.Session(nobody)), "{}");
    EXPECT_EQ(lacking.status, 403);
    EXPECT_EQ(lacking.Error(), "недостаточно прав: " + rt.key);
    if (rt.perCamera) {
      Reply other = Do(h.Port(), rt.method, rt.path, Cookie(acc.Session(blind)), "{}");
      EXPECT_EQ(other.status, 403);
      EXPECT_EQ(other.Error(), "камера недоступна");
    }
  }
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log WHERE action = 'access.denied' AND "
                            "object_type = 'camera' AND object_id = $1",
                            {cam}),
            "8");
}

}  // namespace
}  // namespace korvanta::api
