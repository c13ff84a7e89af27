#include "housekeeping.h"

#include <chrono>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "config/chain.h"
#include "store/audit.h"
#include "store/migrate.h"
#include "store/sessions.h"
#include "store/settings.h"

namespace korvanta::server {

namespace log = base::log;
using namespace std::chrono_literals;

boost::asio::awaitable<void> housekeepingOnce(base::Context ctx, store::DB& db) {
  try {
    co_await store::PurgeSessions(ctx, db);
  } catch (...) {
    log::Warn("очистка истёкших сессий", {{"err", base::message(std::current_exception())}});
  }
  // A server running for months keeps partitions ahead of its inserts.
  try {
    co_await store::EnsurePartitions(ctx, db, 2, 2);
  } catch (...) {
    log::Warn("подготовка секций", {{"err", base::message(std::current_exception())}});
  }
  std::optional<config::Chain> chain;
  try {
    chain = co_await store::SettingsChain(ctx, db);
  } catch (...) {
    log::Warn("очистка журнала отложена: настройки недоступны",
              {{"err", base::message(std::current_exception())}});
    co_return;
  }
  const std::int64_t days = chain->Int("audit.retention_days");
  if (days <= 0) co_return;
  try {
    std::int64_t n = co_await store::PurgeAudit(ctx, db, static_cast<int>(std::min<std::int64_t>(days, 1 << 30)));
    if (n > 0) log::Info("журнал аудита подчищен", {{"удалено", n}, {"срок_сут", days}});
  } catch (...) {
    log::Warn("очистка журнала аудита", {{"err", base::message(std::current_exception())}});
  }
}

boost::asio::awaitable<void> housekeeping(base::Context ctx, std::shared_ptr<store::DB> db) {
  while (!ctx.Done()) {
    co_await housekeepingOnce(ctx, *db);
    try {
      co_await base::Sleep(ctx, 1h);
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace korvanta::server
