// The API server: its one state record, the route table with a guard chain
// per route, the middleware layers and the handlers.
//
//   auto srv = co_await api::NewRouter(deps);
//   api::HttpServer http(srv->Handler());
//   co_await http.Serve(ctx, acceptor);
//
// Layers a request passes, outermost first: request limits, application
// files without a session, the session lookup, the stream routes, then the
// rate limit, response counting, the request log and the route table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/limits.h"
#include "api/router.h"
#include "auth/permission.h"
#include "auth/user.h"
#include "base/context.h"
#include "base/time.h"
#include "config/value.h"
#include "store/audit.h"
#include "store/cameras.h"
#include "store/pool.h"
#include "store/tours.h"
#include "store/users.h"

namespace korvanta::health {
class Net;
class Smart;
}  // namespace korvanta::health
namespace korvanta::detect {
struct Stats;
}
namespace korvanta::events {
class Clock;
}
namespace korvanta::react {
class Engine;
}
namespace korvanta::update {
class Checker;
}
namespace korvanta::tlsman {
class Manager;
}
namespace korvanta::camera {
class Manager;
}

namespace korvanta::playback {
class ThumbnailCache;
}
namespace korvanta::resource {
class Budget;
}
namespace korvanta::ptz {
class Runner;
class Device;
}
namespace korvanta::events {
class Bus;
}
namespace korvanta::catalog {
class Publisher;
}
namespace korvanta::camera {
class Manager;
class Channel;
}
namespace korvanta::retention {
class Manager;
}
namespace korvanta::exports {
class Manager;
}
namespace korvanta::config {
struct Chain;
}

namespace korvanta::api {

struct DerivedView;

// A running camera channel as the API counts it.
struct ChannelInfo {
  std::string ID;     // camera id
  std::string State;  // main track: "idle", "connecting", "streaming", "reconnecting"
};

using AuditSink = std::function<awaitable<void>(base::Context, store::AuditEntry)>;

// What the server start-up hands to NewRouter; copied, never changed.
struct RouterDeps {
  std::shared_ptr<store::DB> pool;  // every query of the API
  std::string version = "2.0.4";
  base::Context ctx;  // the root context: work that outlives a request
  // The running camera channels (the camera manager's All); absent: none.
  std::function<std::vector<ChannelInfo>()> channels;
  // The web interface on "/"; absent: 503 with a plain-text note.
  Handler web;
  // Stream routes, mounted behind their guards when present.
  Handler streamVSP;
  Handler streamLive;
  Handler streamWeb;
  // Where audit entries go; absent: store::WriteAudit on the pool.
  AuditSink audit;
  // The rate limiter's clock; absent: the monotonic clock.
  RateLimiter::Clock now;
  // The certificate manager; absent: no TLS.
  std::shared_ptr<tlsman::Manager> tls;
  // Network rates and SMART health of the host (their Last lists).
  std::shared_ptr<health::Net> net;
  std::shared_ptr<health::Smart> smart;
  // Detector hooks of the application object (camera id): re-apply the
  // settings and stored mask, the running detector's figures (false: none
  // runs), a new zone mask for the running detector.
  std::function<awaitable<void>(base::Context, std::string)> reloadDetector;
  std::function<std::pair<detect::Stats, bool>(const std::string&)> detectorStats;
  std::function<void(const std::string&, std::vector<std::uint8_t>)> setMask;
  // The reaction engine: the rule test runs a rule's action through it.
  std::shared_ptr<react::Engine> reactions;
  // The clock monitor: the status document's "clock" (State blocks briefly).
  std::shared_ptr<events::Clock> clock;
  // The update checker; absent: only the version is shown.
  std::shared_ptr<update::Checker> upd;
  // The camera manager's Network budget: derived archive views reserve on
  // it; absent: nothing is reserved.
  std::shared_ptr<resource::Budget> network;
  // The preset tour runner: starts, stops and tells the running tours.
  std::shared_ptr<ptz::Runner> tours;
  // Services the status document and the metrics read; absent: null member,
  // family left out.
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<catalog::Publisher> catalog;
  std::shared_ptr<retention::Manager> retention;
  // The running channels (status, metrics, the live stream routes); absent:
  // none (channels above is the older form).
  std::shared_ptr<camera::Manager> cams;
  // Application hooks: start a channel (id, name, main stream address) and
  // stop one.
  std::function<awaitable<void>(base::Context, std::string, std::string, std::string)>
      startCamera;
  std::function<awaitable<void>(std::string)> stop;
  // Exports: the export manager (jobs, files, limits); absent: the export
  // routes are not served.
  std::shared_ptr<exports::Manager> exports;
  // Settings, schedules and zones: restart a channel from its stored
  // configuration (a camera that is not running is left alone), re-apply
  // the recording settings to a running channel, re-apply the catalog queue
  // size and the budgets, reload the export limits, and check the export
  // limits a settings chain would give (throws "неверные ограничения
  // выгрузки"). Absent: see the settings handlers.
  std::function<awaitable<void>(base::Context, std::string)> restartCamera;
  std::function<awaitable<void>(base::Context, std::string, std::shared_ptr<camera::Channel>)>
      reloadRecording;
  std::function<awaitable<void>(base::Context)> reloadCatalog;
  std::function<awaitable<void>(base::Context)> reloadExportLimits;
  std::function<void(const config::Chain&)> checkExportLimits;
};

// Responses per exact status code since start.
class httpStats {
 public:
  void observe(int code);
  std::map<int, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex mu;
  std::map<int, std::uint64_t> codes;
};

// Cameras: the connected PTZ devices by camera id. The lock guards the map
// only; a pooled device serves concurrent requests itself.
class ptzPool {
 public:
  std::shared_ptr<ptz::Device> get(const std::string& camera) const;
  void put(const std::string& camera, std::shared_ptr<ptz::Device> d);
  void drop(const std::string& camera);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ptz::Device>> devices_;
};

// Cameras: the network scan jobs (connect.cpp).
class scanRegistry;
std::shared_ptr<scanRegistry> newScanRegistry();

class Server;
class SessionChecks;
using Method = awaitable<void> (Server::*)(Request&, Response&);

// One guard of a route, outermost first in a route's list.
struct Guard {
  enum Kind {
    Require,     // the permission key
    Global,      // require config.edit, then all cameras
    Viewing,     // archive.view, else as Require live.view
    StatusRead,  // a global-configuration caller, else as Require live.view
    Metadata,    // any of five viewing keys
    PasswordOp,  // bounded concurrent password checks
    Stream,      // the session watch of a long reply
    Manage,      // one rights edit at a time, under the rights-edit lock
  };
  Kind kind;
  std::string_view key = {};
};

// One row of the route table. A path without a leading "/" lies under
// "/api/v1/".
struct RouteDef {
  std::string_view method;
  std::string_view path;
  std::vector<Guard> guards;
  Method handler;
};

// The rows in registration order.
const std::vector<RouteDef>& RouteTable();

// Reply helpers every handler uses.
void writeJSON(Response& w, int code, const nlohmann::ordered_json& v);
// The same with the text made by encode (compact, no line break at its
// end); a throw from it is handled as a document that does not encode.
void writeJSONWith(Response& w, int code, const std::function<std::string()>& encode);
void writeError(Response& w, int code, const std::exception& e);
void writeErrorMsg(Response& w, int code, std::string_view text);
// A child of the request's context that ends after d.
base::Context timeout(const Request& r, base::Duration d);

// The signed-in user of the request, or null.
const auth::User* userFrom(const Request& r);
// The session token presented: Bearer header, cookie, then ?token=.
std::string tokenFrom(const Request& r);
// The client's address: the peer, or for a loopback peer the last
// X-Forwarded-For entry when it is an IP address.
std::string clientIP(const Request& r);
bool isLoopback(std::string_view text);
bool isIP(std::string_view text);
bool canGlobalConfig(const auth::User* u);

inline constexpr std::string_view kSessionCookie = "korvanta_session";

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(RouterDeps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole handler of the HTTP server; the Server must outlive it.
  api::Handler Handler() const { return root_; }

  // Applies api.rate_limit_rps and api.auth_concurrency from the stored
  // settings (registry defaults when they cannot be read).
  awaitable<void> refreshRateLimit(base::Context ctx);
  // Configures the certificate manager from web.tls_mode, web.tls_domain
  // and web.acme_email; throws what Configure throws.
  awaitable<void> applyTLS(base::Context ctx);

  // --- guards and checks ---
  api::Handler require(std::string_view key, api::Handler next);
  api::Handler requireGlobal(api::Handler next);
  api::Handler requireViewing(api::Handler next);
  api::Handler requireStatusRead(api::Handler next);
  api::Handler requireMetadata(api::Handler next);
  api::Handler passwordOperation(api::Handler next);
  // Stream guards: the request's context ends with its session.
  api::Handler authorizedStream(api::Handler next);
  api::Handler guard(api::Handler next);
  api::Handler guardVSP(api::Handler next);
  bool allowGlobalConfig(Response& w, const Request& r);
  awaitable<bool> allowCamera(Response& w, Request& r, std::string_view key,
                              std::string_view camera);
  // Access check of the stream handlers.
  bool streamAccess(const Request& r, std::string_view key, std::string_view camera) const;
  // "/stream/live/{id}" over the camera channels (live_routes.cpp).
  api::Handler liveHandler();
  // "/stream/web", the live WebSocket view (live_routes.cpp).
  api::Handler liveWSHandler();
  // "/stream/vsp": the stream protocol over the camera channels and the
  // archive (vsp_routes.cpp).
  api::Handler vspHandler();
  // Writes one audit entry (result "ok"), under a context of its own so a
  // client that goes away cannot erase the trace of a completed change.
  awaitable<void> audit(const Request& r, std::string action, std::string objectType,
                        std::string objectID, store::JSONMap details = {});
  awaitable<void> auditResult(const Request& r, std::string username, std::string action,
                              std::string objectType, std::string objectID, std::string result,
                              store::JSONMap details);
  // The lifetime of a new session.
  awaitable<base::Duration> sessionTTL(base::Context ctx);

  // --- middleware ---
  api::Handler requestLimits(api::Handler next);
  api::Handler applicationAuth(api::Handler files, api::Handler authed);
  api::Handler authenticate(api::Handler next);
  api::Handler limit(api::Handler next);
  api::Handler countRequests(api::Handler next);
  api::Handler logRequests(api::Handler next);

  // --- handlers ---
  awaitable<void> health(Request& r, Response& w);
  awaitable<void> login(Request& r, Response& w);
  awaitable<void> logout(Request& r, Response& w);
  awaitable<void> me(Request& r, Response& w);
  awaitable<void> changePassword(Request& r, Response& w);
  awaitable<void> systemInfo(Request& r, Response& w);
  awaitable<void> latestArchive(Request& r, Response& w);
  awaitable<void> listSegments(Request& r, Response& w);
  awaitable<void> serveInit(Request& r, Response& w);
  awaitable<void> serveSegment(Request& r, Response& w);
  awaitable<void> tlsStatus(Request& r, Response& w);
  awaitable<void> installCertificate(Request& r, Response& w);
  awaitable<void> updateState(Request& r, Response& w);
  awaitable<void> checkUpdate(Request& r, Response& w);
  awaitable<void> downloadUpdate(Request& r, Response& w);
  awaitable<void> applyUpdate(Request& r, Response& w);
  awaitable<void> serveDerived(Request& r, Response& w, const base::Context& ctx,
                               const DerivedView& v);
  awaitable<void> systemStatus(Request& r, Response& w);
  awaitable<void> metrics(Request& r, Response& w);
  awaitable<void> audioLevels(Request& r, Response& w);
  awaitable<void> listStoragePools(Request& r, Response& w);
  awaitable<void> createStoragePool(Request& r, Response& w);
  awaitable<void> bindStoragePool(Request& r, Response& w);
  awaitable<void> updateStoragePool(Request& r, Response& w);
  awaitable<void> deleteStoragePool(Request& r, Response& w);
  awaitable<void> setCameraPool(Request& r, Response& w);
  awaitable<void> storageForecast(Request& r, Response& w);
  // Exports (exports.cpp).
  awaitable<void> startExport(Request& r, Response& w);
  awaitable<void> listExports(Request& r, Response& w);
  awaitable<void> downloadExport(Request& r, Response& w);
  awaitable<void> cancelExport(Request& r, Response& w);
  awaitable<void> deleteExport(Request& r, Response& w);
  awaitable<void> endExport(Request& r, Response& w, bool remove);
  // Applies the five "export." settings of the system scope to the export
  // manager; throws the settings' read error or "неверные ограничения
  // выгрузки" (the manager then keeps its limits). Without a manager it
  // does nothing.
  awaitable<void> reloadExportLimits(base::Context ctx);
  // Settings, schedules and detector zones.
  awaitable<void> params(Request& r, Response& w);
  awaitable<void> effectiveSettings(Request& r, Response& w);
  awaitable<void> setSetting(Request& r, Response& w);
  awaitable<void> applySettingsTo(Request& r, Response& w);
  awaitable<void> listSchedules(Request& r, Response& w);
  awaitable<void> saveSchedule(Request& r, Response& w);
  awaitable<void> assignSchedule(Request& r, Response& w);
  awaitable<void> getMotionMask(Request& r, Response& w);
  awaitable<void> setMotionMask(Request& r, Response& w);

  // --- reaction rules (reactions.cpp), configuration backup and restore
  // (backup.cpp) ---
  awaitable<void> listReactions(Request& r, Response& w);
  awaitable<void> saveReaction(Request& r, Response& w);
  awaitable<void> deleteReaction(Request& r, Response& w);
  awaitable<void> testReaction(Request& r, Response& w);
  awaitable<void> downloadBackup(Request& r, Response& w);
  awaitable<void> uploadBackup(Request& r, Response& w);

  // --- users, roles and rights (users.cpp), the journal (journal.cpp),
  // archive availability, protection and motion search (availability.cpp) ---
  api::Handler manage(api::Handler next);
  bool allowGrant(Response& w, const Request& r,
                  const std::map<std::string, bool, std::less<>>& perms);
  awaitable<bool> allowManageRoles(Response& w, const Request& r,
                                   const std::vector<std::string>& roles);
  awaitable<bool> allowEditRole(Response& w, const Request& r, const std::string& role);
  awaitable<bool> allowManageUser(Response& w, const Request& r, const std::string& target);
  bool allowCameraGrants(Response& w, const Request& r, bool allCameras,
                         const std::vector<store::CameraRight>& rights);
  awaitable<void> listUsers(Request& r, Response& w);
  awaitable<void> createUser(Request& r, Response& w);
  awaitable<void> resetUserPassword(Request& r, Response& w);
  awaitable<void> deleteUser(Request& r, Response& w);
  awaitable<void> setUserRoles(Request& r, Response& w);
  awaitable<void> permissions(Request& r, Response& w);
  awaitable<void> saveRole(Request& r, Response& w);
  awaitable<void> deleteRole(Request& r, Response& w);
  awaitable<void> listAudit(Request& r, Response& w);
  awaitable<void> userCameras(Request& r, Response& w);
  awaitable<void> setUserCameras(Request& r, Response& w);
  awaitable<void> setUserAccess(Request& r, Response& w);
  awaitable<void> listEvents(Request& r, Response& w);
  awaitable<void> ackEvent(Request& r, Response& w);
  awaitable<void> addNote(Request& r, Response& w);
  awaitable<void> archiveAvailability(Request& r, Response& w);
  awaitable<void> protectArchive(Request& r, Response& w);
  awaitable<void> motionSearch(Request& r, Response& w);
  // --- views and the working layout (saved_views.cpp), PTZ tours
  // (tours.cpp) ---
  awaitable<void> listViews(Request& r, Response& w);
  awaitable<void> saveView(Request& r, Response& w);
  awaitable<void> deleteView(Request& r, Response& w);
  awaitable<void> defaultView(Request& r, Response& w);
  awaitable<void> getLayout(Request& r, Response& w);
  awaitable<void> putLayout(Request& r, Response& w);
  awaitable<void> listTours(Request& r, Response& w);
  awaitable<void> saveTour(Request& r, Response& w);
  awaitable<void> deleteTour(Request& r, Response& w);
  awaitable<void> runTour(Request& r, Response& w);
  // Hands the stored tour to the runner under the root context, replacing
  // whatever runs on its camera.
  void startSavedTour(const std::string& id, const std::string& cameraID,
                      const std::vector<store::TourStep>& steps);
  // Cameras, their connection, encoder quality and PTZ control.
  awaitable<void> listCameras(Request& r, Response& w);
  awaitable<void> addCamera(Request& r, Response& w);
  awaitable<void> cameraDetail(Request& r, Response& w);
  awaitable<void> updateCamera(Request& r, Response& w);
  awaitable<void> deleteCamera(Request& r, Response& w);
  awaitable<void> cameraSnapshot(Request& r, Response& w);
  awaitable<void> ptzControl(Request& r, Response& w);
  awaitable<void> ptzPresets(Request& r, Response& w);
  awaitable<void> cameraQuality(Request& r, Response& w);
  awaitable<void> setCameraQuality(Request& r, Response& w);
  awaitable<void> startScan(Request& r, Response& w);
  awaitable<void> scanStatus(Request& r, Response& w);
  awaitable<void> resolveStreams(Request& r, Response& w);
  awaitable<void> connectProbe(Request& r, Response& w);
  awaitable<void> connectCamera(Request& r, Response& w);
  awaitable<void> vendors(Request& r, Response& w);
  // The camera of a quality request read within 10 s; answers 404 itself.
  awaitable<std::optional<store::CameraDetail>> qualityCamera(Request& r, Response& w,
                                                              const std::string& id);
  // The camera's pooled PTZ device, connected on first use.
  awaitable<std::shared_ptr<ptz::Device>> connectPTZ(Request& r, std::string id);
  // The same, or null after answering 502 with the reason.
  awaitable<std::shared_ptr<ptz::Device>> ptzDevice(Request& r, Response& w, std::string id);
  ptzPool& PTZPool() { return ptz_; }
  // A camera id as the PTZ pool keys it: canonical when it is a UUID.
  static std::string ptzKey(std::string_view id);

  // --- status helpers ---
  awaitable<nlohmann::ordered_json> databaseState(base::Context ctx);
  awaitable<nlohmann::ordered_json> poolStatuses(base::Context ctx);
  awaitable<std::map<std::string, std::int64_t>> eventCounts(base::Context ctx,
                                                             std::vector<std::string> cameras);
  // The operator text of the channel's recording state and its detector
  // figures (null when none runs).
  std::pair<std::string, nlohmann::ordered_json> recordingStatus(const camera::Channel& ch) const;
  // Stops the camera's running channel through the application.
  awaitable<void> stopCamera(std::string id);
  // The running channel stopped, or 500 answered and false (cameras.cpp).
  awaitable<bool> stopRunning(Response& w, const std::string& id);
  // Reconnect-class values per camera id (settings.cpp).
  using ReconnectValues = std::map<std::string, std::map<std::string, config::Value>>;
  awaitable<ReconnectValues> reconnectValues(base::Context ctx, std::vector<std::string> ids);
  // Restarts the cameras whose values differ from before; errors by camera
  // id (or "runtime"), empty when all went well.
  awaitable<std::map<std::string, std::string>> applyReconnectChanges(base::Context ctx,
                                                                      ReconnectValues before);
  awaitable<void> restartConfiguredCamera(base::Context ctx, std::string id);
  // Re-applies recording to the running cameras that use the schedule.
  awaitable<void> reloadSchedule(base::Context ctx, std::string scheduleID);

  // Responses counted by status code.
  std::map<int, std::uint64_t> ResponseCounts() const;
  RateLimiter& Rate() { return rate_; }
  WorkLimit& PasswordWork() { return passwordWork_; }
  store::DB& Pool() { return *deps_.pool; }
  const RouterDeps& Deps() const { return deps_; }
  base::Time Started() const { return started_; }

 private:
  void build();
  void initStreams();
  api::Handler wrap(const RouteDef& def);
  awaitable<void> loginError(Response& w, std::exception_ptr e);
  awaitable<void> serveMain(Request& r, Response& w);
  awaitable<void> serveWeb(Request& r, Response& w);

  RouterDeps deps_;
  // The one cache of produced archive views, made on first use.
  playback::ThumbnailCache& thumbnails();
  std::once_flag thumbnailsOnce_;
  std::shared_ptr<playback::ThumbnailCache> thumbnails_;
  WorkLimit passwordWork_{2};
  RateLimiter rate_;
  base::Time started_;
  Mux main_;
  Mux outer_;
  api::Handler root_;
  std::shared_ptr<SessionChecks> sessionChecks_;
  httpStats http_;
  // The one slot of rights edits in this process.
  std::atomic<bool> accessEdits_{false};
  // Cameras: connected PTZ devices and the scan jobs.
  ptzPool ptz_;
  std::shared_ptr<scanRegistry> scans_ = newScanRegistry();
};

// Builds the server and its handler, then applies the stored rate settings.
awaitable<std::shared_ptr<Server>> NewRouter(RouterDeps deps);

}  // namespace korvanta::api
