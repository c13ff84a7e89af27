#include "api/server.h"

#include "base/json.h"
#include "base/log.h"
#include "config/chain.h"
#include "config/registry.h"
#include "store/settings.h"

namespace korvanta::api {

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::uint64_t kRestoreBodyLimit = 32 << 20;
constexpr std::string_view kRestorePath = "/api/v1/system/restore";

// The status the client gets: a handler that failed before its header went
// out is answered 500 by the connection.
int repliedStatus(const Response& w, const std::exception_ptr& failure) {
  return failure && !w.HeaderSent() ? 500 : w.Status();
}

std::string fullPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/api/v1/" + std::string(path);
}

}  // namespace

void writeJSON(Response& w, int code, const nlohmann::ordered_json& v) {
  writeJSONWith(w, code, [&v] { return base::json_encode(v); });
}

void writeJSONWith(Response& w, int code, const std::function<std::string()>& encode) {
  std::string text;
  try {
    text = encode();
  } catch (const std::exception& e) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(code);
    base::log::Error("не удалось записать ответ", {{"err", e}});
    return;
  }
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(code);
  w.Write(std::move(text));
}

void writeError(Response& w, int code, const std::exception& e) {
  writeErrorMsg(w, code, e.what());
}

void writeErrorMsg(Response& w, int code, std::string_view text) {
  nlohmann::ordered_json j;
  j["error"] = std::string(text);
  writeJSON(w, code, j);
}

base::Context timeout(const Request& r, base::Duration d) { return r.Ctx.WithTimeout(d); }

const auth::User* userFrom(const Request& r) { return r.User.get(); }

const std::vector<RouteDef>& RouteTable() {
  using G = Guard;
  static const std::vector<RouteDef> table = {
      {"GET", "/healthz", {}, &Server::health},
      {"POST", "auth/login", {{G::PasswordOp}}, &Server::login},
      {"POST", "auth/logout", {}, &Server::logout},
      {"GET", "auth/me", {}, &Server::me},
      {"POST", "auth/password", {{G::PasswordOp}}, &Server::changePassword},
      {"GET", "system/info", {{G::Viewing}}, &Server::systemInfo},
      {"GET", "archive/{id}/latest", {{G::Require, auth::kArchiveView}}, &Server::latestArchive},
      {"GET", "archive/{id}/segments", {{G::Require, auth::kArchiveView}}, &Server::listSegments},
      {"GET", "archive/{id}/init.mp4", {{G::Require, auth::kArchiveView}}, &Server::serveInit},
      {"GET", "archive/{id}/segment/{seg}", {{G::Require, auth::kArchiveView}, {G::Stream}},
       &Server::serveSegment},
      {"GET", "system/tls", {{G::Global}}, &Server::tlsStatus},
      {"PUT", "system/tls/certificate", {{G::Global}}, &Server::installCertificate},
      {"GET", "system/update", {{G::StatusRead}}, &Server::updateState},
      {"POST", "system/update/check", {{G::Global}}, &Server::checkUpdate},
      {"POST", "system/update/download", {{G::Global}}, &Server::downloadUpdate},
      {"POST", "system/update/apply", {{G::Global}}, &Server::applyUpdate},
      // Status, metrics, audio levels, storage pools.
      {"GET", "system/status", {{G::Global}}, &Server::systemStatus},
      {"GET", "/metrics", {{G::Global}}, &Server::metrics},
      {"GET", "audio/levels", {{G::Require, auth::kConfigEdit}}, &Server::audioLevels},
      {"GET", "storage/pools", {{G::StatusRead}}, &Server::listStoragePools},
      {"POST", "storage/pools", {{G::Global}}, &Server::createStoragePool},
      {"POST", "storage/pools/{id}/bind", {{G::Global}}, &Server::bindStoragePool},
      {"PUT", "storage/pools/{id}", {{G::Global}}, &Server::updateStoragePool},
      {"DELETE", "storage/pools/{id}", {{G::Global}}, &Server::deleteStoragePool},
      {"PUT", "cameras/{id}/pool", {{G::Require, auth::kCameraManage}}, &Server::setCameraPool},
      {"GET", "storage/forecast", {{G::Global}}, &Server::storageForecast},
      // Exports.
      {"POST", "archive/{id}/export", {{G::Require, auth::kArchiveExport}}, &Server::startExport},
      {"GET", "exports", {{G::Require, auth::kArchiveExport}}, &Server::listExports},
      {"GET", "exports/{id}/file", {{G::Require, auth::kArchiveExport}}, &Server::downloadExport},
      {"POST", "exports/{id}/cancel", {{G::Require, auth::kArchiveExport}}, &Server::cancelExport},
      {"DELETE", "exports/{id}", {{G::Require, auth::kArchiveExport}}, &Server::deleteExport},
      // Settings, schedules, detector zones.
      {"GET", "system/params", {{G::Viewing}}, &Server::params},
      {"GET", "settings", {{G::Metadata}}, &Server::effectiveSettings},
      {"PUT", "settings", {{G::Require, auth::kConfigEdit}}, &Server::setSetting},
      {"GET", "schedules", {{G::Viewing}}, &Server::listSchedules},
      {"PUT", "schedules", {{G::Global}}, &Server::saveSchedule},
      {"PUT", "cameras/{id}/schedule", {{G::Require, auth::kConfigEdit}}, &Server::assignSchedule},
      {"GET", "cameras/{id}/zones", {{G::Metadata}}, &Server::getMotionMask},
      {"PUT", "cameras/{id}/zones", {{G::Require, auth::kConfigEdit}}, &Server::setMotionMask},
      {"POST", "cameras/{id}/apply-to", {{G::Require, auth::kConfigEdit}},
       &Server::applySettingsTo},
      // Reaction rules, configuration backup and restore.
      {"GET", "reactions", {{G::Global}}, &Server::listReactions},
      {"POST", "reactions", {{G::Global}}, &Server::saveReaction},
      {"PUT", "reactions/{id}", {{G::Global}}, &Server::saveReaction},
      {"DELETE", "reactions/{id}", {{G::Global}}, &Server::deleteReaction},
      {"POST", "reactions/{id}/test", {{G::Global}}, &Server::testReaction},
      {"GET", "system/backup", {{G::Global}}, &Server::downloadBackup},
      {"POST", "system/restore", {{G::Global}}, &Server::uploadBackup},
      // Users, roles, rights, journal, views, tours, reactions, backup,
      // archive availability.
      {"GET", "users/{id}/cameras", {{G::Require, auth::kUsersManage}}, &Server::userCameras},
      {"PUT", "users/{id}/access", {{G::Manage}, {G::Require, auth::kUsersManage}},
       &Server::setUserAccess},
      {"PUT", "users/{id}/cameras", {{G::Manage}, {G::Require, auth::kUsersManage}},
       &Server::setUserCameras},
      {"GET", "users", {{G::Require, auth::kUsersManage}}, &Server::listUsers},
      {"POST", "users", {{G::Manage}, {G::PasswordOp}, {G::Require, auth::kUsersManage}},
       &Server::createUser},
      {"PUT", "users/{id}/password",
       {{G::Manage}, {G::PasswordOp}, {G::Require, auth::kUsersManage}},
       &Server::resetUserPassword},
      {"DELETE", "users/{id}", {{G::Manage}, {G::Require, auth::kUsersManage}},
       &Server::deleteUser},
      {"PUT", "users/{id}/roles", {{G::Manage}, {G::Require, auth::kUsersManage}},
       &Server::setUserRoles},
      {"GET", "permissions", {{G::Require, auth::kUsersManage}}, &Server::permissions},
      {"POST", "roles", {{G::Manage}, {G::Require, auth::kUsersManage}}, &Server::saveRole},
      {"PUT", "roles/{id}", {{G::Manage}, {G::Require, auth::kUsersManage}}, &Server::saveRole},
      {"DELETE", "roles/{id}", {{G::Manage}, {G::Require, auth::kUsersManage}},
       &Server::deleteRole},
      {"GET", "audit", {{G::Require, auth::kUsersManage}}, &Server::listAudit},
      {"GET", "events", {{G::Viewing}}, &Server::listEvents},
      {"POST", "events/ack", {{G::Require, auth::kEventsAck}}, &Server::ackEvent},
      {"POST", "events", {{G::Require, auth::kEventsAck}}, &Server::addNote},
      {"POST", "archive/{id}/motion-search", {{G::Require, auth::kArchiveView}},
       &Server::motionSearch},
      {"GET", "archive/{id}/availability", {{G::Require, auth::kArchiveView}},
       &Server::archiveAvailability},
      {"POST", "archive/{id}/protect", {{G::Require, auth::kArchiveProtect}},
       &Server::protectArchive},
      // Views, the working layout, PTZ tours.
      {"GET", "cameras/{id}/tours", {{G::Require, auth::kCameraPTZ}}, &Server::listTours},
      {"POST", "cameras/{id}/tours", {{G::Require, auth::kCameraPTZ}}, &Server::saveTour},
      {"PUT", "cameras/{id}/tours/{tour}", {{G::Require, auth::kCameraPTZ}}, &Server::saveTour},
      {"DELETE", "cameras/{id}/tours/{tour}", {{G::Require, auth::kCameraPTZ}},
       &Server::deleteTour},
      {"POST", "cameras/{id}/tours/{tour}/run", {{G::Require, auth::kCameraPTZ}},
       &Server::runTour},
      {"GET", "layout", {{G::Viewing}}, &Server::getLayout},
      {"PUT", "layout", {{G::Require, auth::kLiveLayout}}, &Server::putLayout},
      {"GET", "views", {{G::Viewing}}, &Server::listViews},
      {"POST", "views", {{G::Require, auth::kLiveLayout}}, &Server::saveView},
      {"PUT", "views/{id}", {{G::Require, auth::kLiveLayout}}, &Server::saveView},
      {"DELETE", "views/{id}", {{G::Require, auth::kLiveLayout}}, &Server::deleteView},
      {"PUT", "views/{id}/default", {{G::Require, auth::kLiveLayout}}, &Server::defaultView},
      // Cameras, PTZ control.
      {"GET", "cameras", {{G::Metadata}}, &Server::listCameras},
      {"POST", "cameras", {{G::Require, auth::kCameraManage}}, &Server::addCamera},
      {"GET", "cameras/{id}", {{G::Metadata}}, &Server::cameraDetail},
      {"PUT", "cameras/{id}", {{G::Require, auth::kCameraManage}}, &Server::updateCamera},
      {"GET", "cameras/{id}/snapshot.jpg", {{G::Require, auth::kLiveView}}, &Server::cameraSnapshot},
      {"POST", "cameras/{id}/ptz", {{G::Require, auth::kCameraPTZ}}, &Server::ptzControl},
      {"GET", "cameras/{id}/ptz/presets", {{G::Require, auth::kCameraPTZ}}, &Server::ptzPresets},
      {"DELETE", "cameras/{id}", {{G::Require, auth::kCameraManage}}, &Server::deleteCamera},
      {"GET", "cameras/{id}/quality", {{G::Require, auth::kCameraManage}}, &Server::cameraQuality},
      {"PUT", "cameras/{id}/quality", {{G::Require, auth::kCameraManage}}, &Server::setCameraQuality},
      {"POST", "discovery/scan", {{G::Require, auth::kCameraManage}}, &Server::startScan},
      {"GET", "discovery/scan/{id}", {{G::Require, auth::kCameraManage}}, &Server::scanStatus},
      {"POST", "discovery/resolve", {{G::Require, auth::kCameraManage}}, &Server::resolveStreams},
      {"POST", "discovery/connect", {{G::Require, auth::kCameraManage}}, &Server::connectProbe},
      {"PUT", "cameras/{id}/connection", {{G::Require, auth::kCameraManage}}, &Server::connectCamera},
      {"GET", "discovery/vendors", {{G::Require, auth::kCameraManage}}, &Server::vendors},
  };
  return table;
}

Server::Server(RouterDeps deps)
    : deps_(std::move(deps)),
      rate_(static_cast<double>(config::SystemOnly().Int("api.rate_limit_rps")), deps_.now),
      started_(base::Time::Now()) {
  initStreams();
  build();
}

api::Handler Server::wrap(const RouteDef& def) {
  Method m = def.handler;
  api::Handler h = [this, m](Request& r, Response& w) { return (this->*m)(r, w); };
  for (auto it = def.guards.rbegin(); it != def.guards.rend(); ++it) {
    switch (it->kind) {
      case Guard::Require:
        h = require(it->key, std::move(h));
        break;
      case Guard::Global:
        h = require(auth::kConfigEdit, requireGlobal(std::move(h)));
        break;
      case Guard::Viewing:
        h = requireViewing(std::move(h));
        break;
      case Guard::StatusRead:
        h = requireStatusRead(std::move(h));
        break;
      case Guard::Metadata:
        h = requireMetadata(std::move(h));
        break;
      case Guard::PasswordOp:
        h = passwordOperation(std::move(h));
        break;
      case Guard::Stream:
        h = guard(std::move(h));
        break;
      case Guard::Manage:
        h = manage(std::move(h));
        break;
    }
  }
  return h;
}

void Server::build() {
  for (const RouteDef& def : RouteTable()) {
    main_.Handle(std::string(def.method) + " " + fullPath(def.path), wrap(def));
  }
  if (deps_.cams && !deps_.streamLive) deps_.streamLive = liveHandler();
  if (deps_.cams && !deps_.streamWeb) deps_.streamWeb = liveWSHandler();
  if (deps_.cams && !deps_.streamVSP) deps_.streamVSP = vspHandler();
  if (deps_.streamVSP) outer_.Handle("/stream/vsp", guardVSP(deps_.streamVSP));
  if (deps_.streamLive)
    outer_.Handle("/stream/live/{id}", require(auth::kLiveView, guard(deps_.streamLive)));
  if (deps_.streamWeb)
    outer_.Handle("/stream/web", require(auth::kLiveView, guard(deps_.streamWeb)));
  api::Handler mainH = [this](Request& r, Response& w) { return serveMain(r, w); };
  outer_.Handle("/", limit(countRequests(logRequests(std::move(mainH)))));
  api::Handler outerH = outer_.AsHandler();
  root_ = requestLimits(applicationAuth(outerH, authenticate(outerH)));
}

awaitable<void> Server::serveMain(Request& r, Response& w) {
  Mux::Match m = main_.Find(r.Method, r.Path);
  if (m.handler != nullptr) {
    r.Params = std::move(m.params);
    co_await (*m.handler)(r, w);
    co_return;
  }
  // Under /api/ a client wants JSON, never the web page.
  if (r.Path.starts_with("/api/")) {
    if (!m.allow.empty()) {
      w.Header().Set("Allow", m.allow);
      writeErrorMsg(w, 405, "метод не поддерживается");
    } else {
      writeErrorMsg(w, 404, "нет такого адреса API");
    }
    co_return;
  }
  co_await serveWeb(r, w);
}

awaitable<void> Server::serveWeb(Request& r, Response& w) {
  if (deps_.web) {
    co_await deps_.web(r, w);
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write("Веб-интерфейс не включён в эту сборку сервера.\n");
}

api::Handler Server::requestLimits(api::Handler next) {
  return [next](Request& r, Response& w) -> awaitable<void> {
    if (!r.Path.starts_with("/api/")) {
      co_await next(r, w);
      co_return;
    }
    const std::uint64_t lim = r.Path == kRestorePath ? kRestoreBodyLimit : kBodyLimit;
    if (r.ContentLength && *r.ContentLength > lim) {
      writeErrorMsg(w, 413, "запрос слишком велик");
      co_return;
    }
    r.SetBodyLimit(lim);
    w.Header().Set("Cache-Control", "private, no-store");
    co_await next(r, w);
  };
}

api::Handler Server::limit(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    if (r.Path.starts_with("/api/") || r.Path == "/metrics") {
      const auth::User* u = userFrom(r);
      std::string key = clientIP(r);
      if (u != nullptr) key = u->ID + "@" + key;
      if (!rate_.Allow(key)) {
        w.Header().Set("Retry-After", "1");
        writeErrorMsg(w, 429, "слишком часто");
        co_return;
      }
    }
    co_await next(r, w);
  };
}

api::Handler Server::countRequests(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await next(r, w);
    } catch (...) {
      failure = std::current_exception();
    }
    http_.observe(repliedStatus(w, failure));
    if (failure) std::rethrow_exception(failure);
  };
}

std::map<int, std::uint64_t> Server::ResponseCounts() const { return http_.snapshot(); }

api::Handler Server::logRequests(api::Handler next) {
  return [next](Request& r, Response& w) -> awaitable<void> {
    const auto start = base::MonoClock::now();
    std::exception_ptr failure;
    try {
      co_await next(r, w);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!base::log::DebugEnabled()) {
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - start);
    // The path only: a query may carry the session token.
    base::log::Debug("запрос", {{"method", r.Method},
                                {"path", r.Path},
                                {"status", repliedStatus(w, failure)},
                                {"dur_ms", static_cast<long long>(ms.count())}});
    if (failure) std::rethrow_exception(failure);
  };
}

awaitable<void> Server::refreshRateLimit(base::Context ctx) {
  config::Chain chain;
  try {
    chain = co_await store::CameraChain(ctx, *deps_.pool, "");
  } catch (...) {
    chain = config::SystemOnly();
  }
  rate_.SetRPS(static_cast<double>(chain.Int("api.rate_limit_rps")));
  passwordWork_.SetLimit(static_cast<int>(chain.Int("api.auth_concurrency")));
}

awaitable<std::shared_ptr<Server>> NewRouter(RouterDeps deps) {
  auto s = std::make_shared<Server>(std::move(deps));
  co_await s->refreshRateLimit(base::Context::Background());
  try {
    co_await s->applyTLS(base::Context::Background());
  } catch (...) {
    base::log::Warn("настройка TLS при запуске API не применена",
                    {{"err", base::message(std::current_exception())}});
  }
  co_return s;
}

}  // namespace korvanta::api
