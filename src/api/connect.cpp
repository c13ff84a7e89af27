// Camera connection and discovery: the connect flow on a typed address,
// reconnecting a stored camera, the network scan jobs, resolving one found
// device's streams and the vendor book.
#include <atomic>
#include <shared_mutex>
#include <boost/asio/this_coro.hpp>

#include "api/camera_uri.h"
#include "api/member_body.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "camera/manager.h"
#include "discovery/connect.h"
#include "discovery/identity.h"
#include "discovery/scan.h"
#include "discovery/vendors.h"
#include "probe/probe.h"
#include "store/cameras.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr int kKeptJobs = 8;
constexpr base::Duration kScanJobLimit = 60s;
constexpr base::Duration kDiscoverFor = 20s;
// Identification ends this long before the job's limit, so a slow device
// costs its own details, not the whole job.
constexpr base::Duration kIdentifyMargin = 5s;
constexpr int kIdentifyAtOnce = 8;

std::string messageOf(const std::exception_ptr& e) {
  std::string m = base::message(e);
  return m.empty() ? "ошибка" : m;
}

// The reply form of a connect result: candidates' passwords hidden.
nlohmann::ordered_json maskedResult(const discovery::ConnectResult& res) {
  nlohmann::ordered_json j = res;
  for (auto& s : j["streams"]) {
    if (s.contains("uri") && s["uri"].is_string()) s["uri"] = maskPassword(s["uri"].get<std::string>());
  }
  return j;
}

struct ConnectRequest {
  std::string address, user, pass, mode, sub;
};

awaitable<std::optional<ConnectRequest>> connectRequest(Request& r, Response& w) {
  auto j = co_await readObject(r, w);
  if (!j) co_return std::nullopt;
  std::optional<std::string> address, user, pass, mode, sub;
  if (!member(*j, "address", &address, w) || !member(*j, "user", &user, w) ||
      !member(*j, "pass", &pass, w) || !member(*j, "mode", &mode, w) ||
      !member(*j, "sub", &sub, w)) {
    co_return std::nullopt;
  }
  co_return ConnectRequest{address.value_or(""), user.value_or(""), pass.value_or(""),
                           mode.value_or(""), sub.value_or("")};
}

}  // namespace

// --- the scan registry ---

struct scanJob {
  std::string ID;
  std::string State;  // "running", "done", "failed"
  base::Time Started;
  std::string Error;
  std::vector<discovery::Device> Devices;
};

class scanRegistry {
 public:
  bool put(const scanJob& job) {
    std::unique_lock l(mu_);
    for (const auto& [id, j] : jobs_) {
      if (j.State == "running") return false;
    }
    while (jobs_.size() >= static_cast<std::size_t>(kKeptJobs)) {
      auto oldest = jobs_.begin();
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.Started < oldest->second.Started) oldest = it;
      }
      jobs_.erase(oldest);
    }
    jobs_[job.ID] = job;
    return true;
  }
  std::optional<scanJob> get(const std::string& id) const {
    std::shared_lock l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }
  void finish(const std::string& id, const std::vector<discovery::Device>& devices,
              const std::exception_ptr& err) {
    std::unique_lock l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    if (err) {
      it->second.State = "failed";
      it->second.Error = messageOf(err);
      it->second.Devices.clear();
    } else {
      it->second.State = "done";
      it->second.Devices = devices;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, scanJob> jobs_;
};

std::shared_ptr<scanRegistry> newScanRegistry() { return std::make_shared<scanRegistry>(); }

namespace {

nlohmann::ordered_json jobJSON(const scanJob& j) {
  nlohmann::ordered_json out;
  out["id"] = j.ID;
  out["state"] = j.State;
  out["started"] = base::FormatRFC3339Nano(j.Started);
  if (!j.Error.empty()) out["error"] = j.Error;
  out["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : j.Devices) out["devices"].push_back(d);
  return out;
}

// Identifies the devices, at most kIdentifyAtOnce at a time, until ctx
// ends; a device keeps what discovery found unless its identification
// completed in time.
awaitable<void> identifyAll(base::Context ctx, std::vector<discovery::Device>& devices,
                            std::string user, std::string pass) {
  struct shared {
    std::vector<discovery::Device> devices;
    std::vector<bool> done;
    std::atomic<std::size_t> next{0};
    std::atomic<int> workers{0};
    base::Signal finished;
    std::mutex mu;
  };
  auto s = std::make_shared<shared>();
  s->devices = devices;
  s->done.assign(devices.size(), false);
  const int n = static_cast<int>(std::min<std::size_t>(devices.size(), kIdentifyAtOnce));
  if (n == 0) co_return;
  s->workers = n;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto worker = [](std::shared_ptr<shared> s, base::Context ctx, std::string user,
                     std::string pass) -> awaitable<void> {
      for (;;) {
        const std::size_t k = s->next++;
        if (k >= s->devices.size() || ctx.Done()) break;
        discovery::Device d;
        {
          std::lock_guard<std::mutex> l(s->mu);
          d = s->devices[k];
        }
        bool ok = true;
        try {
          co_await discovery::Identify(ctx, d, user, pass);
        } catch (const std::exception&) {
          ok = false;
        }
        if (ok && !ctx.Done()) {
          std::lock_guard<std::mutex> l(s->mu);
          s->devices[k] = std::move(d);
          s->done[k] = true;
        }
      }
      if (--s->workers == 0) s->finished.Notify();
    };
    auto task = worker(s, ctx, user, pass);
    base::Spawn(ex, std::move(task), "scan identification");
  }
  try {
    co_await s->finished.Wait(base::Context::Background());
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> l(s->mu);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    if (s->done[k]) devices[k] = s->devices[k];
  }
}

awaitable<void> runScan(std::shared_ptr<scanRegistry> reg, base::Context root, std::string id,
                        base::Time started, std::vector<std::string> subnets, bool identify, std::string user,
                        std::string pass) {
  base::Context ctx = root.WithTimeout(kScanJobLimit);
  std::vector<discovery::Device> devices;
  std::exception_ptr failure;
  try {
    discovery::Discovered found =
        co_await discovery::Discover(ctx, subnets, kDiscoverFor, false, false);
    devices = std::move(found.Devices);
    failure = found.Err;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && identify && !devices.empty()) {
    base::Context idCtx = ctx.WithTimeout(kScanJobLimit - kIdentifyMargin -
                                          (base::Time::Now() - started));
    co_await identifyAll(idCtx, devices, user, pass);
    idCtx.Cancel();
  }
  if (!failure && ctx.Done()) failure = ctx.Err();
  reg->finish(id, devices, failure);
  ctx.Cancel();
}

}  // namespace

awaitable<void> Server::startScan(Request& r, Response& w) {
  std::string body;
  bool bad = false;
  try {
    body = co_await r.Body();
  } catch (const std::exception&) {
    bad = true;
  }
  std::vector<std::string> subnets;
  std::string user, pass;
  bool identify = false;
  if (!bad && body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      const nlohmann::ordered_json j = base::json_decode(body);
      if (!j.is_null()) {
        if (!j.is_object()) throw std::runtime_error("not an object");
        if (auto it = j.find("subnets"); it != j.end() && !it->is_null()) {
          subnets = it->get<std::vector<std::string>>();
        }
        if (auto it = j.find("user"); it != j.end() && !it->is_null()) user = it->get<std::string>();
        if (auto it = j.find("pass"); it != j.end() && !it->is_null()) pass = it->get<std::string>();
        if (auto it = j.find("identify"); it != j.end() && !it->is_null()) {
          identify = it->get<bool>();
        }
      }
    } catch (const std::exception&) {
      bad = true;
    }
  }
  if (bad) {
    writeErrorMsg(w, 400, "неверный запрос поиска камер");
    co_return;
  }
  std::string failure;
  try {
    discovery::ValidateSubnets(subnets);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 400, failure);
    co_return;
  }
  scanJob job;
  job.ID = base::UUID::NewV4().ToString();
  job.State = "running";
  job.Started = base::Time::Now();
  if (!scans_->put(job)) {
    w.Header().Set("Retry-After", "1");
    writeErrorMsg(w, 503, "поиск камер уже выполняется");
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The job outlives the request: it runs under the server's context.
  auto task = runScan(scans_, deps_.ctx, job.ID, job.Started, std::move(subnets), identify, std::move(user),
                      std::move(pass));
  base::Spawn(ex, std::move(task), "camera scan");
  writeJSON(w, 202, {{"id", job.ID}, {"state", "running"}});
}

awaitable<void> Server::scanStatus(Request& r, Response& w) {
  auto job = scans_->get(std::string(r.PathValue("id")));
  if (!job) {
    writeErrorMsg(w, 404, "задача поиска не найдена");
    co_return;
  }
  writeJSON(w, 200, jobJSON(*job));
}

awaitable<void> Server::resolveStreams(Request& r, Response& w) {
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  std::optional<std::string> host, vendorID, xaddr, user, pass;
  std::optional<std::vector<int>> ports;
  if (!member(*j, "host", &host, w) || !member(*j, "vendor_id", &vendorID, w) ||
      !member(*j, "xaddr", &xaddr, w) || !member(*j, "ports", &ports, w) ||
      !member(*j, "user", &user, w) || !member(*j, "pass", &pass, w)) {
    co_return;
  }
  if (host.value_or("").empty()) {
    writeErrorMsg(w, 400, "не указан адрес устройства");
    co_return;
  }
  base::Context ctx = timeout(r, 40s);
  discovery::Device dev;
  dev.Host = *host;
  dev.VendorID = vendorID.value_or("").empty() ? discovery::kGenericID : *vendorID;
  dev.XAddr = xaddr.value_or("");
  dev.Ports = ports.value_or(std::vector<int>{});
  try {
    co_await discovery::Identify(ctx, dev, user.value_or(""), pass.value_or(""));
  } catch (const std::exception&) {
  }
  std::vector<discovery::StreamCandidate> streams;
  std::string failure;
  try {
    streams = co_await discovery::Streams(ctx, dev, user.value_or(""), pass.value_or(""));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 502, failure);
    co_return;
  }
  if (streams.empty()) {
    writeErrorMsg(w, 404, "адрес потока не определён");
    co_return;
  }
  const discovery::StreamCandidate* pick = &streams.front();
  for (const auto& s : streams) {
    if (s.Role == "main") {
      pick = &s;
      break;
    }
  }
  const std::string url = pick->URI;
  auto job = [ctx, url] { return probe::Run(ctx, url, "tcp", 8s).JSON(); };
  std::string report = co_await base::RunBlocking(job);
  nlohmann::ordered_json reply;
  reply["device"] = dev;
  reply["streams"] = nlohmann::ordered_json::array();
  for (const auto& s : streams) reply["streams"].push_back(s);
  reply["probe"] = base::json_decode(report);
  writeJSON(w, 200, reply);
}

awaitable<void> Server::connectProbe(Request& r, Response& w) {
  auto req = co_await connectRequest(r, w);
  if (!req) co_return;
  base::Context ctx = timeout(r, 90s);
  discovery::Connected c =
      co_await discovery::Connect(ctx, req->address, req->user, req->pass, req->mode, req->sub);
  nlohmann::ordered_json reply;
  if (c.Err) reply["error"] = messageOf(c.Err);
  reply["ok"] = !c.Err;
  reply["result"] = c.Result;
  writeJSON(w, 200, reply);
}

awaitable<void> Server::connectCamera(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, id)) co_return;
  auto req = co_await connectRequest(r, w);
  if (!req) co_return;
  std::optional<store::CameraDetail> cam;
  {
    base::Context readCtx = timeout(r, 10s);
    try {
      cam = co_await store::GetCameraDetail(readCtx, *deps_.pool, id);
    } catch (const std::exception&) {
      cam.reset();
    }
  }
  if (!cam) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return;
  }
  std::string address = req->address.empty() ? cam->Host : req->address;
  std::string user = req->user, pass = req->pass;
  if (pass.empty()) {
    // The stored password goes only to the stored camera: an address of
    // another host gets what the request carries, so nobody who sees only
    // "•••" can have it sent to a listener of their own.
    const std::string host = addressHost(address);
    const std::string stored = mainStream(*cam);
    const bool sameHost = req->address.empty() ||
                          (!host.empty() && (host == addressHost(cam->Host) ||
                                             host == addressHost(stored)));
    if (sameHost) {
      if (auto cr = userInfo(stored); cr && (user.empty() || user == cr->first)) {
        user = cr->first;
        pass = cr->second;
      }
    }
  }
  base::Context ctx = timeout(r, 90s);
  discovery::Connected c = co_await discovery::Connect(ctx, address, user, pass, req->mode, req->sub);
  const discovery::ConnectResult& res = c.Result;
  if (c.Err) {
    nlohmann::ordered_json reply;
    reply["error"] = messageOf(c.Err);
    reply["ok"] = false;
    reply["result"] = maskedResult(res);
    writeJSON(w, 200, reply);
    co_return;
  }
  std::string mainURI, subURI;
  for (const auto& s : res.Streams) {
    if (s.Role == "main") mainURI = s.URI;
    if (s.Role == "sub") subURI = s.URI;
  }
  if (mainURI.empty() && !res.Streams.empty()) mainURI = res.Streams.front().URI;
  if (mainURI.empty()) {
    nlohmann::ordered_json reply;
    reply["error"] = "основной поток не определён";
    reply["ok"] = false;
    reply["result"] = maskedResult(res);
    writeJSON(w, 200, reply);
    co_return;
  }
  const std::string host = res.Host.empty() ? cam->Host : res.Host;
  std::string failure;
  try {
    co_await store::UpdateCamera(ctx, *deps_.pool, id, std::nullopt, host, std::nullopt, mainURI,
                                 subURI);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "ошибка";
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  if (res.PTZ || !res.XAddr.empty()) {
    const bool ptz = res.PTZ ? true : cam->PTZSupported;
    const std::string xaddr = res.XAddr.empty() ? cam->ONVIFXAddr : res.XAddr;
    try {
      co_await store::SetPTZ(ctx, *deps_.pool, id, ptz, xaddr);
    } catch (const std::exception& e) {
      base::log::Warn("не сохранены сведения о повороте", {{"camera", id}, {"err", e}});
    }
    ptz_.drop(ptzKey(id));
  }
  for (const auto& s : res.Streams) {
    if (s.Width == 0 || s.Role.empty()) continue;
    store::Stream st;
    st.CameraID = cam->ID;
    st.Role = s.Role;
    st.Codec = "H264";
    st.Width = s.Width;
    st.Height = s.Height;
    st.Source = s.Source;
    try {
      co_await store::UpdateStreamProbe(ctx, *deps_.pool, st);
    } catch (const std::exception&) {
    }
  }
  store::JSONMap details;
  details["адрес"] = host;
  details["потоков"] = static_cast<std::int64_t>(res.Streams.size());
  details["перебрано"] = static_cast<std::int64_t>(res.Attempts.size());
  co_await audit(r, "camera.connect", "camera", id, std::move(details));

  bool restarted = false;
  if (deps_.startCamera) {
    if (!co_await stopRunning(w, id)) co_return;
    restarted = cam->Enabled;
    if (restarted) {
      try {
        co_await deps_.startCamera(deps_.ctx, cam->ID, cam->Name, mainURI);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "камера не запущена";
      }
    }
  }
  nlohmann::ordered_json reply;
  if (!failure.empty()) reply["error"] = failure;
  reply["ok"] = true;
  reply["restarted"] = restarted && failure.empty();
  reply["result"] = maskedResult(res);
  writeJSON(w, 200, reply);
}

awaitable<void> Server::vendors(Request&, Response& w) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : discovery::Vendors()) list.push_back(v);
  writeJSON(w, 200, {{"vendors", std::move(list)}});
  co_return;
}

}  // namespace korvanta::api
