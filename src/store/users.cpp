#include "store/users.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "auth/async.h"
#include "auth/permission.h"
#include "base/format.h"
#include "base/json.h"

namespace korvanta::store {

namespace {

using json = nlohmann::ordered_json;

struct BuiltinRole {
  const char* name;
  std::vector<std::string_view> permissions;
};

const std::vector<BuiltinRole>& builtinRoles() {
  using namespace auth;
  static const std::vector<BuiltinRole> roles = {
      {"Администратор", {kSystemAdmin}},
      {"Инженер",
       {kLiveView, kArchiveView, kCameraManage, kCameraPTZ, kConfigEdit, kEventsAck, kLiveLayout,
        kArchiveProtect}},
      {"Старший оператор",
       {kLiveView, kArchiveView, kArchiveExport, kCameraPTZ, kEventsAck, kLiveLayout,
        kArchiveProtect}},
      {"Оператор", {kLiveView, kArchiveView, kEventsAck}},
      {"Наблюдатель", {kLiveView}},
  };
  return roles;
}

// The members of a stored permissions object; anything that is not an
// object decodes to nothing, and non-boolean members are skipped.
std::map<std::string, bool, std::less<>> decodePermissions(std::string_view text) {
  std::map<std::string, bool, std::less<>> out;
  try {
    json j = base::json_decode(text);
    if (!j.is_object()) return out;
    for (const auto& [k, v] : j.items()) {
      if (v.is_boolean()) out[k] = v.get<bool>();
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// The test of the invariant: an enabled user holding a role whose stored
// permissions have system.admin equal to JSON true.
awaitable<bool> adminExists(base::Context ctx, DBTX& tx) {
  bool exists = false;
  (co_await tx.QueryRow(ctx,
                        "SELECT EXISTS (SELECT 1 FROM users u "
                        "JOIN user_roles ur ON ur.user_id = u.id "
                        "JOIN roles r ON r.id = ur.role_id "
                        "WHERE u.enabled AND r.permissions -> 'system.admin' = 'true'::jsonb)"))
      .Scan(exists);
  co_return exists;
}

}  // namespace

void to_json(json& j, const Role& r) {
  j = json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["builtin"] = r.Builtin;
  j["permissions"] = json::object();
  for (const auto& [k, v] : r.Permissions) j["permissions"][k] = v;
}

void to_json(json& j, const UserRow& u) {
  j = json::object();
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["full_name"] = u.FullName;
  j["enabled"] = u.Enabled;
  j["roles"] = u.Roles;
  if (u.LastLoginAt) j["last_login_at"] = base::FormatRFC3339Nano(*u.LastLoginAt);
}

void to_json(json& j, const CameraRight& r) {
  j = json::object();
  j["configure"] = r.Configure;
  j["camera_id"] = r.CameraID;
  j["live"] = r.Live;
  j["archive"] = r.Archive;
  j["export"] = r.Export;
  j["ptz"] = r.PTZ;
}

awaitable<void> EnsureRoles(base::Context ctx, DB& db) {
  for (const auto& role : builtinRoles()) {
    json perms = json::object();
    for (auto p : role.permissions) perms[std::string(p)] = true;
    co_await db.Exec(ctx,
                     "INSERT INTO roles (name, builtin, permissions) VALUES ($1, true, $2::jsonb) "
                     "ON CONFLICT (name) DO NOTHING",
                     std::string(role.name), base::json_encode(perms));
  }
}

awaitable<EnsuredAdmin> EnsureAdmin(base::Context ctx, DB& db, std::string username,
                                    std::string password) {
  std::int64_t users = 0;
  (co_await db.QueryRow(ctx, "SELECT count(*) FROM users")).Scan(users);
  if (users > 0) co_return EnsuredAdmin{};
  std::string hash = co_await auth::HashPasswordAsync(std::move(password));
  std::string id;
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    (co_await tx.QueryRow(ctx,
                          "INSERT INTO users (username, password_hash, full_name) "
                          "VALUES ($1, $2, $3) RETURNING id::text",
                          username, hash, std::string(kAdminRoleName)))
        .Scan(id);
    co_await tx.Exec(ctx,
                     "INSERT INTO user_roles (user_id, role_id) "
                     "SELECT $1, id FROM roles WHERE name = $2",
                     id, std::string(kAdminRoleName));
  });
  co_return EnsuredAdmin{id, true};
}

awaitable<std::vector<UserRow>> ListUsers(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(
      ctx,
      "SELECT u.id::text, u.username, u.full_name, u.enabled, u.last_login_at, "
      "COALESCE(array_agg(r.name) FILTER (WHERE r.name IS NOT NULL), '{}') "
      "FROM users u LEFT JOIN user_roles ur ON ur.user_id = u.id "
      "LEFT JOIN roles r ON r.id = ur.role_id "
      "GROUP BY u.id ORDER BY u.username");
  std::vector<UserRow> out;
  out.reserve(rows.Size());
  while (rows.Next()) {
    UserRow u;
    rows.Scan(u.ID, u.Username, u.FullName, u.Enabled, u.LastLoginAt, u.Roles);
    out.push_back(std::move(u));
  }
  co_return out;
}

awaitable<std::vector<Role>> ListRoles(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(
      ctx, "SELECT id::text, name, builtin, permissions::text FROM roles ORDER BY name");
  std::vector<Role> out;
  out.reserve(rows.Size());
  while (rows.Next()) {
    Role r;
    std::string perms;
    rows.Scan(r.ID, r.Name, r.Builtin, perms);
    r.Permissions = decodePermissions(perms);
    out.push_back(std::move(r));
  }
  co_return out;
}

awaitable<std::string> CreateUser(base::Context ctx, DB& db, std::string username,
                                  std::string fullName, std::string password,
                                  std::string roleID) {
  std::string hash = co_await auth::HashPasswordAsync(std::move(password));
  std::string id;
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    (co_await tx.QueryRow(ctx,
                          "INSERT INTO users (username, password_hash, full_name) "
                          "VALUES ($1, $2, $3) RETURNING id::text",
                          username, hash, fullName))
        .Scan(id);
    if (!roleID.empty()) {
      co_await tx.Exec(ctx, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", id,
                       roleID);
    }
  });
  co_return id;
}

awaitable<void> withAdminInvariant(base::Context ctx, DB& db,
                                   std::function<awaitable<void>(Tx&)> change) {
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    co_await tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", kAdminInvariantLock);
    bool before = co_await adminExists(ctx, tx);
    co_await change(tx);
    bool after = co_await adminExists(ctx, tx);
    if (before && !after) throw base::Error(ErrLastAdmin);
  });
}

// The changes below are named locals handed over by move: g++ 12 destroys
// a temporary closure argument of an awaited coroutine call twice.

awaitable<void> DeleteUser(base::Context ctx, DB& db, std::string userID) {
  std::function<awaitable<void>(Tx&)> change = [&](Tx& tx) -> awaitable<void> {
    CommandTag tag = co_await tx.Exec(ctx, "DELETE FROM users WHERE id = $1", userID);
    if (tag.RowsAffected() == 0) throw base::Error(ErrNoRows);
  };
  co_await withAdminInvariant(ctx, db, std::move(change));
}

awaitable<std::string> SaveRole(base::Context ctx, DB& db, std::string roleID, std::string name,
                                std::map<std::string, bool, std::less<>> permissions) {
  json perms = json::object();
  for (const auto& [k, v] : permissions) perms[k] = v;
  std::string encoded = base::json_encode(perms);
  std::string id = roleID;
  std::function<awaitable<void>(Tx&)> change = [&](Tx& tx) -> awaitable<void> {
    if (!roleID.empty()) {
      CommandTag tag = co_await tx.Exec(
          ctx, "UPDATE roles SET name = $2, permissions = $3::jsonb WHERE id = $1", roleID, name,
          encoded);
      if (tag.RowsAffected() == 0) throw base::Error(ErrNoRows);
      co_return;
    }
    (co_await tx.QueryRow(ctx,
                          "INSERT INTO roles (name, permissions) VALUES ($1, $2::jsonb) "
                          "RETURNING id::text",
                          name, encoded))
        .Scan(id);
  };
  co_await withAdminInvariant(ctx, db, std::move(change));
  co_return id;
}

awaitable<void> DeleteRole(base::Context ctx, DB& db, std::string roleID) {
  std::function<awaitable<void>(Tx&)> change = [&](Tx& tx) -> awaitable<void> {
    bool builtin = false;
    bool readable = true;
    try {
      (co_await tx.QueryRow(ctx, "SELECT builtin FROM roles WHERE id = $1", roleID)).Scan(builtin);
    } catch (const std::exception&) {
      readable = false;
    }
    if (!readable) throw base::Error(ErrRoleNotFound);
    if (builtin) throw base::Error(ErrBuiltinRole);
    std::int64_t held = 0;
    (co_await tx.QueryRow(ctx, "SELECT count(*) FROM user_roles WHERE role_id = $1", roleID))
        .Scan(held);
    if (held > 0) {
      throw base::Error(ErrRoleAssigned, base::sprintf("роль назначена пользователям: %d", held));
    }
    co_await tx.Exec(ctx, "DELETE FROM roles WHERE id = $1", roleID);
  };
  co_await withAdminInvariant(ctx, db, std::move(change));
}

awaitable<void> setUserRoles(base::Context ctx, DBTX& tx, std::string userID,
                             std::vector<std::string> roleIDs) {
  co_await tx.Exec(ctx, "DELETE FROM user_roles WHERE user_id = $1", userID);
  for (const auto& role : roleIDs) {
    co_await tx.Exec(ctx, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", userID,
                     role);
  }
}

awaitable<void> setCameraRights(base::Context ctx, DBTX& tx, std::string userID, bool allCameras,
                                std::vector<CameraRight> rights) {
  co_await tx.Exec(ctx, "UPDATE users SET all_cameras = $2 WHERE id = $1", userID, allCameras);
  co_await tx.Exec(ctx, "DELETE FROM user_cameras WHERE user_id = $1", userID);
  for (const auto& r : rights) {
    co_await tx.Exec(ctx,
                     "INSERT INTO user_cameras "
                     "(user_id, camera_id, live, archive, export, ptz, configure) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                     userID, r.CameraID, r.Live, r.Archive, r.Export, r.PTZ, r.Configure);
  }
}

awaitable<void> SetUserRoles(base::Context ctx, DB& db, std::string userID,
                             std::vector<std::string> roleIDs) {
  std::function<awaitable<void>(Tx&)> change = [&](Tx& tx) -> awaitable<void> {
    co_await setUserRoles(ctx, tx, userID, roleIDs);
  };
  co_await withAdminInvariant(ctx, db, std::move(change));
}

awaitable<void> SetUserAccess(base::Context ctx, DB& db, std::string userID,
                              std::vector<std::string> roleIDs, bool allCameras,
                              std::vector<CameraRight> rights) {
  std::function<awaitable<void>(Tx&)> change = [&](Tx& tx) -> awaitable<void> {
    co_await setUserRoles(ctx, tx, userID, roleIDs);
    co_await setCameraRights(ctx, tx, userID, allCameras, rights);
  };
  co_await withAdminInvariant(ctx, db, std::move(change));
}

awaitable<void> SetCameraRights(base::Context ctx, DB& db, std::string userID, bool allCameras,
                                std::vector<CameraRight> rights) {
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    co_await setCameraRights(ctx, tx, userID, allCameras, rights);
  });
}

awaitable<CameraRightsList> ListCameraRights(base::Context ctx, DBTX& db, std::string userID) {
  CameraRightsList out;
  (co_await db.QueryRow(ctx, "SELECT all_cameras FROM users WHERE id = $1", userID))
      .Scan(out.AllCameras);
  Rows rows = co_await db.Query(
      ctx,
      "SELECT configure, camera_id::text, live, archive, export, ptz "
      "FROM user_cameras WHERE user_id = $1",
      userID);
  while (rows.Next()) {
    CameraRight r;
    rows.Scan(r.Configure, r.CameraID, r.Live, r.Archive, r.Export, r.PTZ);
    out.Rights.push_back(std::move(r));
  }
  co_return out;
}

awaitable<void> LoadCameraAccess(base::Context ctx, DBTX& db, auth::User* u) {
  if (u == nullptr) co_return;
  (co_await db.QueryRow(ctx, "SELECT all_cameras FROM users WHERE id = $1", u->ID))
      .Scan(u->AllCameras);
  if (u->AllCameras) {
    u->Cameras.reset();
    co_return;
  }
  Rows rows = co_await db.Query(
      ctx,
      "SELECT camera_id::text, live, archive, export, ptz, configure "
      "FROM user_cameras WHERE user_id = $1",
      u->ID);
  auto& cams = u->Cameras.emplace();
  while (rows.Next()) {
    std::string id;
    auth::CameraRights r;
    rows.Scan(id, r.Live, r.Archive, r.Export, r.PTZ, r.Configure);
    cams[id] = r;
  }
}

awaitable<void> loadPermissions(base::Context ctx, DBTX& db, auth::User& u) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT r.name, r.permissions::text FROM user_roles ur "
                                "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1",
                                u.ID);
  u.Roles.reset();
  u.Permissions.clear();
  while (rows.Next()) {
    std::string name, perms;
    rows.Scan(name, perms);
    if (!u.Roles) u.Roles.emplace();
    u.Roles->push_back(std::move(name));
    for (const auto& [k, v] : decodePermissions(perms)) {
      if (v) u.Permissions[k] = true;
    }
  }
}

awaitable<auth::User> UserAccess(base::Context ctx, DBTX& db, std::string userID) {
  auth::User u;
  u.ID = std::move(userID);
  co_await loadPermissions(ctx, db, u);
  co_await LoadCameraAccess(ctx, db, &u);
  co_return u;
}

}  // namespace korvanta::store
