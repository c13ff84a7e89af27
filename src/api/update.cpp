// The update endpoints: the checker's state, a check, a download and the
// install request on demand.
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/asio.h"
#include "update/checker.h"

namespace korvanta::api {

namespace {

constexpr std::string_view kNoChecker = "проверка обновлений выключена";
constexpr std::string_view kNotPackaged =
    "автоматическая установка недоступна: сервер запущен не пакетом с systemd. "
    "Пакет скачан на сервере, установите его вручную (dpkg/rpm)";

// The state with its computed members; the switch hook reads the database.
awaitable<update::State> stateOf(update::Checker& upd) {
  update::State s = co_await base::RunBlocking([&upd] { return upd.State(); });
  co_return s;
}

}  // namespace

awaitable<void> Server::updateState(Request&, Response& w) {
  if (!deps_.upd) {
    nlohmann::ordered_json j;
    j["current"] = deps_.version;
    writeJSON(w, 200, j);
    co_return;
  }
  update::State s = co_await stateOf(*deps_.upd);
  writeJSON(w, 200, update::StateJSON(s));
}

awaitable<void> Server::checkUpdate(Request& r, Response& w) {
  if (!deps_.upd) {
    writeErrorMsg(w, 503, kNoChecker);
    co_return;
  }
  base::Context ctx = timeout(r, std::chrono::seconds(30));
  update::CheckResult res = co_await deps_.upd->Check(ctx);
  ctx.Cancel();
  // A failed check is no failure of the request: its reason is the problem.
  if (!res.err) {
    store::JSONMap details;
    details["доступна"] = res.state.available;
    co_await audit(r, "update.check", "system", "", std::move(details));
  }
  writeJSON(w, 200, update::StateJSON(res.state));
}

awaitable<void> Server::downloadUpdate(Request& r, Response& w) {
  if (!deps_.upd) {
    writeErrorMsg(w, 503, kNoChecker);
    co_return;
  }
  std::exception_ptr err;
  try {
    co_await deps_.upd->StartDownload(deps_.ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    if (base::is(err, update::errBusy)) {
      w.Header().Set("Retry-After", "1");
      writeErrorMsg(w, 503, base::message(err));
    } else {
      writeErrorMsg(w, 400, base::message(err));
    }
    co_return;
  }
  update::State s = co_await stateOf(*deps_.upd);
  co_await audit(r, "update.download", "system", s.available);
  writeJSON(w, 202, update::StateJSON(s));
}

awaitable<void> Server::applyUpdate(Request& r, Response& w) {
  if (!deps_.upd) {
    writeErrorMsg(w, 503, kNoChecker);
    co_return;
  }
  update::State s = co_await stateOf(*deps_.upd);
  if (s.downloaded.empty()) {
    writeErrorMsg(w, 400, "пакет ещё не скачан");
    co_return;
  }
  if (!s.auto_install) {
    writeErrorMsg(w, 409, kNotPackaged);
    co_return;
  }
  std::exception_ptr err;
  try {
    co_await base::RunBlocking([this] { deps_.upd->RequestInstall(); });
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 500, base::message(err));
    co_return;
  }
  co_await audit(r, "update.apply", "system", s.available);
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["note"] =
      "Установка запущена системной службой. Сервер перезапустится, запись прервётся на время "
      "установки и перезапуска сервера.";
  writeJSON(w, 200, j);
}

}  // namespace korvanta::api
