// Accounts: the built-in roles, the first administrator, users, roles, role
// assignments and per-camera rights, and the administrator invariant.
//
// Who may grant what is the API's business; these functions store what they
// are given. Every write raises the auth_version of each user it touches
// (schema triggers), which ends that user's running stream requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/user.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// A change would leave no enabled administrator.
inline const base::Sentinel ErrLastAdmin{"нельзя убрать последнего действующего администратора"};
inline const base::Sentinel ErrRoleNotFound{"роль не найдена"};
inline const base::Sentinel ErrBuiltinRole{"встроенную роль удалить нельзя"};
// Carries its own text: "роль назначена пользователям: <n>".
inline const base::Sentinel ErrRoleAssigned{"роль назначена пользователям"};

// Key of the transaction-level advisory lock of the administrator invariant.
inline constexpr std::int64_t kAdminInvariantLock = 726498210;

inline constexpr std::string_view kAdminRoleName = "Администратор";

// A roles row. JSON {"id", "name", "builtin", "permissions"}.
struct Role {
  std::string ID;
  std::string Name;
  bool Builtin = false;
  // As stored, false values included; only true grants anything.
  std::map<std::string, bool, std::less<>> Permissions;
};

// A user as listed. JSON {"id", "username", "full_name", "enabled",
// "roles", "last_login_at"}, the last left out when absent.
struct UserRow {
  std::string ID;
  std::string Username;
  std::string FullName;
  bool Enabled = false;
  std::vector<std::string> Roles;  // in no fixed order; empty when none
  std::optional<base::Time> LastLoginAt;
};

// One user_cameras row. JSON {"configure", "camera_id", "live", "archive",
// "export", "ptz"}.
struct CameraRight {
  bool Configure = false;
  std::string CameraID;
  bool Live = false;
  bool Archive = false;
  bool Export = false;
  bool PTZ = false;
  friend bool operator==(const CameraRight&, const CameraRight&) = default;
};

void to_json(nlohmann::ordered_json& j, const Role& r);
void to_json(nlohmann::ordered_json& j, const UserRow& u);
void to_json(nlohmann::ordered_json& j, const CameraRight& r);

// Inserts each missing built-in role; an existing role of the same name is
// left as it is.
awaitable<void> EnsureRoles(base::Context ctx, DB& db);

struct EnsuredAdmin {
  std::string ID;  // empty when nothing was created
  bool Created = false;
};
// Creates the first account (full name "Администратор", with the role of
// that name when it exists) only when there is no user at all.
awaitable<EnsuredAdmin> EnsureAdmin(base::Context ctx, DB& db, std::string username,
                                    std::string password);

// Every user with its role names, ordered by user name.
awaitable<std::vector<UserRow>> ListUsers(base::Context ctx, DBTX& db);
// Every role ordered by name.
awaitable<std::vector<Role>> ListRoles(base::Context ctx, DBTX& db);

// Hashes first; then inserts the user (enabled, not all cameras) and, when
// roleID is not empty, that one assignment. A name that differs from an
// existing one only in letter case, or an unknown role, fails with the
// database's error. Answers the new id.
awaitable<std::string> CreateUser(base::Context ctx, DB& db, std::string username,
                                  std::string fullName, std::string password, std::string roleID);

// Under the invariant. An unknown id fails with ErrNoRows.
awaitable<void> DeleteUser(base::Context ctx, DB& db, std::string userID);
// Under the invariant: updates the role of id (ErrNoRows when none; the
// builtin flag never changes) or, with an empty id, inserts a new one.
// Answers the role's id.
awaitable<std::string> SaveRole(base::Context ctx, DB& db, std::string roleID, std::string name,
                                std::map<std::string, bool, std::less<>> permissions);
// Under the invariant: ErrRoleNotFound, ErrBuiltinRole, ErrRoleAssigned.
awaitable<void> DeleteRole(base::Context ctx, DB& db, std::string roleID);
// Under the invariant: replaces the user's assignments with roleIDs.
awaitable<void> SetUserRoles(base::Context ctx, DB& db, std::string userID,
                             std::vector<std::string> roleIDs);
// Under the invariant: roles, then camera rights, in one transaction.
awaitable<void> SetUserAccess(base::Context ctx, DB& db, std::string userID,
                              std::vector<std::string> roleIDs, bool allCameras,
                              std::vector<CameraRight> rights);
// Camera rights alone, in a transaction of its own (not under the
// invariant: no camera right can take system.admin away). The rows are
// stored whatever the flag and take effect once it is cleared.
awaitable<void> SetCameraRights(base::Context ctx, DB& db, std::string userID, bool allCameras,
                                std::vector<CameraRight> rights);

struct CameraRightsList {
  bool AllCameras = false;
  std::vector<CameraRight> Rights;  // every row, whatever the flag; empty when none
};
// An unknown user fails with ErrNoRows.
awaitable<CameraRightsList> ListCameraRights(base::Context ctx, DBTX& db, std::string userID);

// Fills AllCameras and, when it is false, Cameras of a user whose ID is set
// (ErrNoRows for an unknown user). Does nothing for an absent user.
awaitable<void> LoadCameraAccess(base::Context ctx, DBTX& db, auth::User* u);
// Fills Roles (left absent when the user holds none) and Permissions.
awaitable<void> loadPermissions(base::Context ctx, DBTX& db, auth::User& u);
// A User with ID, Roles, Permissions, AllCameras and Cameras; ErrNoRows for
// an unknown id.
awaitable<auth::User> UserAccess(base::Context ctx, DBTX& db, std::string userID);

// Runs change on one transaction under the advisory lock
// kAdminInvariantLock and refuses (ErrLastAdmin, rolled back) a change that
// takes the database from some enabled administrator to none. change's own
// exception rolls back and passes unchanged.
awaitable<void> withAdminInvariant(base::Context ctx, DB& db,
                                   std::function<awaitable<void>(Tx&)> change);

// The statements of role assignment and of camera rights, on a transaction.
awaitable<void> setUserRoles(base::Context ctx, DBTX& tx, std::string userID,
                             std::vector<std::string> roleIDs);
awaitable<void> setCameraRights(base::Context ctx, DBTX& tx, std::string userID, bool allCameras,
                                std::vector<CameraRight> rights);

}  // namespace korvanta::store
