#include "store/sessions.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "auth/async.h"
#include "auth/password.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/users.h"

namespace korvanta::store {

namespace {

using json = nlohmann::ordered_json;

Bytes bytes(const auth::TokenDigest& d) { return Bytes(d.begin(), d.end()); }

// Costs what a real check costs, so a refusal before the password check
// cannot be told from a wrong password by its timing.
awaitable<void> equalTimeCheck(const std::string& password) {
  co_await auth::VerifyPasswordAsync(password, std::string(auth::DummyHash()));
}

// One more failed check; from the tenth on each failure locks the account
// for 15 minutes from now.
awaitable<void> countFailure(base::Context ctx, DBTX& db, const std::string& id,
                             std::int64_t version) {
  co_await db.Exec(ctx,
                   "UPDATE users SET failed_logins = failed_logins + 1, "
                   "locked_until = CASE WHEN failed_logins + 1 >= $3 "
                   "THEN now() + interval '15 minutes' ELSE locked_until END "
                   "WHERE id = $1 AND auth_version = $2",
                   id, version, kLockoutFailures);
}

std::optional<std::string> parseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return text;
  }
  return std::nullopt;
}

}  // namespace

awaitable<auth::User> Authenticate(base::Context ctx, DB& db, std::string username,
                                   std::string password) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT id::text, username, password_hash, full_name, enabled, "
                                "locked_until, auth_version FROM users "
                                "WHERE lower(username) = lower($1)",
                                username);
  if (!rows.Next()) {
    co_await equalTimeCheck(password);
    throw base::Error(ErrInvalidCredentials);
  }
  auth::User u;
  std::string hash;
  std::optional<base::Time> lockedUntil;
  rows.Scan(u.ID, u.Username, hash, u.FullName, u.Enabled, lockedUntil, u.AuthVersion);
  if (!u.Enabled || (lockedUntil && lockedUntil->After(base::Time::Now()))) {
    co_await equalTimeCheck(password);
    throw base::Error(ErrInvalidCredentials);
  }
  if (!co_await auth::VerifyPasswordAsync(password, std::move(hash))) {
    co_await countFailure(ctx, db, u.ID, u.AuthVersion);
    throw base::Error(ErrInvalidCredentials);
  }
  CommandTag tag = co_await db.Exec(
      ctx,
      "UPDATE users SET failed_logins = 0, locked_until = NULL, last_login_at = now() "
      "WHERE id = $1 AND auth_version = $2 AND enabled "
      "AND (locked_until IS NULL OR locked_until <= now())",
      u.ID, u.AuthVersion);
  if (tag.RowsAffected() != 1) throw base::Error(ErrInvalidCredentials);
  u.Enabled = true;
  co_await loadPermissions(ctx, db, u);
  co_await LoadCameraAccess(ctx, db, &u);
  co_return u;
}

awaitable<base::Time> CreateSession(base::Context ctx, DB& db, auth::TokenDigest token,
                                    std::string userID, std::int64_t expectedVersion,
                                    base::Duration lifetime, std::string clientIP,
                                    std::string userAgent) {
  base::Time expires = (base::Time::Now() + lifetime).TruncateMicro();
  std::optional<std::string> ip = parseIP(clientIP);
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    // The row lock keeps a password write, an access change or a sign-in
    // update of this user out until the session is stored.
    Rows rows = co_await tx.Query(ctx,
                                  "SELECT enabled AND auth_version = $2 "
                                  "AND (locked_until IS NULL OR locked_until <= now()) "
                                  "FROM users WHERE id = $1 FOR UPDATE",
                                  userID, expectedVersion);
    bool ok = false;
    if (rows.Next()) rows.Scan(ok);
    if (!ok) throw base::Error(ErrInvalidCredentials);
    co_await tx.Exec(ctx,
                     "INSERT INTO sessions (token_hash, user_id, expires_at, ip, user_agent) "
                     "VALUES ($1, $2, $3, $4::inet, $5)",
                     bytes(token), userID, expires, ip, userAgent);
  });
  co_return expires;
}

awaitable<auth::User> SessionUser(base::Context ctx, DBTX& db, auth::TokenDigest token) {
  const Bytes key = bytes(token);
  auth::User u;
  base::Time expires;
  std::string roles, perms, cams;
  bool stale = false;
  (co_await db.QueryRow(
       ctx,
       "SELECT u.id::text, u.username, u.full_name, u.enabled, u.all_cameras, u.auth_version, "
       "s.expires_at, "
       "COALESCE((SELECT json_agg(r.name ORDER BY r.name) FROM user_roles ur "
       "  JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id), '[]'::json)::text, "
       "COALESCE((SELECT json_object_agg(p.key, true) FROM ("
       "  SELECT DISTINCT e.key FROM user_roles ur JOIN roles r ON r.id = ur.role_id, "
       "  jsonb_each(CASE WHEN jsonb_typeof(r.permissions) = 'object' "
       "    THEN r.permissions ELSE '{}'::jsonb END) e "
       "  WHERE ur.user_id = u.id AND e.value = 'true'::jsonb) p), '{}'::json)::text, "
       "COALESCE((SELECT json_object_agg(uc.camera_id::text, json_build_object("
       "  'live', uc.live, 'archive', uc.archive, 'export', uc.export, 'ptz', uc.ptz, "
       "  'configure', uc.configure)) FROM user_cameras uc WHERE uc.user_id = u.id), "
       "  '{}'::json)::text, "
       "s.last_seen < now() - interval '1 minute' "
       "FROM sessions s JOIN users u ON u.id = s.user_id "
       "WHERE s.token_hash = $1 AND s.expires_at > now() AND u.enabled",
       key))
      .Scan(u.ID, u.Username, u.FullName, u.Enabled, u.AllCameras, u.AuthVersion, expires, roles,
            perms, cams, stale);
  u.SessionExpires = expires;

  const json roleList = base::json_decode(roles);
  const json permObject = base::json_decode(perms);
  const json camObject = base::json_decode(cams);
  auto& names = u.Roles.emplace();
  for (const auto& r : roleList) names.push_back(r.get<std::string>());
  for (const auto& [k, v] : permObject.items()) {
    if (v.is_boolean() && v.get<bool>()) u.Permissions[k] = true;
  }
  auto& camMap = u.Cameras.emplace();
  for (const auto& [id, r] : camObject.items()) {
    camMap[id] = auth::CameraRights{r.at("configure").get<bool>(), r.at("live").get<bool>(),
                                    r.at("archive").get<bool>(), r.at("export").get<bool>(),
                                    r.at("ptz").get<bool>()};
  }

  // At a one-minute grain, so busy sessions do not write on every request;
  // the lookup itself tells whether the minute has passed, so a request
  // otherwise costs the one query.
  if (stale) {
    try {
      co_await db.Exec(ctx,
                       "UPDATE sessions SET last_seen = now() "
                       "WHERE token_hash = $1 AND last_seen < now() - interval '1 minute'",
                       key);
    } catch (const std::exception&) {
    }
  }
  co_return u;
}

awaitable<bool> SessionCurrent(base::Context ctx, DBTX& db, auth::TokenDigest token,
                               std::int64_t authVersion) {
  bool current = false;
  try {
    (co_await db.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM sessions s JOIN users u "
                          "ON u.id = s.user_id WHERE s.token_hash = $1 AND u.enabled "
                          "AND u.auth_version = $2 AND s.expires_at > now())",
                          bytes(token), authVersion))
        .Scan(current);
  } catch (const std::exception& e) {
    // Ends the caller's streams as a "no" would: the reason is worth a line.
    base::log::Warn("проверка сессии не удалась", {{"err", e}});
    current = false;
  }
  co_return current;
}

awaitable<void> DeleteSession(base::Context ctx, DBTX& db, auth::TokenDigest token) {
  co_await db.Exec(ctx, "DELETE FROM sessions WHERE token_hash = $1", bytes(token));
}

awaitable<void> PurgeSessions(base::Context ctx, DBTX& db) {
  co_await db.Exec(ctx, "DELETE FROM sessions WHERE expires_at < now()");
}

awaitable<void> ChangeOwnPassword(base::Context ctx, DB& db, std::string userID,
                                  std::string oldPassword, std::string newPassword,
                                  auth::TokenDigest keepSession) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT password_hash, auth_version FROM users "
                                "WHERE id = $1 AND enabled "
                                "AND (locked_until IS NULL OR locked_until <= now())",
                                userID);
  if (!rows.Next()) throw base::Error(ErrInvalidCredentials);
  std::string hash;
  std::int64_t version = 0;
  rows.Scan(hash, version);
  if (!co_await auth::VerifyPasswordAsync(oldPassword, std::move(hash))) {
    co_await countFailure(ctx, db, userID, version);
    throw base::Error(ErrInvalidCredentials);
  }
  if (newPassword == oldPassword) throw base::Error(ErrSamePassword);
  co_await writePassword(ctx, db, std::move(userID), std::move(newPassword), version,
                         keepSession);
}

awaitable<void> writePassword(base::Context ctx, DB& db, std::string userID,
                              std::string newPassword, std::optional<std::int64_t> expectedVersion,
                              std::optional<auth::TokenDigest> keepSession) {
  std::string hash = co_await auth::HashPasswordAsync(std::move(newPassword));
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    CommandTag tag;
    if (expectedVersion) {
      tag = co_await tx.Exec(ctx,
                             "UPDATE users SET password_hash = $2, failed_logins = 0, "
                             "locked_until = NULL WHERE id = $1 AND auth_version = $3 "
                             "AND enabled AND (locked_until IS NULL OR locked_until <= now())",
                             userID, hash, *expectedVersion);
    } else {
      tag = co_await tx.Exec(ctx,
                             "UPDATE users SET password_hash = $2, failed_logins = 0, "
                             "locked_until = NULL WHERE id = $1",
                             userID, hash);
    }
    if (tag.RowsAffected() != 1) throw base::Error(ErrInvalidCredentials);
    if (keepSession) {
      co_await tx.Exec(ctx, "DELETE FROM sessions WHERE user_id = $1 AND token_hash <> $2",
                       userID, bytes(*keepSession));
    } else {
      co_await tx.Exec(ctx, "DELETE FROM sessions WHERE user_id = $1", userID);
    }
  });
}

awaitable<void> ResetPassword(base::Context ctx, DB& db, std::string userID,
                              std::string newPassword) {
  co_await writePassword(ctx, db, std::move(userID), std::move(newPassword), std::nullopt,
                         std::nullopt);
}

awaitable<void> SetPassword(base::Context ctx, DB& db, std::string username,
                            std::string newPassword) {
  Rows rows = co_await db.Query(ctx, "SELECT id::text FROM users WHERE lower(username) = lower($1)",
                                username);
  if (!rows.Next()) throw base::errorf("пользователь %s не найден", username);
  std::string id;
  rows.Scan(id);
  co_await ResetPassword(ctx, db, std::move(id), std::move(newPassword));
}

}  // namespace korvanta::store
