#include "exports.h"

#include <filesystem>

#include "api/exports.h"
#include "auth/permission.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/format.h"
#include "store/leases.h"
#include "store/settings.h"
#include "store/users.h"

namespace korvanta::server {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using boost::asio::awaitable;

// path below root as a relative path; a path outside root is an error.
std::string relativeTo(const std::string& root, const std::string& path) {
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  const std::string s = rel.string();
  if (root.empty() || s.empty() || s == "." || s == ".." || s.starts_with("../")) {
    throw base::Error(base::sprintf("Rel: can't make %s relative to %s", path, root));
  }
  return s;
}

awaitable<void> acquireBody(base::Context ctx, store::DB& db, std::string job,
                            exports::Request r, base::Time until) {
  bool enabled = false;
  try {
    (co_await db.QueryRow(ctx, "SELECT enabled FROM users WHERE id = $1", r.OwnerID))
        .Scan(enabled);
  } catch (const std::exception&) {
    enabled = false;
  }
  if (!enabled) throw base::Error("учётная запись выгрузки недоступна");
  bool may = false;
  try {
    auth::User owner = co_await store::UserAccess(ctx, db, r.OwnerID);
    owner.Enabled = true;
    may = owner.CanCamera(auth::kArchiveExport, r.CameraID);
  } catch (const std::exception&) {
    may = false;
  }
  if (!may) throw base::Error("право выгрузки отозвано");
  std::vector<store::ExportSource> sources;
  sources.reserve(r.Segments.size());
  for (const exports::Segment& s : r.Segments) {
    store::ExportSource src;
    src.Path = relativeTo(s.Root, s.Path);
    src.PoolPath = s.Root;
    src.Start = s.Start;
    src.Bytes = s.Bytes;
    sources.push_back(std::move(src));
  }
  co_await store::AcquireExportLease(ctx, db, std::move(job), r.CameraID, std::move(sources),
                                     until);
}

}  // namespace

void acquireLease(store::DB& db, const base::Context& ctx, const std::string& job,
                  const exports::Request& r, base::Time until) {
  base::RunSync(acquireBody(ctx, db, job, r, until));
}

void releaseLease(store::DB& db, const base::Context& ctx, const std::string& job) {
  base::RunSync(store::ReleaseExportLease(ctx, db, job));
}

awaitable<exports::Options> exportConfiguration(base::Context ctx, std::shared_ptr<store::DB> db) {
  config::Chain chain = co_await store::SettingsChain(ctx, *db);
  exports::Options o;
  o.limits = api::exportLimits(chain);
  o.Acquire = [db](const base::Context& c, const std::string& job, const exports::Request& r,
                   base::Time until) { acquireLease(*db, c, job, r, until); };
  o.Release = [db](const base::Context& c, const std::string& job) { releaseLease(*db, c, job); };
  co_return o;
}

awaitable<std::shared_ptr<exports::Manager>> openExports(base::Context ctx,
                                                         std::shared_ptr<store::DB> db,
                                                         const std::string& beside) {
  const std::string keys = base::JoinPath(beside, "keys");
  const std::string dir = base::JoinPath(beside, "exports");
  base::Ed25519PrivateKey key;
  try {
    auto load = [keys] { return exports::LoadOrCreateKey(keys); };
    key = co_await base::RunBlocking(load);
  } catch (...) {
    base::rethrow_wrapped("ключ подписи выгрузок");
  }
  exports::Options o = co_await exportConfiguration(ctx, db);
  try {
    (void)exports::normalized(o.limits);
  } catch (const std::exception& e) {
    log::Warn("ограничения выгрузок в настройках отклонены, действуют значения по умолчанию",
              {{"err", e.what()}});
    o.limits = exports::DefaultLimits();
  }
  std::shared_ptr<exports::Manager> m;
  try {
    auto open = [dir, key, o]() -> std::shared_ptr<exports::Manager> {
      return exports::Manager::NewManager(dir, key, o);
    };
    m = co_await base::RunBlocking(open);
  } catch (...) {
    base::rethrow_wrapped("каталог выгрузок");
  }
  co_return m;
}

awaitable<void> closeExports(std::shared_ptr<exports::Manager> m) {
  auto close = [m] { m->Close(); };
  co_await base::RunBlocking(close);
}

}  // namespace korvanta::server
