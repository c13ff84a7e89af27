#include "store/audit.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/log.h"

namespace korvanta::store {
namespace {

// The address when it is a plain IPv4 or IPv6 address, which inet takes.
std::optional<std::string> auditAddress(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return text;
  }
  return std::nullopt;
}

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (user_id, username, action, object_type, object_id, ip, result, "
    "details) VALUES (NULL, $1, $2, $3, $4, $5::inet, $6, $7::jsonb)";

}  // namespace

void to_json(nlohmann::ordered_json& j, const AuditEntry& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["ts"] = base::FormatRFC3339Nano(a.TS);
  j["username"] = a.Username;
  j["action"] = a.Action;
  if (!a.ObjectType.empty()) j["object_type"] = a.ObjectType;
  if (!a.ObjectID.empty()) j["object_id"] = a.ObjectID;
  if (!a.IP.empty()) j["ip"] = a.IP;
  j["result"] = a.Result;
  if (!a.Details.empty()) j["details"] = JSONMapToJSON(a.Details);
}

awaitable<void> WriteAudit(base::Context ctx, DBTX& db, AuditEntry a) {
  Json details;
  try {
    details.text = EncodeJSONMap(a.Details);
  } catch (const std::exception& e) {
    base::log::Error("audit serialization failed", {{"action", a.Action}, {"err", e}});
    co_return;
  }
  std::optional<std::string> ip = auditAddress(a.IP);
  const std::string result = a.Result.empty() ? "ok" : a.Result;
  std::exception_ptr err;
  try {
    co_await db.Exec(ctx, kInsertAudit, a.Username, a.Action, a.ObjectType, a.ObjectID, ip,
                     result, details);
  } catch (...) {
    err = std::current_exception();
  }
  if (err && ip) {
    // An address the parser took but the server's inet does not: keep the
    // entry without it.
    bool badAddress = false;
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      badAddress = HasSQLState(e, "22P02");
    } catch (...) {
    }
    if (badAddress) {
      err = nullptr;
      ip.reset();
      try {
        co_await db.Exec(ctx, kInsertAudit, a.Username, a.Action, a.ObjectType, a.ObjectID, ip,
                         result, details);
      } catch (...) {
        err = std::current_exception();
      }
    }
  }
  if (err) {
    base::log::Error("audit write failed", {{"action", a.Action}, {"err", err}});
  }
}

awaitable<std::vector<AuditEntry>> ListAudit(base::Context ctx, DBTX& db, base::Time from,
                                             base::Time to, int limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  Rows rows = co_await db.Query(
      ctx,
      "SELECT id, ts, username, action, object_type, object_id, COALESCE(host(ip), ''), result, "
      "details::text FROM audit_log WHERE ts >= $1 AND ts <= $2 ORDER BY ts DESC LIMIT $3",
      from, to, limit);
  std::vector<AuditEntry> out;
  out.reserve(rows.Size());
  while (rows.Next()) {
    AuditEntry a;
    std::string details;
    rows.Scan(a.ID, a.TS, a.Username, a.Action, a.ObjectType, a.ObjectID, a.IP, a.Result, details);
    a.Details = DecodeJSONMap(details);
    out.push_back(std::move(a));
  }
  co_return out;
}

awaitable<std::int64_t> PurgeAudit(base::Context ctx, DBTX& db, int days) {
  if (days <= 0) co_return 0;
  const CommandTag tag = co_await db.Exec(
      ctx, "DELETE FROM audit_log WHERE ts < now() - make_interval(days => $1::int)", days);
  co_return tag.RowsAffected();
}

}  // namespace korvanta::store
