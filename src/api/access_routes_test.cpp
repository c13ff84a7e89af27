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

// While the rights-edit lock is held elsewhere (another server on the same
// database), callers who may not edit rights are refused by who they are:
// none takes the edit slot, a connection or a place in the lock's queue,
// where it would wait out the edit budget and crowd out administrators.
TEST(AccessRoutes, RefusedCallersNeverQueueForTheRightsEditLock) {
  testing::StoreDatabase db;
  Accounts acc{db};
  const std::string nobody = acc.User("nobody", acc.Role("nobodies", {}));
  const std::string target = acc.User("target", acc.Role("targets", {}));
  Harness h(db.Shared(), RouterDeps{});
  testing::SyncConn otherServer(db.DSN());
  otherServer.Exec("SELECT pg_advisory_lock(726498211)");
  const std::string token = acc.Session(nobody);
  struct Edit {
    std::string method, path;
  } edits[] = {
      {"PUT", "/api/v1/users/" + target + "/access"},
      {"PUT", "/api/v1/users/" + target + "/password"},
      {"POST", "/api/v1/roles"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.method + " " + e.path);
    Reply anon = Do(h.Port(), e.method, e.path, {}, "{}");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.Error(), "требуется вход в систему");
    Reply lacking = Do(h.Port(), e.method, e.path, Cookie(token), "{}");
    EXPECT_EQ(lacking.status, 403);
    EXPECT_EQ(lacking.Error(), "недостаточно прав: users.manage");
  }
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                            "NOT granted"),
            "0");
}

// Text no text column can keep (a NUL, bytes that are no UTF-8): a body
// carrying it is refused before anything is stored, and the audit entry of
// a request naming it is kept with the text cleaned, never dropped.
TEST(AccessRoutes, UnstorableTextIsRefusedOrCleanedNeverLost) {
  testing::StoreDatabase db;
  Accounts acc{db};
  const std::string admin = acc.User("chief", acc.Role("chiefs", {{"system.admin", true}}));
  const std::string blind = acc.User("blind", acc.Role("blind", {{"archive.view", true}}));
  Harness h(db.Shared(), RouterDeps{});
  struct Body {
    std::string method, path, body;
    bool signedIn;
  } bodies[] = {
      {"POST", "/api/v1/auth/login", R"({"username":"chief\u0000","password":"x"})", false},
      {"POST", "/api/v1/events", R"({"text":"метка\u0000"})", true},
      {"POST", "/api/v1/views", R"({"name":"\u0000","cols":1,"rows":1})", true},
      {"POST", "/api/v1/roles", R"({"name":"роль","permissions":{"live.view\u0000":true}})", true},
  };
  const std::string token = acc.Session(admin);
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.path);
    Reply r = Do(h.Port(), b.method, b.path, b.signedIn ? Cookie(token) : HeaderList{}, b.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), "запрос содержит недопустимые символы");
  }
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log"), "0");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM events"), "0");

  Reply denied = Do(h.Port(), "GET", "/api/v1/archive/%ff%00x/availability",
                    Cookie(acc.Session(blind)));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(*db.SQL().Value("SELECT object_id FROM audit_log WHERE action = 'access.denied'"),
            "\uFFFD\uFFFDx");
}

}  // namespace
}  // namespace korvanta::api
