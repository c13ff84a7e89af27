// Sign-in with a failure counter and lockout, sessions keyed by the digest
// of their token, and password writes.
//
// Sign-in, session creation and password writes compare the user's
// auth_version with the value read in an earlier step, so an account whose
// access changed in between is refused rather than half-served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/token.h"
#include "auth/user.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// Every refusal that must not tell its reason; it never carries a cause.
inline const base::Sentinel ErrInvalidCredentials{"неверное имя пользователя или пароль"};
inline const base::Sentinel ErrSamePassword{"новый пароль совпадает со старым"};

// Failed checks from which an account is locked, and for how long.
inline constexpr int kLockoutFailures = 10;
inline constexpr base::Duration kLockoutDuration = std::chrono::minutes(15);

// Checks name (any letter case) and password. An unknown, disabled or
// locked account costs one derivation all the same and counts nothing; a
// wrong password counts a failure. The User carries the stored name, roles
// (absent when none), permissions and camera access (absent with the
// all-cameras flag).
awaitable<auth::User> Authenticate(base::Context ctx, DB& db, std::string username,
                                   std::string password);

// Stores a session for a user that is still enabled, unlocked and of
// expectedVersion (else ErrInvalidCredentials). An address that is not an
// IPv4 or IPv6 address is stored as NULL. Answers the expiry.
awaitable<base::Time> CreateSession(base::Context ctx, DB& db, auth::TokenDigest token,
                                    std::string userID, std::int64_t expectedVersion,
                                    base::Duration lifetime, std::string clientIP,
                                    std::string userAgent);

// The user of a live session of an enabled account (ErrNoRows otherwise),
// with SessionExpires set, roles sorted by name (empty when none) and the
// stored camera rows whatever the all-cameras flag. The lock state is not
// read. Marks the session seen, at most once a minute.
awaitable<auth::User> SessionUser(base::Context ctx, DBTX& db, auth::TokenDigest token);

// Whether the session still exists and is unexpired and its user enabled
// and still of authVersion. Every failure answers false.
awaitable<bool> SessionCurrent(base::Context ctx, DBTX& db, auth::TokenDigest token,
                               std::int64_t authVersion);

// Sign-out; a missing session is no error.
awaitable<void> DeleteSession(base::Context ctx, DBTX& db, auth::TokenDigest token);
// Deletes every expired session.
awaitable<void> PurgeSessions(base::Context ctx, DBTX& db);

// The signed-in user's own change: the old password must verify (a wrong
// one counts a failure), the new one must differ (ErrSamePassword); every
// other session of the user ends.
awaitable<void> ChangeOwnPassword(base::Context ctx, DB& db, std::string userID,
                                  std::string oldPassword, std::string newPassword,
                                  auth::TokenDigest keepSession);

// The shared password write: hashes, then in one transaction stores the
// hash, clears the counter and the lock and deletes the user's sessions
// (all but keepSession when given). With expectedVersion the user must also
// be enabled, unlocked and of that version. No matching row:
// ErrInvalidCredentials, nothing changed.
awaitable<void> writePassword(base::Context ctx, DB& db, std::string userID,
                              std::string newPassword, std::optional<std::int64_t> expectedVersion,
                              std::optional<auth::TokenDigest> keepSession);

// An administrator's reset: works for disabled and locked users alike, and
// ends every session of the user.
awaitable<void> ResetPassword(base::Context ctx, DB& db, std::string userID,
                              std::string newPassword);

// The password tool's reset of the user named (any letter case):
// "пользователь %s не найден" with the name as given when there is none.
awaitable<void> SetPassword(base::Context ctx, DB& db, std::string username,
                            std::string newPassword);

}  // namespace korvanta::store
