// Monthly partitions of the time-partitioned tables.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "store/migrate.h"

namespace korvanta::store {

namespace {

constexpr const char* kTables[] = {"segments", "events", "audit_log"};
constexpr const char* kTruncateTrigger = "archive_pool_usage_truncate";

struct Month {
  int year;
  int month;  // 1..12
  Month Next() const { return month == 12 ? Month{year + 1, 1} : Month{year, month + 1}; }
  std::string Suffix() const {  // "2026_03"
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d_%02d", year, month);
    return buf;
  }
  std::string FirstDay() const {  // "2026-03-01"
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-01", year, month);
    return buf;
  }
};

Month monthAt(int year, int month0) {  // month0 counts from January of year, may be negative
  int t = year * 12 + month0;
  return {t / 12, t % 12 + 1};
}

std::string literal(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

std::string identifier(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

}  // namespace

awaitable<void> EnsurePartitions(base::Context ctx, DB& db, int months_back, int months_ahead) {
  co_await EnsurePartitionsAt(std::move(ctx), db, base::Time::Now(), months_back, months_ahead);
}

awaitable<void> EnsurePartitionsAt(base::Context ctx, DB& db, base::Time now, int months_back,
                                   int months_ahead) {
  if (months_back < 0 || months_ahead < 0) {
    throw base::Error(base::sprintf("неверный диапазон секций: %d и %d месяцев", months_back,
                                    months_ahead));
  }
  base::Civil c = now.UTC();

  struct Part {
    std::string table, suffix, name, from, to;
  };
  std::vector<Part> parts;
  for (int i = 0; i <= months_back + months_ahead; ++i) {
    Month m = monthAt(c.year, c.month - 1 - months_back + i);
    for (const char* t : kTables) {
      std::string suffix = m.Suffix();
      parts.push_back({t, suffix, std::string(t) + "_" + suffix, m.FirstDay(), m.Next().FirstDay()});
    }
  }

  // What already exists, in one round trip, so that a run with nothing to
  // do (the hourly one) stays cheap. When the look-up fails every statement
  // simply runs.
  std::set<std::string> present, triggered;
  try {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    auto rows = co_await db.Query(
        ctx,
        "SELECT n, to_regclass(n) IS NOT NULL, "
        "EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass(n) AND tgname = $2) "
        "FROM unnest($1::text[]) AS n",
        names, std::string(kTruncateTrigger));
    while (rows.Next()) {
      std::string n;
      bool exists = false, trig = false;
      rows.Scan(n, exists, trig);
      if (exists) present.insert(n);
      if (trig) triggered.insert(n);
    }
  } catch (const std::exception& e) {
    if (ctx.Done()) throw;
    base::log::Debug("проверка секций не удалась", {{"err", e}});
    present.clear();
    triggered.clear();
  }

  for (const auto& p : parts) {
    if (present.count(p.name) == 0) {
      try {
        co_await db.Exec(ctx, "CREATE TABLE IF NOT EXISTS " + p.name + " PARTITION OF " + p.table +
                                  " FOR VALUES FROM ('" + p.from + "') TO ('" + p.to + "')");
      } catch (...) {
        throw base::errorf("секция %s_%s: %w", p.table, p.suffix, std::current_exception());
      }
    }
    if (p.table == "segments" && triggered.count(p.name) == 0) {
      try {
        co_await db.Exec(ctx,
                         "DO $$ BEGIN "
                         "IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = " +
                             literal(kTruncateTrigger) + " AND tgrelid = " + literal(p.name) +
                             "::regclass) THEN "
                             "CREATE TRIGGER " +
                             kTruncateTrigger + " AFTER TRUNCATE ON " + identifier(p.name) +
                             " FOR EACH STATEMENT EXECUTE FUNCTION archive_reset_pool_usage(); "
                             "END IF; END $$");
      } catch (...) {
        throw base::errorf("триггер секции %s: %w", p.name, std::current_exception());
      }
    }
  }
}

}  // namespace korvanta::store
