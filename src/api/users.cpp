// Users, roles, the audit list and per-camera access, behind the guard that
// serialises rights edits and the checks that keep a delegated
// administrator from handing out more than it holds.
#include <nlohmann/json.hpp>

#include "api/archive.h"
#include "api/request_body.h"
#include "api/server.h"
#include "api/store_call.h"
#include "auth/permission.h"
#include "auth/token.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "store/audit.h"
#include "store/sessions.h"
#include "store/users.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kEditBudget = 20s;
constexpr base::Duration kUnlockBudget = 5s;
constexpr std::int64_t kRightsEditLock = 726498211;
constexpr int kAuditLimit = 300;

using PermSet = std::map<std::string, bool, std::less<>>;

constexpr std::string_view kSelfEdit = "изменение собственного доступа требует администратора";
constexpr std::string_view kWiderCameras = "пользователь имеет более широкий доступ к камерам";

bool isAdmin(const auth::User* u) { return auth::Can(u, auth::kSystemAdmin); }

// Only a user's id names a user: any other text is answered as an unknown
// user before it reaches the database.
bool knownUser(Response& w, std::string_view id) {
  if (base::UUID::TryParse(id)) return true;
  writeErrorMsg(w, 404, "пользователь не найден");
  return false;
}

// The camera flags and the keys they stand for, "configure" aside.
struct FlagKey {
  bool store::CameraRight::*flag;
  std::string_view key;
};
constexpr FlagKey kFlagKeys[] = {
    {&store::CameraRight::Live, auth::kLiveView},
    {&store::CameraRight::Archive, auth::kArchiveView},
    {&store::CameraRight::Export, auth::kArchiveExport},
    {&store::CameraRight::PTZ, auth::kCameraPTZ},
};

bool mayConfigure(const auth::User* u, std::string_view camera) {
  return auth::CanCamera(u, auth::kConfigEdit, camera) ||
         auth::CanCamera(u, auth::kCameraManage, camera);
}

store::CameraRight cameraRightFrom(const nlohmann::ordered_json& e) {
  if (!e.is_object()) {
    throw base::errorf("json: cannot unmarshal %s into field cameras of type object",
                       e.is_number() ? std::string("number") : std::string(e.type_name()));
  }
  store::CameraRight c;
  c.Configure = body::Bool(e, "configure");
  c.CameraID = body::Text(e, "camera_id");
  c.Live = body::Bool(e, "live");
  c.Archive = body::Bool(e, "archive");
  c.Export = body::Bool(e, "export");
  c.PTZ = body::Bool(e, "ptz");
  return c;
}

std::vector<store::CameraRight> cameraRightsFrom(const nlohmann::ordered_json& j) {
  std::vector<store::CameraRight> out;
  if (auto arr = body::Array(j, "cameras")) {
    for (const auto& e : *arr) out.push_back(cameraRightFrom(e));
  }
  return out;
}

// Takes the one slot of rights edits without waiting; frees it when it goes.
class EditSlot {
 public:
  explicit EditSlot(std::atomic<bool>& slot) : slot_(slot) {
    bool expected = false;
    held_ = slot_.compare_exchange_strong(expected, true);
  }
  ~EditSlot() {
    if (held_) slot_.store(false);
  }
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& slot_;
  bool held_ = false;
};

}  // namespace

// --- the guard ---

api::Handler Server::manage(api::Handler next) {
  api::Handler guarded = [this, next](Request& r, Response& w) -> awaitable<void> {
    ScopedContext edit{timeout(r, kEditBudget)};
    WriteDeadlineRelease release = archiveWriteDeadline(w, edit.ctx);
    EditSlot slot(accessEdits_);
    if (!slot.Held()) {
      writeErrorMsg(w, 409, "другое изменение прав выполняется; повторите запрос");
      co_return;
    }
    store::Conn conn;
    std::string failure;
    try {
      conn = co_await deps_.pool->Acquire(edit.ctx);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      writeErrorMsg(w, 503, failure);
      co_return;
    }
    bool locked = false;
    try {
      co_await conn.Exec(edit.ctx, "SELECT pg_advisory_lock(726498211)");
      locked = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!locked) {
      // The budget that ran out bound the reply's writes too; the refusal
      // itself must still reach the client.
      w.SetWriteDeadline(std::nullopt);
      // Whether the lock was granted as the wait ended is unknown: closing
      // the session drops it in any case.
      conn.Discard();
      base::log::Warn("блокировка изменения прав не получена", {{"err", failure}});
      writeErrorMsg(w, 503, "изменение прав временно недоступно");
      co_return;
    }
    std::exception_ptr handlerErr;
    std::optional<auth::User> caller;
    const std::string token = tokenFrom(r);
    if (!token.empty()) {
      try {
        caller.emplace(co_await store::SessionUser(edit.ctx, *deps_.pool, auth::TokenHash(token)));
      } catch (...) {
        caller.reset();
      }
    }
    if (!caller) {
      writeErrorMsg(w, 401, "сеанс недоступен");
    } else {
      base::Context outerCtx = r.Ctx;
      std::shared_ptr<const auth::User> outerUser = r.User;
      r.Ctx = edit.ctx;
      r.User = std::make_shared<const auth::User>(std::move(*caller));
      try {
        co_await next(r, w);
      } catch (...) {
        handlerErr = std::current_exception();
      }
      r.Ctx = outerCtx;
      r.User = outerUser;
    }
    // Not under the request: a client that went away must not leave the
    // lock held on a pooled connection.
    base::Context unlockCtx = base::Context::Background().WithTimeout(kUnlockBudget);
    bool unlocked = false;
    try {
      store::Rows rows = co_await conn.Query(unlockCtx, "SELECT pg_advisory_unlock($1)",
                                             kRightsEditLock);
      bool ok = false;
      if (rows.Next()) rows.Scan(ok);
      unlocked = ok;
    } catch (const std::exception& e) {
      base::log::Warn("блокировка изменения прав не снята", {{"err", e}});
    }
    unlockCtx.Cancel();
    if (unlocked) {
      conn.Release();
    } else {
      conn.Discard();
    }
    if (!w.HeaderSent()) w.SetWriteDeadline(std::nullopt);
    if (handlerErr) std::rethrow_exception(handlerErr);
  };
  // The caller is signed in and holds the key before the slot, a
  // connection or the lock is taken: an anonymous flood must not crowd out
  // an administrator's edit. The same check runs again on the re-read
  // caller inside.
  return require(auth::kUsersManage, std::move(guarded));
}

// --- the checks ---

bool Server::allowGrant(Response& w, const Request& r, const PermSet& perms) {
  const auth::User* u = userFrom(r);
  for (const auto& [key, on] : perms) {
    if (on && !auth::Can(u, key)) {
      writeErrorMsg(w, 403, "нельзя выдать отсутствующее право: " + key);
      return false;
    }
  }
  return true;
}

awaitable<bool> Server::allowManageRoles(Response& w, const Request& r,
                                         const std::vector<std::string>& roles) {
  for (const std::string& id : roles) {
    std::string text;
    bool found = false;
    try {
      store::Row row = co_await deps_.pool->QueryRow(
          r.Ctx, "SELECT permissions::text FROM roles WHERE id = $1", id);
      row.Scan(text);
      found = true;
    } catch (const std::exception&) {
    }
    if (!found) {
      writeErrorMsg(w, 404, "роль недоступна");
      co_return false;
    }
    PermSet perms;
    bool parsed = true;
    try {
      const nlohmann::ordered_json j = base::json_decode(text);
      if (!j.is_object()) throw std::runtime_error("not an object");
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_boolean()) throw std::runtime_error("not a flag");
        perms[it.key()] = it->get<bool>();
      }
    } catch (const std::exception&) {
      parsed = false;
    }
    if (!parsed) {
      writeErrorMsg(w, 500, "некорректная роль");
      co_return false;
    }
    if (!allowGrant(w, r, perms)) co_return false;
  }
  co_return true;
}

awaitable<bool> Server::allowManageUser(Response& w, const Request& r, const std::string& target) {
  const auth::User* u = userFrom(r);
  if (isAdmin(u)) co_return true;
  if (u == nullptr || u->ID == target) {
    writeErrorMsg(w, 403, kSelfEdit);
    co_return false;
  }
  std::optional<auth::User> other;
  try {
    other.emplace(co_await store::UserAccess(r.Ctx, *deps_.pool, target));
  } catch (const std::exception&) {
  }
  if (!other) {
    writeErrorMsg(w, 404, "пользователь недоступен");
    co_return false;
  }
  if (!allowGrant(w, r, other->Permissions)) co_return false;
  if (other->AllCameras && !u->AllCameras) {
    writeErrorMsg(w, 403, kWiderCameras);
    co_return false;
  }
  if (other->Cameras) {
    for (const auto& [camera, rights] : *other->Cameras) {
      if (rights.Configure && !mayConfigure(u, camera)) {
        writeErrorMsg(w, 403, "пользователь имеет более широкие права настройки камер");
        co_return false;
      }
      const std::pair<bool, std::string_view> flags[] = {
          {rights.Live, auth::kLiveView},
          {rights.Archive, auth::kArchiveView},
          {rights.Export, auth::kArchiveExport},
          {rights.PTZ, auth::kCameraPTZ},
      };
      for (const auto& [on, key] : flags) {
        if (on && !auth::CanCamera(u, key, camera)) {
          writeErrorMsg(w, 403, kWiderCameras);
          co_return false;
        }
      }
    }
  }
  co_return true;
}

awaitable<bool> Server::allowEditRole(Response& w, const Request& r, const std::string& role) {
  if (isAdmin(userFrom(r))) co_return true;
  std::vector<std::string> holders;
  std::string failure;
  try {
    store::Rows rows = co_await deps_.pool->Query(
        r.Ctx, "SELECT user_id::text FROM user_roles WHERE role_id = $1", role);
    while (rows.Next()) {
      std::string id;
      rows.Scan(id);
      holders.push_back(std::move(id));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 500, failure);
    co_return false;
  }
  for (const std::string& id : holders) {
    if (!co_await allowManageUser(w, r, id)) co_return false;
  }
  co_return true;
}

bool Server::allowCameraGrants(Response& w, const Request& r, bool allCameras,
                               const std::vector<store::CameraRight>& rights) {
  const auth::User* u = userFrom(r);
  if (allCameras && !(u != nullptr && (u->AllCameras || isAdmin(u)))) {
    writeErrorMsg(w, 403, "нет доступа ко всем камерам");
    return false;
  }
  for (const store::CameraRight& c : rights) {
    if (c.Configure && !mayConfigure(u, c.CameraID)) {
      writeErrorMsg(w, 403, "нельзя выдать настройку камеры сверх собственных прав");
      return false;
    }
    for (const FlagKey& fk : kFlagKeys) {
      if (c.*fk.flag && !auth::CanCamera(u, fk.key, c.CameraID)) {
        writeErrorMsg(w, 403, "нельзя расширить камерный доступ сверх собственных прав");
        return false;
      }
    }
  }
  return true;
}

// --- users and roles ---

awaitable<void> Server::listUsers(Request& r, Response& w) {
  ScopedContext work{timeout(r, 5s)};
  std::vector<store::UserRow> users;
  std::vector<store::Role> roles;
  auto op = [&]() -> awaitable<void> {
    users = co_await store::ListUsers(work.ctx, *deps_.pool);
    roles = co_await store::ListRoles(work.ctx, *deps_.pool);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply500)) co_return;
  nlohmann::ordered_json j;
  j["users"] = users;
  j["roles"] = roles;
  writeJSON(w, 200, j);
}

awaitable<void> Server::createUser(Request& r, Response& w) {
  ScopedContext work{timeout(r, 15s)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string username, fullName, password, roleID;
  if (!decodeOr400(w, [&] {
        username = body::Text(*in, "username");
        fullName = body::Text(*in, "full_name");
        password = body::Text(*in, "password");
        roleID = body::Text(*in, "role_id");
      })) {
    co_return;
  }
  if (username.empty() || codePoints(password) < 8) {
    writeErrorMsg(w, 400, "пароль — не короче восьми знаков");
    co_return;
  }
  if (!roleID.empty()) {
    std::vector<std::string> one{roleID};
    if (!co_await allowManageRoles(w, r, one)) co_return;
  }
  std::string id;
  auto op = [&]() -> awaitable<void> {
    id = co_await store::CreateUser(work.ctx, *deps_.pool, username, fullName, password, roleID);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  co_await audit(r, "user.create", "user", username);
  nlohmann::ordered_json j;
  j["id"] = id;
  writeJSON(w, 201, j);
}

awaitable<void> Server::resetUserPassword(Request& r, Response& w) {
  ScopedContext work{timeout(r, 15s)};
  const std::string id(r.PathValue("id"));
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string password;
  if (!decodeOr400(w, [&] { password = body::Text(*in, "new"); })) co_return;
  if (codePoints(password) < 8) {
    writeErrorMsg(w, 400, "пароль короче восьми знаков");
    co_return;
  }
  if (!co_await allowManageUser(w, r, id)) co_return;
  if (!knownUser(w, id)) co_return;
  auto op = [&]() -> awaitable<void> {
    co_await store::ResetPassword(work.ctx, *deps_.pool, id, password);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  std::string name = id;
  try {
    store::Row row =
        co_await deps_.pool->QueryRow(work.ctx, "SELECT username FROM users WHERE id = $1", id);
    row.Scan(name);
  } catch (const std::exception&) {
    name = id;
  }
  co_await audit(r, "user.password.reset", "user", name);
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::deleteUser(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const std::string id(r.PathValue("id"));
  if (!co_await allowManageUser(w, r, id)) co_return;
  if (!knownUser(w, id)) co_return;
  auto op = [&]() -> awaitable<void> {
    co_await store::DeleteUser(work.ctx, *deps_.pool, id);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  co_await audit(r, "user.delete", "user", id);
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::setUserRoles(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const std::string id(r.PathValue("id"));
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::vector<std::string> roles;
  if (!decodeOr400(w, [&] { roles = body::TextList(*in, "roles"); })) co_return;
  if (!co_await allowManageUser(w, r, id)) co_return;
  if (!knownUser(w, id)) co_return;
  if (!co_await allowManageRoles(w, r, roles)) co_return;
  auto op = [&]() -> awaitable<void> {
    co_await store::SetUserRoles(work.ctx, *deps_.pool, id, roles);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  store::JSONMap details;
  details["ролей"] = static_cast<long long>(roles.size());
  co_await audit(r, "user.roles", "user", id, std::move(details));
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::permissions(Request&, Response& w) {
  nlohmann::ordered_json j;
  j["permissions"] = auth::PermissionTree();
  writeJSON(w, 200, j);
  co_return;
}

awaitable<void> Server::saveRole(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const std::string id(r.PathValue("id"));
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string name;
  PermSet perms;
  if (!decodeOr400(w, [&] {
        name = body::Text(*in, "name");
        perms = body::BoolMap(*in, "permissions");
      })) {
    co_return;
  }
  if (name.empty()) {
    writeErrorMsg(w, 400, "нужно название роли");
    co_return;
  }
  for (const auto& [key, on] : perms) {
    if (!auth::KnownPermission(key)) {
      writeErrorMsg(w, 400, "неизвестное право: " + key);
      co_return;
    }
  }
  if (!allowGrant(w, r, perms)) co_return;
  if (!id.empty()) {
    std::vector<std::string> one{id};
    if (!co_await allowManageRoles(w, r, one)) co_return;
    if (!co_await allowEditRole(w, r, id)) co_return;
  }
  std::string stored;
  auto op = [&]() -> awaitable<void> {
    stored = co_await store::SaveRole(work.ctx, *deps_.pool, id, name, perms);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  store::JSONMap details;
  details["название"] = name;
  co_await audit(r, "role.save", "role", stored, std::move(details));
  nlohmann::ordered_json j;
  j["id"] = stored;
  writeJSON(w, 200, j);
}

awaitable<void> Server::deleteRole(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const std::string id(r.PathValue("id"));
  std::vector<std::string> one{id};
  if (!co_await allowManageRoles(w, r, one)) co_return;
  if (!co_await allowEditRole(w, r, id)) co_return;
  auto op = [&]() -> awaitable<void> {
    co_await store::DeleteRole(work.ctx, *deps_.pool, id);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  co_await audit(r, "role.delete", "role", id);
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::listAudit(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const TimeRange span = parseRange(r);
  std::vector<store::AuditEntry> entries;
  auto op = [&]() -> awaitable<void> {
    entries = co_await store::ListAudit(work.ctx, *deps_.pool, span.From, span.To, kAuditLimit);
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply500)) co_return;
  nlohmann::ordered_json j;
  j["from"] = base::FormatRFC3339NanoIn(span.From, span.FromOffset);
  j["to"] = base::FormatRFC3339NanoIn(span.To, span.ToOffset);
  if (entries.empty()) {
    j["entries"] = nullptr;
  } else {
    j["entries"] = entries;
  }
  writeJSON(w, 200, j);
}

// --- per-camera access ---

awaitable<void> Server::userCameras(Request& r, Response& w) {
  ScopedContext work{timeout(r, 10s)};
  const std::string id(r.PathValue("id"));
  std::optional<store::CameraRightsList> list;
  try {
    list.emplace(co_await store::ListCameraRights(work.ctx, *deps_.pool, id));
  } catch (const std::exception&) {
  }
  if (!list) {
    writeErrorMsg(w, 404, "пользователь не найден");
    co_return;
  }
  nlohmann::ordered_json j;
  j["all_cameras"] = list->AllCameras;
  if (list->Rights.empty()) {
    j["cameras"] = nullptr;
  } else {
    j["cameras"] = list->Rights;
  }
  writeJSON(w, 200, j);
}

awaitable<void> Server::setUserCameras(Request& r, Response& w) {
  ScopedContext work{timeout(r, 15s)};
  const std::string id(r.PathValue("id"));
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  bool all = false;
  std::vector<store::CameraRight> rights;
  if (!decodeOr400(w, [&] {
        all = body::Bool(*in, "all_cameras");
        rights = cameraRightsFrom(*in);
      })) {
    co_return;
  }
  if (!co_await allowManageUser(w, r, id)) co_return;
  if (!knownUser(w, id)) co_return;
  if (!allowCameraGrants(w, r, all, rights)) co_return;
  const auto count = static_cast<long long>(rights.size());
  auto op = [&]() -> awaitable<void> {
    co_await store::SetCameraRights(work.ctx, *deps_.pool, id, all, std::move(rights));
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  store::JSONMap details;
  details["все_камеры"] = all;
  details["камер"] = count;
  co_await audit(r, "user.cameras", "user", id, std::move(details));
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::setUserAccess(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  bool all = false;
  std::vector<store::CameraRight> rights;
  std::vector<std::string> roles;
  if (!decodeOr400(w, [&] {
        all = body::Bool(*in, "all_cameras");
        rights = cameraRightsFrom(*in);
        roles = body::TextList(*in, "roles");
      })) {
    co_return;
  }
  if (!co_await allowManageUser(w, r, id)) co_return;
  if (!knownUser(w, id)) co_return;
  if (!co_await allowManageRoles(w, r, roles)) co_return;
  if (!allowCameraGrants(w, r, all, rights)) co_return;
  ScopedContext work{timeout(r, 15s)};
  const auto count = static_cast<long long>(rights.size());
  auto op = [&]() -> awaitable<void> {
    co_await store::SetUserAccess(work.ctx, *deps_.pool, id, roles, all, std::move(rights));
  };
  if (!co_await storeCall(w, op, OnStoreFailure::Reply400)) co_return;
  store::JSONMap details;
  details["roles"] = config::Value::Array(base::json_encode(nlohmann::ordered_json(roles)));
  details["all_cameras"] = all;
  details["cameras"] = count;
  co_await audit(r, "user.access", "user", id, std::move(details));
  writeJSON(w, 200, okBody());
}

}  // namespace korvanta::api
