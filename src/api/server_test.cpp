// The API over real HTTP on loopback against a real database.
#include "api/server.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "auth/token.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/storedb.h"

namespace korvanta::api {
namespace {

using namespace apitest;

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ctx = db.Ctx();
    std::map<std::string, bool, std::less<>> adminPerms{{"system.admin", true}};
    std::map<std::string, bool, std::less<>> viewPerms{{"live.view", true}};
    std::map<std::string, bool, std::less<>> noPerms;
    std::string adminRole = base::RunSync(store::SaveRole(ctx, db.DB(), "", "admins", adminPerms));
    std::string viewRole = base::RunSync(store::SaveRole(ctx, db.DB(), "", "viewers", viewPerms));
    std::string noRole = base::RunSync(store::SaveRole(ctx, db.DB(), "", "nobodies", noPerms));
    adminID =
        base::RunSync(store::CreateUser(ctx, db.DB(), "admin", "Админ", kPassword, adminRole));
    viewerID = base::RunSync(store::CreateUser(ctx, db.DB(), "viewer", "", kPassword, viewRole));
    nobodyID = base::RunSync(store::CreateUser(ctx, db.DB(), "nobody", "", kPassword, noRole));
  }

  void start(RouterDeps deps = {}) {
    server = std::make_unique<Harness>(db.Shared(), std::move(deps));
  }

  // A session made without a password check.
  std::string session(const std::string& userID) {
    auth::Token t = auth::NewToken();
    auto v = db.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db.Ctx(), db.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return t.Text;
  }

  int port() const { return server->Port(); }
  std::string auditCount(const std::string& where) {
    return *db.SQL().Value("SELECT count(*) FROM audit_log WHERE " + where);
  }

  static constexpr const char* kPassword = "correct horse 1";
  testing::StoreDatabase db;
  std::string adminID, viewerID, nobodyID;
  std::unique_ptr<Harness> server;
};

TEST_F(Api, HealthAnswersGetAndHead) {
  start();
  Reply get = Do(port(), "GET", "/healthz");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"status\":\"ok\",\"version\":\"2.0.4\"}\n");
  EXPECT_EQ(get.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(get.Has("Cache-Control"));
  Reply head = Do(port(), "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(Api, EachTokenSourceSignsInAndAnEmptyBearerDoesNot) {
  start();
  const std::string tok = session(viewerID);
  struct Case {
    std::string name, target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"cookie", "/api/v1/auth/me", Cookie(tok), 200},
      {"bearer", "/api/v1/auth/me", Bearer(tok), 200},
      {"query", "/api/v1/auth/me?token=" + tok, {}, 200},
      {"empty bearer wins over cookie",
       "/api/v1/auth/me",
       {{"Authorization", "Bearer "}, {"Cookie", "korvanta_session=" + tok}},
       401},
      {"unknown token is anonymous", "/api/v1/auth/me", Bearer(std::string(64, 'a')), 401},
  };
  for (const Case& c : cases) {
    Reply r = Do(port(), "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Get("Cache-Control"), "private, no-store") << c.name;
    if (c.status == 200) {
      auto j = r.JSON();
      EXPECT_EQ(j["user"]["username"], "viewer") << c.name;
      EXPECT_EQ(j["permissions"].size(), 11u);
      EXPECT_EQ(j["permissions"][0]["key"], "system.admin");
    } else {
      EXPECT_EQ(r.JSON()["error"], "не выполнен вход") << c.name;
    }
  }
}

TEST_F(Api, SignInSetsTheCookieAuditsAndSignOutEndsTheSession) {
  start();
  Reply bad = Do(port(), "POST", "/api/v1/auth/login", {}, LoginBody("Viewer", "wrong"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.JSON()["error"], "Неверное имя пользователя или пароль");
  EXPECT_EQ(auditCount("action = 'auth.login' AND result = 'denied' AND username = 'Viewer' AND "
                       "details->>'reason' = 'неверное имя пользователя или пароль'"),
            "1");

  Reply ok = Do(port(), "POST", "/api/v1/auth/login",
                {{"User-Agent", "ua-test"}, {"X-Forwarded-For", "198.51.100.7"}},
                LoginBody("VIEWER", kPassword));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.JSON();
  const std::string tok = j["token"];
  EXPECT_EQ(tok.size(), 64u);
  EXPECT_EQ(j["user"]["username"], "viewer");
  EXPECT_TRUE(j.contains("expires_at"));
  const std::string cookie = ok.Get("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("korvanta_session=" + tok + "; Path=/; Expires=")) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  EXPECT_EQ(auditCount("action = 'auth.login' AND result = 'ok' AND username = 'viewer' AND "
                       "ip = '198.51.100.7'"),
            "1");
  EXPECT_EQ(*db.SQL().Value("SELECT user_agent FROM sessions WHERE user_id = $1", {viewerID}),
            "ua-test");

  Reply out = Do(port(), "POST", "/api/v1/auth/logout", Cookie(tok));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.Get("Set-Cookie"), "korvanta_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(Do(port(), "GET", "/api/v1/auth/me", Cookie(tok)).status, 401);
  EXPECT_EQ(auditCount("action = 'auth.logout'"), "1");

  // Without any token: 200, the cookie cleared, nothing audited.
  EXPECT_EQ(Do(port(), "POST", "/api/v1/auth/logout").status, 200);
  EXPECT_EQ(auditCount("action = 'auth.logout'"), "1");
  EXPECT_EQ(Do(port(), "POST", "/api/v1/auth/login", {}, "{").status, 400);
}

TEST_F(Api, TenWrongPasswordsLockTheAccount) {
  start();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Do(port(), "POST", "/api/v1/auth/login", {}, LoginBody("nobody", "nope")).status,
              401);
  }
  Reply r = Do(port(), "POST", "/api/v1/auth/login", {}, LoginBody("nobody", kPassword));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["error"], "Неверное имя пользователя или пароль");
}

TEST_F(Api, PasswordChangeKeepsThisSessionAndEndsTheOthers) {
  start();
  const std::string mine = session(viewerID);
  const std::string other = session(viewerID);
  auto body = [](std::string o, std::string n) {
    nlohmann::ordered_json j;
    j["old"] = o;
    j["new"] = n;
    return base::json_encode(j);
  };
  Reply shortPw =
      Do(port(), "POST", "/api/v1/auth/password", Cookie(mine), body(kPassword, "семьбук"));
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.JSON()["error"], "новый пароль короче восьми знаков");
  Reply wrongOld =
      Do(port(), "POST", "/api/v1/auth/password", Cookie(mine), body("nope", "восемьбу"));
  EXPECT_EQ(wrongOld.status, 403);
  EXPECT_EQ(wrongOld.JSON()["error"], "текущий пароль указан неверно");
  EXPECT_EQ(auditCount("action = 'auth.password' AND result = 'denied'"), "1");
  Reply same =
      Do(port(), "POST", "/api/v1/auth/password", Cookie(mine), body(kPassword, kPassword));
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.JSON()["error"], "новый пароль совпадает со старым");

  Reply ok = Do(port(), "POST", "/api/v1/auth/password", Cookie(mine), body(kPassword, "восемьбу"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Do(port(), "GET", "/api/v1/auth/me", Cookie(mine)).status, 200);
  EXPECT_EQ(Do(port(), "GET", "/api/v1/auth/me", Cookie(other)).status, 401);
  EXPECT_EQ(Do(port(), "POST", "/api/v1/auth/password", {}, body("a", "bbbbbbbbb")).status, 401);
}

TEST_F(Api, OnePasswordCheckAtATimeWhenConcurrencyIsOne) {
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "api.auth_concurrency",
                                   config::Value(1), std::nullopt));
  start();
  // Several sign-ins released together: on a loaded machine two threads
  // started one after the other may not overlap at all, and then both pass.
  constexpr int kLogins = 8;
  std::vector<Reply> got(kLogins);
  std::latch go(kLogins);
  std::vector<std::thread> ts;
  for (int i = 0; i < kLogins; ++i) {
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      got[static_cast<std::size_t>(i)] =
          Do(port(), "POST", "/api/v1/auth/login", {}, LoginBody("admin", kPassword));
    });
  }
  for (auto& t : ts) t.join();
  int passed = 0, refused = 0;
  for (const Reply& r : got) {
    if (r.status == 200) {
      ++passed;
    } else {
      ++refused;
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.Get("Retry-After"), "1");
      EXPECT_EQ(r.JSON()["error"], "сервер занят проверкой паролей; повторите вход");
    }
  }
  EXPECT_GE(passed, 1);
  EXPECT_GE(refused, 1);
}

// Transcribed from the route table by hand: method, path, guard.
TEST_F(Api, RouteWalkAnswersByGuard) {
  std::map<std::string, bool, std::less<>> editPerms{{"config.edit", true}};
  const std::string editRole =
      base::RunSync(store::SaveRole(db.Ctx(), db.DB(), "", "editors", editPerms));
  // config.edit without the all-cameras flag.
  const std::string editorID =
      base::RunSync(store::CreateUser(db.Ctx(), db.DB(), "editor", "", kPassword, editRole));
  start();
  const std::string viewer = session(viewerID);
  const std::string nobody = session(nobodyID);
  const std::string admin = session(adminID);
  const std::string editor = session(editorID);
  struct Route {
    // "-" none, "viewing", "status" (requireStatusRead), "global" (config.edit
    // with all cameras), or the permission key of require.
    std::string method, path, guard;
  } routes[] = {
      {"GET", "/api/v1/system/info", "viewing"},
      {"GET", "/api/v1/system/params", "viewing"},
      {"GET", "/api/v1/schedules", "viewing"},
      {"GET", "/api/v1/auth/me", "-"},
      {"GET", "/healthz", "-"},
      {"GET", "/api/v1/system/status", "global"},
      {"GET", "/metrics", "global"},
      {"GET", "/api/v1/storage/pools", "status"},
      {"POST", "/api/v1/storage/pools", "global"},
      {"POST", "/api/v1/storage/pools/x/bind", "global"},
      {"PUT", "/api/v1/storage/pools/x", "global"},
      {"DELETE", "/api/v1/storage/pools/x", "global"},
      {"PUT", "/api/v1/cameras/x/pool", "camera.manage"},
      {"GET", "/api/v1/storage/forecast", "global"},
      {"GET", "/api/v1/audio/levels", "config.edit"},
      // Reaction rules, configuration backup and restore.
      {"GET", "/api/v1/reactions", "global"},
      {"POST", "/api/v1/reactions", "global"},
      {"PUT", "/api/v1/reactions/x", "global"},
      {"DELETE", "/api/v1/reactions/x", "global"},
      {"POST", "/api/v1/reactions/x/test", "global"},
      {"GET", "/api/v1/system/backup", "global"},
      {"POST", "/api/v1/system/restore", "global"},
  };
  for (const Route& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    const std::string key = rt.guard == "viewing" || rt.guard == "status" ? "live.view"
                            : rt.guard == "global"                      ? "config.edit"
                                                                        : rt.guard;
    const std::string denied = "action = 'access.denied' AND object_type = 'permission' AND "
                               "object_id = '" + key + "' AND username = 'nobody' AND "
                               "result = 'denied'";
    if (rt.guard != "-") {
      Reply anon = Do(port(), rt.method, rt.path);
      EXPECT_EQ(anon.status, 401);
      EXPECT_EQ(anon.JSON()["error"], "требуется вход в систему");
      const std::string before = auditCount(denied);
      Reply lacking = Do(port(), rt.method, rt.path, Cookie(nobody));
      EXPECT_EQ(lacking.status, 403);
      EXPECT_EQ(lacking.JSON()["error"], "недостаточно прав: " + key);
      EXPECT_EQ(std::stoi(auditCount(denied)), std::stoi(before) + 1);
    }
    if (rt.guard == "global") {
      // The second guard refuses without an audit entry.
      const std::string before = auditCount("true");
      Reply partial = Do(port(), rt.method, rt.path, Cookie(editor));
      EXPECT_EQ(partial.status, 403);
      EXPECT_EQ(partial.JSON()["error"], "для общих настроек нужен доступ ко всем камерам");
      EXPECT_EQ(auditCount("true"), before);
    }
    const std::string& allowedSession = rt.guard == "config.edit" ? editor
                                        : rt.guard == "global" || rt.guard == "camera.manage"
                                            ? admin
                                            : viewer;
    Reply allowed = Do(port(), rt.method, rt.path, Cookie(allowedSession));
    if (rt.method != "GET") {
      // Past the guard: the handler's own answer to an empty request.
      EXPECT_NE(allowed.status, 401);
      EXPECT_NE(allowed.status, 403);
      continue;
    }
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(Do(port(), rt.method, rt.path, Cookie(admin)).status, 200);
    Reply head = Do(port(), "HEAD", rt.path, Cookie(allowedSession));
    EXPECT_EQ(head.status, allowed.status);
    EXPECT_EQ(head.body, "");
    if (rt.guard == "-" || rt.guard == "viewing") {
      // Documents of fixed length; the status figures move between reads.
      EXPECT_EQ(head.Get("Content-Length"), std::to_string(allowed.body.size()));
    }
  }
  Reply unknown = Do(port(), "GET", "/api/v1/nothing/here", Cookie(viewer));
  EXPECT_EQ(unknown.status, 404);
  Reply wrongMethod = Do(port(), "DELETE", "/api/v1/auth/me", Cookie(viewer));
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Get("Allow"), "GET, HEAD");
}

TEST_F(Api, OversizedBodyIsRefusedBeforeTheHandler) {
  start();
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n";
  const http::response<http::string_body> res = SendHead(port(), head);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "{\"error\":\"запрос слишком велик\"}\n");
  EXPECT_EQ(res.count(http::field::cache_control), 0u);

  // A chunked body beyond the limit reaches the handler, whose read fails.
  std::string big(1048577, 'x');
  http::request<http::string_body> req{http::verb::post, "/api/v1/auth/login", 11};
  req.set(http::field::host, "x");
  req.chunked(true);
  req.body() = big;
  const http::response<http::string_body> res2 = SendCut(port(), req);
  EXPECT_EQ(res2.result_int(), 400);
  EXPECT_EQ(res2.body(), "{\"error\":\"http: request body too large\"}\n");
}

TEST_F(Api, HundredTwentyParallelRequestsOfOneUserMeetTheRateLimit) {
  RouterDeps deps;
  // A clock that stands still: no token comes back during the test.
  const auto frozen = base::MonoClock::now();
  deps.now = [frozen] { return frozen; };
  start(std::move(deps));
  const std::string tok = session(viewerID);
  std::atomic<int> ok{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Reply r = Do(port(), "GET", "/api/v1/auth/me", Cookie(tok));
        if (r.status == 200) {
          ++ok;
        } else if (r.status == 429 && r.Get("Retry-After") == "1") {
          ++limited;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(limited, 20);
  EXPECT_EQ(other, 0);
  // Another user from the same address has a bucket of its own.
  EXPECT_EQ(Do(port(), "GET", "/api/v1/auth/me", Cookie(session(adminID))).status, 200);
}

TEST(ApiDatabaseDown, HealthDegradesAndSessionsAnswer503) {
  testing::StoreDatabase keep;  // the cluster stays; only this server's database goes
  auto tdb = std::make_unique<testing::TestDatabase>();
  base::Context ctx;
  auto pool = base::RunSync(store::Open(ctx, tdb->DSN()));
  RouterDeps deps;
  deps.web = [](Request&, Response& w) -> awaitable<void> {
    w.Write("page");
    co_return;
  };
  Harness h(pool, std::move(deps));
  EXPECT_EQ(Do(h.Port(), "GET", "/healthz").status, 200);
  tdb.reset();  // dropped, its connections ended

  Reply health = Do(h.Port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body,
            "{\"database\":\"unavailable\",\"status\":\"degraded\",\"version\":\"2.0.4\"}\n");
  Reply withCookie = Do(h.Port(), "GET", "/healthz", Cookie(std::string(64, 'b')));
  EXPECT_EQ(withCookie.status, 503);
  EXPECT_EQ(withCookie.Get("Retry-After"), "5");
  EXPECT_EQ(withCookie.JSON()["error"], "Проверка сеанса временно недоступна. Повторите попытку.");
  // The interface's own files need no session lookup.
  Reply page = Do(h.Port(), "GET", "/index.html", Cookie(std::string(64, 'b')));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page");
  pool->Close();
}

}  // namespace
}  // namespace korvanta::api
