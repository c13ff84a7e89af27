#include "store/users.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "store/migrate.h"
#include "support/async.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using testing::SyncConn;
using testing::TestDatabase;

using testing::Failure;

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = base::RunSync(Open(ctx_, tdb_.DSN()));
    base::RunSync(Migrate(ctx_, *db_));
    sql_.emplace(tdb_.DSN());
  }
  void TearDown() override {
    sql_.reset();
    if (db_) db_->Close();
  }

  // A user inserted directly (no derivation), with the named roles.
  std::string user(const std::string& name, std::vector<std::string> roleIDs = {},
                   bool enabled = true) {
    std::string id = *sql_->Value(
        "INSERT INTO users (username, password_hash, enabled) VALUES ($1, 'x', $2) RETURNING id",
        {name, enabled ? "true" : "false"});
    for (const auto& r : roleIDs) {
      sql_->Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id, r});
    }
    return id;
  }
  std::string role(const std::string& name, const std::string& perms) {
    return *sql_->Value("INSERT INTO roles (name, permissions) VALUES ($1, $2) RETURNING id",
                        {name, perms});
  }
  std::string camera(const std::string& name) {
    return *sql_->Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id", {name});
  }
  std::string roleID(const std::string& name) {
    return *sql_->Value("SELECT id FROM roles WHERE name = $1", {name});
  }
  std::string roleNames(const std::string& userID) {
    return sql_->Value(
                   "SELECT coalesce(string_agg(r.name, ',' ORDER BY r.name), '') FROM user_roles "
                   "ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1",
                   {userID})
        .value_or("");
  }

  base::Context ctx_;
  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  std::optional<SyncConn> sql_;
};

TEST_F(Accounts, EnsureRolesInsertsOnlyMissingOnes) {
  role("Оператор", R"({"live.view": false, "camera.ptz": true})");
  base::RunSync(EnsureRoles(ctx_, *db_));
  base::RunSync(EnsureRoles(ctx_, *db_));
  auto rows = sql_->Rows("SELECT name, builtin::text, permissions::text FROM roles ORDER BY name");
  ASSERT_EQ(rows.size(), 5u);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (auto& r : rows) got[*r[0]] = {*r[1], *r[2]};
  // The operator's own role keeps its permissions and its flag.
  EXPECT_EQ(got["Оператор"], std::make_pair(std::string("false"),
                                            std::string(R"({"live.view": false, "camera.ptz": true})")));
  EXPECT_EQ(got["Администратор"].second, R"({"system.admin": true})");
  EXPECT_EQ(got["Наблюдатель"].second, R"({"live.view": true})");
  EXPECT_EQ(got["Старший оператор"].first, "true");
  auto senior = base::json_decode(got["Старший оператор"].second);
  EXPECT_EQ(senior.size(), 7u);
  EXPECT_TRUE(senior.contains("archive.export"));
  auto engineer = base::json_decode(got["Инженер"].second);
  EXPECT_EQ(engineer.size(), 8u);
  EXPECT_FALSE(engineer.contains("archive.export"));
  EXPECT_TRUE(engineer.contains("config.edit"));
}

TEST_F(Accounts, EnsureAdmin) {
  // Without the administrator role: the account comes without a role.
  auto first = base::RunSync(EnsureAdmin(ctx_, *db_, "admin", "первый пароль"));
  EXPECT_TRUE(first.Created);
  EXPECT_EQ(roleNames(first.ID), "");
  auto row = sql_->Rows("SELECT username, full_name, enabled::text, all_cameras::text, "
                        "password_hash FROM users WHERE id = $1",
                        {first.ID});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0][0], "admin");
  EXPECT_EQ(*row[0][1], "Администратор");
  EXPECT_EQ(*row[0][2], "true");
  EXPECT_EQ(*row[0][3], "false");
  EXPECT_TRUE(auth::VerifyPassword("первый пароль", *row[0][4]));

  // Any user present: nothing at all.
  auto again = base::RunSync(EnsureAdmin(ctx_, *db_, "other", "x"));
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.ID, "");
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM users"), "1");

  sql_->Exec("DELETE FROM users");
  base::RunSync(EnsureRoles(ctx_, *db_));
  auto withRole = base::RunSync(EnsureAdmin(ctx_, *db_, "admin", "второй пароль"));
  EXPECT_TRUE(withRole.Created);
  EXPECT_EQ(roleNames(withRole.ID), "Администратор");
}

TEST_F(Accounts, InvariantRefusesRemovingTheLastAdministrator) {
  base::RunSync(EnsureRoles(ctx_, *db_));
  const std::string adminRole = roleID("Администратор");
  const std::string operatorRole = roleID("Оператор");
  const std::string a = user("a", {adminRole});
  // A disabled administrator does not count.
  user("disabled", {adminRole}, false);
  using Map = std::map<std::string, bool, std::less<>>;
  const Map keyFalse{{"system.admin", false}};
  const Map keyRemoved{{"live.view", true}};

  struct Case {
    const char* name;
    std::function<awaitable<void>()> change;
  };
  const Case cases[] = {
      {"delete user", [&] { return DeleteUser(ctx_, *db_, a); }},
      {"roles", [&] { return SetUserRoles(ctx_, *db_, a, {operatorRole}); }},
      {"access", [&] { return SetUserAccess(ctx_, *db_, a, {}, true, {}); }},
      {"role key false",
       [&]() -> awaitable<void> {
         co_await SaveRole(ctx_, *db_, adminRole, "Администратор", keyFalse);
       }},
      {"role key removed",
       [&]() -> awaitable<void> {
         co_await SaveRole(ctx_, *db_, adminRole, "Администратор", keyRemoved);
       }},
  };
  const std::string before = *sql_->Value(
      "SELECT string_agg(u.username || ':' || u.auth_version || ':' || r.permissions::text, ';' "
      "ORDER BY u.username) FROM users u JOIN user_roles ur ON ur.user_id = u.id "
      "JOIN roles r ON r.id = ur.role_id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Failure(c.change());
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, ErrLastAdmin)) << base::message(err);
    EXPECT_EQ(base::message(err), "нельзя убрать последнего действующего администратора");
  }
  EXPECT_EQ(*sql_->Value("SELECT string_agg(u.username || ':' || u.auth_version || ':' || "
                         "r.permissions::text, ';' ORDER BY u.username) FROM users u JOIN "
                         "user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id"),
            before);

  // Another name keeps the role an administrator's.
  EXPECT_EQ(base::RunSync(SaveRole(ctx_, *db_, adminRole, "Главный", Map{{"system.admin", true}})),
            adminRole);

  // With a second enabled administrator the same change passes.
  const std::string b = user("b", {adminRole});
  base::RunSync(DeleteUser(ctx_, *db_, a));
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM users WHERE id = $1", {a}), "0");

  // From no administrator at all, every guarded change is allowed.
  sql_->Exec("DELETE FROM users WHERE id = $1", {b});
  const std::string c = user("c");
  base::RunSync(SetUserRoles(ctx_, *db_, c, {operatorRole}));
  base::RunSync(SetUserRoles(ctx_, *db_, c, {adminRole}));
  EXPECT_EQ(roleNames(c), "Главный");
}

TEST_F(Accounts, ConcurrentRemovalsOfTheLastTwoAdministrators) {
  base::RunSync(EnsureRoles(ctx_, *db_));
  const std::string adminRole = roleID("Администратор");
  const std::string ids[2] = {user("a", {adminRole}), user("b", {adminRole})};
  std::exception_ptr errs[2];
  {
    // Each removal holds the invariant's lock while the other waits, so
    // give them separate pools on separate threads.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        auto db = base::RunSync(Open(ctx_, tdb_.DSN()));
        errs[i] = Failure(DeleteUser(ctx_, *db, ids[i]));
        db->Close();
      });
    }
    for (auto& t : threads) t.join();
  }
  int refused = 0;
  for (const auto& e : errs) {
    if (e) {
      EXPECT_TRUE(base::is(e, ErrLastAdmin)) << base::message(e);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM users"), "1");
}

TEST_F(Accounts, DeleteRoleRefusals) {
  base::RunSync(EnsureRoles(ctx_, *db_));
  const std::string held = role("held", R"({"live.view": true})");
  for (auto n : {"u1", "u2", "u3"}) user(n, {held});
  const std::string free = role("free", "{}");

  struct Case {
    const char* name;
    std::string id;
    const base::Sentinel* want;
    const char* text;
  };
  const Case cases[] = {
      {"built in", roleID("Наблюдатель"), &ErrBuiltinRole, "встроенную роль удалить нельзя"},
      {"held by three", held, &ErrRoleAssigned, "роль назначена пользователям: 3"},
      {"missing", "5b4c2a5e-0d7e-4c2b-9a43-1b2c3d4e5f60", &ErrRoleNotFound, "роль не найдена"},
      {"not a uuid", "nope", &ErrRoleNotFound, "роль не найдена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Failure(DeleteRole(ctx_, *db_, c.id));
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, *c.want));
    EXPECT_EQ(base::message(err), c.text);
  }
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM roles"), "7");
  base::RunSync(DeleteRole(ctx_, *db_, free));
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM roles"), "6");
}

TEST_F(Accounts, UnknownIdsAndDuplicates) {
  const std::string missing = "5b4c2a5e-0d7e-4c2b-9a43-1b2c3d4e5f60";
  using Map = std::map<std::string, bool, std::less<>>;
  for (auto err : {Failure(SaveRole(ctx_, *db_, missing, "r", Map{})),
                   Failure(DeleteUser(ctx_, *db_, missing)),
                   Failure(UserAccess(ctx_, *db_, missing)),
                   Failure(ListCameraRights(ctx_, *db_, missing))}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, ErrNoRows)) << base::message(err);
  }

  std::string id = base::RunSync(SaveRole(ctx_, *db_, "", "новая", Map{{"live.view", true}}));
  EXPECT_EQ(*sql_->Value("SELECT builtin::text FROM roles WHERE id = $1", {id}), "false");
  auto dup = Failure(SaveRole(ctx_, *db_, "", "новая", Map{}));
  ASSERT_TRUE(dup);
  const PgError* pg = AsPgError(dup);
  ASSERT_NE(pg, nullptr) << base::message(dup);
  EXPECT_EQ(pg->Code(), "23505");
}

TEST_F(Accounts, CreateUser) {
  const std::string r = role("r", R"({"live.view": true})");
  std::string id = base::RunSync(CreateUser(ctx_, *db_, "Петров", "Пётр Петров", "пароль-1", r));
  auto row = sql_->Rows(
      "SELECT full_name, enabled::text, all_cameras::text, password_hash FROM users WHERE id = $1",
      {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0][0], "Пётр Петров");
  EXPECT_EQ(*row[0][1], "true");
  EXPECT_EQ(*row[0][2], "false");
  EXPECT_TRUE(auth::VerifyPassword("пароль-1", *row[0][3]));
  EXPECT_EQ(roleNames(id), "r");

  // Another letter case is the same name; an unknown role stores nothing.
  EXPECT_TRUE(Failure(CreateUser(ctx_, *db_, "ПЕТРОВ", "", "x", "")));
  EXPECT_TRUE(Failure(CreateUser(ctx_, *db_, "иванов", "", "x",
                                 "5b4c2a5e-0d7e-4c2b-9a43-1b2c3d4e5f60")));
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM users"), "1");
}

TEST_F(Accounts, CameraRightsStoredWhateverTheFlag) {
  const std::string u = user("u");
  const std::string c1 = camera("c1"), c2 = camera("c2");
  std::vector<CameraRight> rights = {
      {.Configure = false, .CameraID = c1, .Live = true},
      {.Configure = true, .CameraID = c2, .Archive = true, .PTZ = true},
  };
  base::RunSync(SetCameraRights(ctx_, *db_, u, true, rights));
  auto listed = base::RunSync(ListCameraRights(ctx_, *db_, u));
  EXPECT_TRUE(listed.AllCameras);
  std::sort(listed.Rights.begin(), listed.Rights.end(),
            [](const auto& a, const auto& b) { return a.CameraID < b.CameraID; });
  auto want = rights;
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.CameraID < b.CameraID; });
  EXPECT_EQ(listed.Rights, want);

  auth::User access = base::RunSync(UserAccess(ctx_, *db_, u));
  EXPECT_TRUE(access.AllCameras);
  EXPECT_FALSE(access.Cameras.has_value());

  base::RunSync(SetCameraRights(ctx_, *db_, u, false, rights));
  access = base::RunSync(UserAccess(ctx_, *db_, u));
  ASSERT_TRUE(access.Cameras.has_value());
  EXPECT_EQ(access.Cameras->size(), 2u);
  EXPECT_EQ(access.Cameras->at(c2), (auth::CameraRights{.Configure = true, .Archive = true,
                                                        .PTZ = true}));

  // A camera twice rolls the whole change back.
  auto err = Failure(SetCameraRights(ctx_, *db_, u, true, {rights[0], rights[0]}));
  EXPECT_TRUE(err);
  EXPECT_EQ(*sql_->Value("SELECT all_cameras::text FROM users WHERE id = $1", {u}), "false");
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM user_cameras"), "2");
}

TEST_F(Accounts, SetUserRolesRepeatedIdKeepsEarlierAssignments) {
  const std::string r1 = role("r1", "{}"), r2 = role("r2", "{}");
  const std::string u = user("u", {r1});
  EXPECT_TRUE(Failure(SetUserRoles(ctx_, *db_, u, {r2, r2})));
  EXPECT_EQ(roleNames(u), "r1");
  base::RunSync(SetUserAccess(ctx_, *db_, u, {r2}, false, {}));
  EXPECT_EQ(roleNames(u), "r2");
}

TEST_F(Accounts, PermissionsComeOnlyFromTrueMembers) {
  const std::string a = role("a", R"({"live.view": true, "archive.view": false})");
  const std::string b = role("b", R"({"archive.view": true, "events.ack": "yes"})");
  const std::string odd = role("odd", R"(["system.admin"])");
  const std::string u = user("u", {a, b, odd});
  const std::string bare = user("bare");

  auth::User got = base::RunSync(UserAccess(ctx_, *db_, u));
  EXPECT_EQ(got.Permissions, (std::map<std::string, bool, std::less<>>{{"archive.view", true},
                                                                        {"live.view", true}}));
  ASSERT_TRUE(got.Roles.has_value());
  EXPECT_EQ(got.Roles->size(), 3u);
  EXPECT_FALSE(got.Can("system.admin"));

  auth::User none = base::RunSync(UserAccess(ctx_, *db_, bare));
  EXPECT_FALSE(none.Roles.has_value());
  EXPECT_TRUE(none.Permissions.empty());

  auto roles = base::RunSync(ListRoles(ctx_, *db_));
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].Name, "a");
  EXPECT_EQ(roles[0].Permissions.at("archive.view"), false);  // stored values as they are
  EXPECT_TRUE(roles[2].Permissions.empty());                  // not an object

  auto users = base::RunSync(ListUsers(ctx_, *db_));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Username, "bare");
  EXPECT_TRUE(users[0].Roles.empty());
  EXPECT_FALSE(users[0].LastLoginAt.has_value());
  EXPECT_EQ(users[1].Roles.size(), 3u);
}

}  // namespace
}  // namespace korvanta::store
