#include "store/migrate.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"

namespace korvanta::store {

std::vector<MigrationSource::Entry> MemoryMigrations::List() const {
  std::vector<Entry> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back({f.name, f.is_dir});
  return out;
}

std::string MemoryMigrations::Read(const std::string& name) const {
  for (const auto& f : files_) {
    if (f.name == name && !f.is_dir) return f.contents;
  }
  throw base::Error(base::sprintf("open migrations/%s: file does not exist", name));
}

awaitable<void> Migrate(base::Context ctx, DB& db) {
  co_await Migrate(std::move(ctx), db, EmbeddedMigrations());
}

namespace {

constexpr std::string_view kSuffix = ".sql";

bool isMigrationFile(const MigrationSource::Entry& e) {
  return !e.is_dir && e.name.size() > kSuffix.size() &&
         e.name.compare(e.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Steps after the lock: everything that runs while it is held.
awaitable<void> applyPending(base::Context ctx, Conn& conn, const MigrationSource& src) {
  try {
    co_await conn.Exec(ctx,
                       "CREATE TABLE IF NOT EXISTS schema_migrations ("
                       "version text PRIMARY KEY, "
                       "applied_at timestamptz NOT NULL DEFAULT now())");
  } catch (...) {
    throw base::errorf("создание таблицы миграций: %w", std::current_exception());
  }

  std::set<std::string> applied;
  {
    Rows rows;
    try {
      rows = co_await conn.Query(ctx, "SELECT version FROM schema_migrations");
    } catch (...) {
      throw base::errorf("чтение применённых миграций: %w", std::current_exception());
    }
    while (rows.Next()) {
      std::string v;
      rows.Scan(v);
      applied.insert(std::move(v));
    }
    rows.Close();
  }

  std::vector<std::string> names;
  try {
    for (const auto& e : src.List()) {
      if (isMigrationFile(e)) names.push_back(e.name);
    }
  } catch (...) {
    throw base::errorf("чтение каталога миграций: %w", std::current_exception());
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string version = name.substr(0, name.size() - kSuffix.size());
    if (applied.count(version) > 0) continue;
    std::string script = src.Read(name);
    try {
      co_await InTx(ctx, conn, [&](Tx& tx) -> awaitable<void> {
        co_await tx.Exec(ctx, script);
        co_await tx.Exec(ctx, "INSERT INTO schema_migrations (version) VALUES ($1)", version);
      });
    } catch (...) {
      throw base::errorf("миграция %s: %w", version, std::current_exception());
    }
    base::log::Info("миграция применена", {{"version", version}});
  }
}

}  // namespace

awaitable<void> Migrate(base::Context ctx, DB& db, const MigrationSource& src) {
  Conn conn = co_await db.Acquire(ctx);
  // Serialises every server on this database; a second one waits here.
  co_await conn.Exec(ctx, "SELECT pg_advisory_lock(726493820164)");

  std::exception_ptr err;
  try {
    co_await applyPending(ctx, conn, src);
  } catch (...) {
    err = std::current_exception();
  }

  // The unlock must run even when ctx has ended. When it fails the session
  // may still hold the lock, so it is ended instead of going back to the pool.
  try {
    co_await conn.Exec(base::Context().WithTimeout(std::chrono::seconds(5)),
                       "SELECT pg_advisory_unlock(726493820164)");
  } catch (const std::exception& e) {
    base::log::Warn("снятие блокировки миграций не удалось, соединение закрыто", {{"err", e}});
    conn.Discard();
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace korvanta::store
