// The audit log: who did what through the API. Entries are only written,
// listed and purged by age; nothing changes one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "store/events.h"
#include "store/pool.h"

namespace korvanta::store {

// One entry. JSON {"id", "ts", "username", "action", "object_type",
// "object_id", "ip", "result", "details"}; "object_type", "object_id", "ip"
// and "details" are left out when empty.
struct AuditEntry {
  std::int64_t ID = 0;  // filled by lists
  base::Time TS;        // the database's now at writing; filled by lists
  std::string Username;
  std::string Action;  // "auth.login", "role.save", "event.ack", ...
  std::string ObjectType;
  std::string ObjectID;
  std::string IP;      // the client's address; empty when none or not an address
  std::string Result;  // "ok" (empty on writing), "denied", "error"
  JSONMap Details;
};

void to_json(nlohmann::ordered_json& j, const AuditEntry& a);

// Writes the entry with ts = the database's now and user_id NULL. Text in IP
// that is not an IPv4 or IPv6 address is stored as NULL. Never fails: a
// failure is logged ("audit serialization failed", "audit write failed"
// with "action" and "err"), so auditing never fails the audited operation.
awaitable<void> WriteAudit(base::Context ctx, DBTX& db, AuditEntry a);

// Entries with from <= ts <= to, newest first, at most limit (outside 1 to
// 1000: 200).
awaitable<std::vector<AuditEntry>> ListAudit(base::Context ctx, DBTX& db, base::Time from,
                                             base::Time to, int limit);

// Deletes the entries older than days days (by the database's clock) and
// answers how many; days <= 0 deletes nothing and does not touch the
// database.
awaitable<std::int64_t> PurgeAudit(base::Context ctx, DBTX& db, int days);

}  // namespace korvanta::store
