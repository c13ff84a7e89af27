// The configuration backup as a file, and its restore: the document is
// merged into the database, then the running server is brought in line
// with it (channels stopped and started again, run-time settings applied).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/settings.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "camera/manager.h"
#include "store/backup.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kBackupBudget = 30s;
constexpr base::Duration kRestoreBudget = 60s;
constexpr std::uint64_t kRestoreLimit = 32 << 20;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// "korvanta-YYYY-MM-DD-HHMM.json" of the document's time in UTC.
std::string backupFileName(base::Time created) {
  const base::Civil c = created.UTC();
  return base::sprintf("korvanta-%04d-%02d-%02d-%02d%02d.json", c.year, c.month, c.day, c.hour,
                       c.minute);
}

}  // namespace

awaitable<void> Server::downloadBackup(Request& r, Response& w) {
  base::Context ctx = timeout(r, kBackupBudget);
  std::optional<store::Backup> doc;
  std::string failure;
  try {
    doc.emplace(co_await store::MakeBackup(ctx, *deps_.pool, hostName()));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!doc) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  std::string text;
  try {
    text = base::json_encode_indent(store::ToJSON(*doc), "", "  ");
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"" + backupFileName(doc->CreatedAt) + "\"");
  w.WriteHeader(200);
  w.Write(text);
  store::JSONMap details;
  details["камер"] = static_cast<long long>(doc->Cameras.size());
  details["настроек"] = static_cast<long long>(doc->Settings.size());
  co_await audit(r, "settings.backup", "system", "", std::move(details));
}

awaitable<void> Server::uploadBackup(Request& r, Response& w) {
  // One byte past the file limit tells a file that is too large.
  r.SetBodyLimit(std::min<std::uint64_t>(r.BodyLimit(), kRestoreLimit + 1));
  std::string text;
  std::string failure;
  bool read = false;
  try {
    text = co_await r.Body();
    read = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!read) {
    writeErrorMsg(w, 400, failure);
    co_return;
  }
  if (text.size() > kRestoreLimit) {
    writeErrorMsg(w, 413, "файл слишком велик");
    co_return;
  }
  store::Backup doc;
  bool decoded = false;
  try {
    doc = store::DecodeBackup(text);
    decoded = doc.Version != 0;
  } catch (const std::exception&) {
  }
  text.clear();
  text.shrink_to_fit();
  if (!decoded) {
    writeErrorMsg(w, 400, "это не файл настроек");
    co_return;
  }

  base::Context ctx = timeout(r, kRestoreBudget);
  std::optional<store::RestoreReport> rep;
  try {
    rep.emplace(co_await store::Restore(ctx, *deps_.pool, doc));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!rep) {
    writeErrorMsg(w, 400, failure);
    co_return;
  }

  // The stored configuration stays restored whatever happens below; the
  // report tells what did not take effect.
  for (const store::BackupCamera& c : doc.Cameras) {
    const std::string id = canonicalID(c.ID);
    if (deps_.cams && deps_.cams->Get(id)) {
      bool stopped = true;
      try {
        co_await stopCamera(id);
      } catch (const std::exception& e) {
        stopped = false;
        base::log::Warn("камера не остановлена после восстановления настроек",
                        {{"camera", id}, {"err", e}});
      }
      if (!stopped) {
        rep->Failed.push_back(c.Name);
        continue;
      }
    }
    if (!c.Enabled || c.Main.empty()) continue;
    if (!deps_.startCamera) break;
    bool started = true;
    try {
      co_await deps_.startCamera(deps_.ctx, id, c.Name, c.Main);
    } catch (const std::exception& e) {
      started = false;
      base::log::Warn("камера не запущена после восстановления настроек",
                      {{"camera", id}, {"err", e}});
    }
    if (started) {
      ++rep->Started;
    } else {
      rep->Failed.push_back(c.Name);
    }
  }

  if (deps_.reloadCatalog) {
    bool ok = true;
    try {
      co_await deps_.reloadCatalog(ctx);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) rep->Problems.push_back("Ресурсные настройки сохранены, но не применены к работающему серверу");
  }
  {
    bool ok = true;
    try {
      if (deps_.reloadExportLimits) {
        co_await deps_.reloadExportLimits(ctx);
      } else {
        co_await reloadExportLimits(ctx);
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) rep->Problems.push_back("Ограничения выгрузок сохранены, но не применены");
  }
  co_await refreshRateLimit(ctx);
  {
    bool ok = true;
    try {
      co_await applyTLS(ctx);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) rep->Problems.push_back("Настройки TLS сохранены, но не применены");
  }

  store::JSONMap details;
  details["камер"] = rep->Cameras;
  details["настроек"] = rep->Settings;
  co_await audit(r, "settings.restore", "system", "", std::move(details));
  writeJSON(w, 200, store::ToJSON(*rep));
}

}  // namespace korvanta::api
