// Archive protection: an operator's protect and unprotect of a camera's
// recorded range, and the durable event windows of reaction rules, both
// under each pool's quota of protected recordings.
//
// Every change runs under the per-camera catalogue lock that segment writers
// take, so a segment published meanwhile sees all of a change or none. Rows
// are locked in (pool, start, id) order and usage rows in ascending pool id,
// the order the schema's triggers use, so protectors never deadlock.
//
// The quota test is exact (numeric in the database), the same arithmetic as
// the trigger that applies event windows to new segments, so the two never
// disagree however large a pool grows.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// Protecting would take a pool over its quota. Returned wrapped as
// "исчерпана квота защищённых записей (предел <q> %)".
inline const base::Sentinel ErrProtectedQuota{"исчерпана квота защищённых записей"};

// Sets (protect) or clears the protection of every segment row of the
// camera overlapping [from, to), any role, active ones included; clearing
// also suppresses event windows on those rows. Answers the number of rows
// set, whether their flag changed or not. Refusals: "неверный интервал
// защиты" (to not after from), ErrProtectedQuota (nothing changed), the
// database's "неверная квота защищённых записей".
awaitable<std::int64_t> ProtectRangeChecked(base::Context ctx, DB& db, std::string cameraID,
                                            base::Time from, base::Time to, bool protect);

// Protects what is recorded in [from, to) and records the range as the
// reaction's protection window of the camera (merged with the windows it
// overlaps or touches), so that segments written later in it are protected
// as they are catalogued. A camera that does not exist gives ErrNoRows; any
// failure, the quota's included, records no window.
awaitable<void> ProtectEventRange(base::Context ctx, DB& db, std::string cameraID,
                                  std::string reactionID, base::Time from, base::Time to);

// The shared body of both, on a transaction that already holds the camera's
// lock.
awaitable<std::int64_t> protectRangeChecked(base::Context ctx, DBTX& tx, std::string cameraID,
                                            base::Time from, base::Time to, bool protect);

}  // namespace korvanta::store
