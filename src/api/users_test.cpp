// Users, roles and camera access over real HTTP against a real database:
// what a delegated administrator may hand out, the last administrator, the
// rights-edit lock held by another database session, password resets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/accounts_test_support.h"
#include "support/check.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    adminRole = acc.Role("admins", {{"system.admin", true}});
    delegateRole = acc.Role("delegates", {{"users.manage", true}, {"live.view", true}});
    viewerRole = acc.Role("viewers", {{"live.view", true}});
    exporterRole = acc.Role("exporters", {{"live.view", true}, {"archive.export", true}});
    adminID = acc.User("admin", adminRole);
    delegateID = acc.User("delegate", delegateRole);
    narrowID = acc.User("narrow", delegateRole);
    targetID = acc.User("target", viewerRole);
    exporterID = acc.User("exporter", exporterRole);
    cam1 = acc.Camera("Вход");
    cam2 = acc.Camera("Склад");
    // The delegate has every camera; narrow only live on the first one.
    db.SQL().Exec("UPDATE users SET all_cameras = true WHERE id = $1", {delegateID});
    db.SQL().Exec("INSERT INTO user_cameras (user_id, camera_id, live) VALUES ($1, $2, true)",
                  {narrowID, cam1});
    server = std::make_unique<Harness>(db.Shared(), RouterDeps{});
  }

  Reply as(const std::string& userID, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(server->Port(), method, path, Cookie(acc.Session(userID)), body);
  }
  // Every row the rights edits may touch, in a fixed order.
  std::string rightsDump() {
    return *db.SQL().Value(
        "SELECT concat_ws('|', "
        "(SELECT string_agg(id || name || permissions::text, ',' ORDER BY id) FROM roles), "
        "(SELECT string_agg(user_id || '/' || role_id, ',' ORDER BY user_id, role_id) "
        "FROM user_roles), "
        "(SELECT string_agg(concat_ws('/', user_id, camera_id, live, archive, export, ptz, "
        "configure), ',' ORDER BY user_id, camera_id) FROM user_cameras), "
        "(SELECT string_agg(id || username || enabled || all_cameras, ',' ORDER BY id) "
        "FROM users))");
  }

  testing::StoreDatabase db;
  Accounts acc{db};
  std::string adminRole, delegateRole, viewerRole, exporterRole;
  std::string adminID, delegateID, narrowID, targetID, exporterID;
  std::string cam1, cam2;
  std::unique_ptr<Harness> server;
};

std::string cameras(bool all, const std::string& list) {
  return std::string("{\"all_cameras\":") + (all ? "true" : "false") + ",\"cameras\":[" + list +
         "]}";
}

TEST_F(Users, DelegatedAdministratorGrantsOnlyWhatItHolds) {
  struct Case {
    const char* name;
    std::string* caller;
    std::string method, path, body;
    int status;
    std::string error;  // empty for success
  };
  const std::string live1 = "{\"camera_id\":\"" + cam1 + "\",\"live\":true}";
  const std::string export1 = "{\"camera_id\":\"" + cam1 + "\",\"export\":true}";
  const std::string configure1 = "{\"camera_id\":\"" + cam1 + "\",\"configure\":true}";
  const std::string live2 = "{\"camera_id\":\"" + cam2 + "\",\"live\":true}";
  const std::string t = "/api/v1/users/" + targetID;
  const Case cases[] = {
      {"live on a camera", &delegateID, "PUT", t + "/cameras", cameras(false, live1), 200, ""},
      {"export on a camera", &delegateID, "PUT", t + "/cameras", cameras(false, export1), 403,
       "нельзя расширить камерный доступ сверх собственных прав"},
      {"configure on a camera", &delegateID, "PUT", t + "/cameras", cameras(false, configure1),
       403, "нельзя выдать настройку камеры сверх собственных прав"},
      {"a role with system.admin", &delegateID, "POST", "/api/v1/roles",
       R"({"name":"x","permissions":{"system.admin":true,"live.view":true}})", 403,
       "нельзя выдать отсутствующее право: system.admin"},
      {"the administrators' role to somebody", &delegateID, "PUT", t + "/roles",
       "{\"roles\":[\"" + adminRole + "\"]}", 403,
       "нельзя выдать отсутствующее право: system.admin"},
      {"a user holding archive.export", &delegateID, "PUT",
       "/api/v1/users/" + exporterID + "/roles", "{\"roles\":[\"" + viewerRole + "\"]}", 403,
       "нельзя выдать отсутствующее право: archive.export"},
      {"an administrator's password", &delegateID, "PUT",
       "/api/v1/users/" + adminID + "/password", R"({"new":"long enough 1"})", 403,
       "нельзя выдать отсутствующее право: system.admin"},
      {"all cameras without them", &narrowID, "PUT", t + "/cameras", cameras(true, ""), 403,
       "нет доступа ко всем камерам"},
      {"a camera it lacks", &narrowID, "PUT", t + "/cameras", cameras(false, live2), 403,
       "нельзя расширить камерный доступ сверх собственных прав"},
      {"a user with all cameras", &narrowID, "PUT", "/api/v1/users/" + delegateID + "/cameras",
       cameras(false, ""), 403, "пользователь имеет более широкий доступ к камерам"},
      {"its own access", &delegateID, "PUT", "/api/v1/users/" + delegateID + "/access",
       "{\"roles\":[\"" + delegateRole + "\"],\"all_cameras\":true}", 403,
       "изменение собственного доступа требует администратора"},
      {"a role it holds", &delegateID, "DELETE", "/api/v1/roles/" + delegateRole, "", 403,
       "изменение собственного доступа требует администратора"},
      {"its own password", &delegateID, "PUT", "/api/v1/users/" + delegateID + "/password",
       R"({"new":"long enough 1"})", 403, "изменение собственного доступа требует администратора"},
      {"a role that does not exist", &adminID, "PUT", t + "/access",
       R"({"roles":["00000000-0000-0000-0000-000000000001"]})", 404, "роль недоступна"},
      {"an unknown key set false", &adminID, "POST", "/api/v1/roles",
       R"({"name":"x","permissions":{"live.veiw":false}})", 400, "неизвестное право: live.veiw"},
      {"a camera twice", &adminID, "PUT", t + "/cameras", cameras(false, live1 + "," + live1),
       400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rightsDump();
    Reply r = as(*c.caller, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) continue;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
    EXPECT_EQ(rightsDump(), before);
  }
  // Narrowing needs nothing on the camera beyond managing the user: narrow,
  // who has only live on the first camera, clears what the delegate gave.
  Reply narrowing = as(narrowID, "PUT", t + "/cameras", cameras(false, ""));
  EXPECT_EQ(narrowing.status, 200) << narrowing.body;
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM user_cameras WHERE user_id = $1", {targetID}),
            "0");
  // Each success left its entry; refusals of the checks none.
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log WHERE action = 'user.cameras'"), "2");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log WHERE action LIKE 'role.%' OR "
                            "action IN ('user.roles', 'user.access', 'user.password.reset')"),
            "0");
}

TEST_F(Users, TheLastAdministratorStaysAndAHeldRoleStays) {
  const std::string a = "/api/v1/users/" + adminID;
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"delete", "DELETE", a, ""},
      {"take the role", "PUT", a + "/roles", R"({"roles":[]})"},
      {"take the role with the access", "PUT", a + "/access", R"({"roles":[],"all_cameras":false})"},
      {"take system.admin from the role", "PUT", "/api/v1/roles/" + adminRole,
       R"({"name":"admins","permissions":{"system.admin":false,"live.view":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rightsDump();
    Reply r = as(adminID, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), "нельзя убрать последнего действующего администратора");
    EXPECT_EQ(rightsDump(), before);
  }
  const std::string before = rightsDump();
  Reply held = as(adminID, "DELETE", "/api/v1/roles/" + delegateRole);
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.Error(), "роль назначена пользователям: 2");
  EXPECT_EQ(rightsDump(), before);

  // A second administrator makes the first one removable.
  Reply second = as(adminID, "PUT", "/api/v1/users/" + targetID + "/roles",
                    "{\"roles\":[\"" + adminRole + "\"]}");
  ASSERT_EQ(second.status, 200) << second.body;
  Reply gone = as(targetID, "DELETE", a);
  EXPECT_EQ(gone.status, 200) << gone.body;
  Reply list = as(targetID, "GET", "/api/v1/audit");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> actions;
  const auto listed = list.JSON();
  for (const auto& e : listed["entries"]) actions.push_back(e["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"user.delete", "user.roles"})) << list.body;
}

TEST_F(Users, ResetEndsSessionsLiftsTheLockoutAndCountsLetters) {
  const std::string session = acc.Session(targetID);
  db.SQL().Exec("UPDATE users SET failed_logins = 10, locked_until = now() + interval '15 min' "
                "WHERE id = $1",
                {targetID});
  const std::string p = "/api/v1/users/" + targetID + "/password";
  Reply four = as(adminID, "PUT", p, R"({"new":"абвг"})");
  EXPECT_EQ(four.status, 400);
  EXPECT_EQ(four.Error(), "пароль короче восьми знаков");
  EXPECT_EQ(Do(server->Port(), "GET", "/api/v1/auth/me", Cookie(session)).status, 200);
  Reply eight = as(adminID, "PUT", p, R"({"new":"абвгдежз"})");
  ASSERT_EQ(eight.status, 200) << eight.body;
  EXPECT_EQ(Do(server->Port(), "GET", "/api/v1/auth/me", Cookie(session)).status, 401);
  Reply login = Do(server->Port(), "POST", "/api/v1/auth/login", {}, LoginBody("target", "абвгдежз"));
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(*db.SQL().Value("SELECT object_id FROM audit_log WHERE action = 'user.password.reset'"),
            "target");

  struct Create {
    std::string body;
    int status;
  } creates[] = {
      {R"({"username":"four","password":"абвг"})", 400},
      {R"({"username":"","password":"long enough 1"})", 400},
      {R"({"username":"eight","password":"абвгдежз"})", 201},
      {R"({"username":"EIGHT","password":"абвгдежз"})", 400},
  };
  for (const Create& c : creates) {
    Reply r = as(adminID, "POST", "/api/v1/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400 && c.body.find("EIGHT") == std::string::npos) {
      EXPECT_EQ(r.Error(), "пароль — не короче восьми знаков");
    }
  }
  Reply signIn = Do(server->Port(), "POST", "/api/v1/auth/login", {}, LoginBody("eight", "абвгдежз"));
  EXPECT_EQ(signIn.status, 200);
}

// Another server process holding the rights-edit lock, played by a
// database session of the test's own.
class RightsLock : public Users {
 protected:
  void hold() {
    holder.emplace(db.DSN());
    holder->Exec("SELECT pg_advisory_lock(726498211)");
    holderPID = *holder->Value("SELECT pg_backend_pid()::text");
  }
  int waiting() {
    return std::stoi(*db.SQL().Value(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 726498211 AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
        "NOT granted"));
  }
  std::string access() {
    return "{\"roles\":[\"" + viewerRole + "\"],\"all_cameras\":false}";
  }
  std::optional<testing::SyncConn> holder;
  std::string holderPID;
};

TEST_F(RightsLock, AWaitingEditEndsAfterItsBudgetAndASecondIsRefusedAtOnce) {
  hold();
  const std::string token = acc.Session(adminID);
  const std::string path = "/api/v1/users/" + targetID + "/access";
  auto first = std::async(std::launch::async, [&] {
    return Do(server->Port(), "PUT", path, Cookie(token), access());
  });
  ASSERT_TRUE(testing::Eventually([&] { return waiting() == 1; }, 10s));
  const auto before = std::chrono::steady_clock::now();
  Reply second = Do(server->Port(), "PUT", path, Cookie(token), access());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Error(), "другое изменение прав выполняется; повторите запрос");
  Reply r = first.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "изменение прав временно недоступно");
  // Nothing of the server's is left behind: only the holder has the lock.
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                            "objid = 726498211 AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND pid <> $1",
                            {holderPID}),
            "0");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM user_roles WHERE user_id = $1 AND role_id = $2",
                            {targetID, viewerRole}),
            "1");
  holder.reset();
  // Free again, the same edit goes through.
  Reply after = Do(server->Port(), "PUT", path, Cookie(token),
                   "{\"roles\":[\"" + exporterRole + "\"],\"all_cameras\":false}");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(RightsLock, ASessionClosedDuringTheWaitIsRefused) {
  hold();
  const std::string token = acc.Session(adminID);
  const std::string path = "/api/v1/users/" + targetID + "/access";
  auto edit = std::async(std::launch::async, [&] {
    return Do(server->Port(), "PUT", path, Cookie(token),
              "{\"roles\":[\"" + exporterRole + "\"],\"all_cameras\":false}");
  });
  ASSERT_TRUE(testing::Eventually([&] { return waiting() == 1; }, 10s));
  db.SQL().Exec("DELETE FROM sessions WHERE user_id = $1", {adminID});
  holder->Exec("SELECT pg_advisory_unlock(726498211)");
  Reply r = edit.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Error(), "сеанс недоступен");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM user_roles WHERE user_id = $1 AND role_id = $2",
                            {targetID, exporterRole}),
            "0");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                            "objid = 726498211 AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND granted AND pid <> $1",
                            {holderPID}),
            "0");
}

TEST_F(Users, CameraRightsAndListsReadBack) {
  Reply none = as(adminID, "GET", "/api/v1/users/" + targetID + "/cameras");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"all_cameras\":false,\"cameras\":null}\n");
  Reply unknown = as(adminID, "GET", "/api/v1/users/00000000-0000-0000-0000-000000000009/cameras");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "пользователь не найден");
  Reply narrow = as(delegateID, "GET", "/api/v1/users/" + narrowID + "/cameras");
  ASSERT_EQ(narrow.status, 200);
  EXPECT_EQ(narrow.JSON()["cameras"][0]["camera_id"], cam1);
  EXPECT_EQ(narrow.JSON()["cameras"][0]["live"], true);
  Reply list = as(delegateID, "GET", "/api/v1/users");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["users"].size(), 5u);
  EXPECT_EQ(list.JSON()["roles"].size(), 4u);
  Reply perms = as(delegateID, "GET", "/api/v1/permissions");
  ASSERT_EQ(perms.status, 200);
  EXPECT_EQ(perms.JSON()["permissions"].size(), 4u);
}

}  // namespace
}  // namespace korvanta::api
