// Camera endpoints: the visible list with live figures, one camera with its
// live state and resolved settings, add, change, delete and a still picture.
#include <algorithm>

#include "api/archive.h"
#include "api/camera_uri.h"
#include "api/member_body.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "config/chain.h"
#include "config/json.h"
#include "config/registry.h"
#include "ptz/tours.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "store/tours.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopFailed = "Не удалось остановить работающий канал: ";

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Frames per second and kbit/s over the span between first and last frame;
// nothing when that span is empty.
std::optional<std::pair<double, std::int64_t>> measuredRates(const ingest::Stats& st) {
  if (st.FirstFrameAt.IsZero() || st.LastFrameAt.IsZero()) return std::nullopt;
  const double span = std::chrono::duration<double>(st.LastFrameAt - st.FirstFrameAt).count();
  if (span <= 0) return std::nullopt;
  const double fps = static_cast<double>(st.Frames - 1) / span;
  const auto kbps = static_cast<std::int64_t>(8.0 * static_cast<double>(st.Bytes) / span / 1000);
  return std::make_pair(fps, kbps);
}

// The items whose camera the caller may see, in their order.
template <class T, class F>
std::vector<T> visible(const Request& r, std::vector<T> items, F id) {
  const auth::User* u = userFrom(r);
  if (u == nullptr) return {};
  if (u->Can(auth::kSystemAdmin)) return items;
  std::vector<T> out;
  for (auto& it : items) {
    if (u->VisibleCamera(id(it))) out.push_back(std::move(it));
  }
  return out;
}

// The camera-level parameters in registry order, each resolved along the
// chain.
nlohmann::ordered_json resolvedViews(const config::Chain& chain) {
  const auto all = chain.ResolveAll();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const config::Param& p : config::All()) {
    if (p.Level != config::LevelCamera) continue;
    auto it = all.find(p.Key);
    if (it == all.end()) continue;
    nlohmann::ordered_json v;
    v["key"] = it->second.Key;
    v["value"] = config::ToJSON(it->second.Value);
    v["origin"] = it->second.Origin.String();
    v["inherited"] = it->second.Inherited;
    out.push_back(std::move(v));
  }
  return out;
}

nlohmann::ordered_json startReply(bool ok, bool restarted, const std::string& failure) {
  nlohmann::ordered_json j;
  if (!failure.empty()) j["error"] = failure;
  j["ok"] = ok;
  j["restarted"] = restarted;
  return j;
}

}  // namespace

std::string Server::ptzKey(std::string_view id) {
  if (auto u = base::UUID::TryParse(id)) return u->ToString();
  return std::string(id);
}

// Stops the camera's running channel, if any; a failure answers 500 and
// gives false.
awaitable<bool> Server::stopRunning(Response& w, const std::string& id) {
  if (!deps_.cams || !deps_.cams->Get(id)) co_return true;
  std::string failure;
  try {
    co_await stopCamera(id);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "ошибка";
  }
  if (failure.empty()) co_return true;
  writeErrorMsg(w, 500, std::string(kStopFailed) + failure);
  co_return false;
}

awaitable<void> Server::listCameras(Request& r, Response& w) {
  base::Context ctx = timeout(r, 5s);
  std::vector<store::Camera> rows;
  try {
    rows = co_await store::ListCameras(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  rows = visible(r, std::move(rows), [](const store::Camera& c) { return c.ID; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const store::Camera& c : rows) {
    nlohmann::ordered_json v;
    v["id"] = c.ID;
    v["name"] = c.Name;
    v["host"] = c.Host;
    v["enabled"] = c.Enabled;
    v["state"] = c.State;
    v["running"] = false;
    v["frames"] = 0;
    v["keyframes"] = 0;
    v["fps"] = 0;
    v["kbps"] = 0;
    v["reconnects"] = 0;
    v["pts_jumps"] = 0;
    v["subscribers"] = 0;
    v["segments"] = 0;
    v["ptz"] = c.PTZSupported;
    v["pool_id"] = c.PoolID.value_or("");
    v["has_sub"] = false;
    if (auto ch = deps_.cams ? deps_.cams->Get(c.ID) : nullptr) {
      const ingest::Stats st = ch->Stats();
      v["state"] = std::string(ch->State());
      v["running"] = true;
      v["frames"] = st.Frames;
      v["keyframes"] = st.Keyframes;
      if (auto rates = measuredRates(st)) {
        v["fps"] = rates->first;
        v["kbps"] = rates->second;
      }
      v["reconnects"] = st.Reconnects;
      v["pts_jumps"] = st.PTSJumps;
      v["subscribers"] = ch->Subscribers();
      v["segments"] = ch->SegmentCount();
      v["has_sub"] = ch->HasSub();
    }
    list.push_back(std::move(v));
  }
  nlohmann::ordered_json reply;
  reply["cameras"] = std::move(list);
  writeJSON(w, 200, reply);
}

awaitable<void> Server::addCamera(Request& r, Response& w) {
  base::Context ctx = timeout(r, 10s);
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  std::optional<std::string> name, host, mainURI, subURI, xaddr;
  std::optional<bool> ptz;
  if (!member(*j, "name", &name, w) || !member(*j, "host", &host, w) ||
      !member(*j, "main", &mainURI, w) || !member(*j, "sub", &subURI, w) ||
      !member(*j, "ptz", &ptz, w) || !member(*j, "onvif_xaddr", &xaddr, w)) {
    co_return;
  }
  const std::string main = mainURI.value_or("");
  if (main.empty()) {
    writeErrorMsg(w, 400, "нужен адрес основного потока");
    co_return;
  }
  std::string camName = name.value_or("");
  if (trimmed(camName).empty()) camName = co_await store::NextCameraName(ctx, *deps_.pool);
  std::map<std::string, std::string> streams{{"main", main}};
  if (!subURI.value_or("").empty()) streams["sub"] = *subURI;

  std::string id, failure;
  try {
    id = co_await store::AddCamera(ctx, *deps_.pool, camName, host.value_or(""),
                                   std::move(streams));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  store::JSONMap details;
  details["name"] = camName;
  co_await audit(r, "camera.create", "camera", id, std::move(details));
  if (ptz.value_or(false) || !xaddr.value_or("").empty()) {
    try {
      co_await store::SetPTZ(ctx, *deps_.pool, id, ptz.value_or(false), xaddr.value_or(""));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      writeErrorMsg(w, 500, failure);
      co_return;
    }
  }
  if (!deps_.startCamera) {
    failure = "запуск камер недоступен";
  } else {
    try {
      co_await deps_.startCamera(ctx, id, camName, main);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "камера не запущена";
    }
  }
  nlohmann::ordered_json reply;
  if (!failure.empty()) reply["error"] = failure;
  reply["id"] = id;
  reply["started"] = failure.empty();
  writeJSON(w, 201, reply);
}

awaitable<void> Server::cameraDetail(Request& r, Response& w) {
  base::Context ctx = timeout(r, 5s);
  const std::string id(r.PathValue("id"));
  const auth::User* u = userFrom(r);
  if (!auth::VisibleCamera(u, id)) {
    co_await allowCamera(w, r, auth::kLiveView, id);
    co_return;
  }
  std::optional<store::CameraDetail> cam;
  try {
    cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
  } catch (const std::exception&) {
    cam.reset();
  }
  if (!cam) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return;
  }
  const bool manage = auth::CanCamera(u, auth::kCameraManage, id);
  if (!manage) cam->ONVIFXAddr.clear();
  for (store::Stream& s : cam->Streams) s.URI = manage ? maskPassword(s.URI) : "";
  nlohmann::ordered_json camera = store::ToJSON(*cam);
  if (camera["streams"].is_null()) camera["streams"] = nlohmann::ordered_json::array();
  w.Header().Set("Cache-Control", "private, no-store");

  // Members of the live state in the order of their keys.
  nlohmann::ordered_json live;
  auto ch = deps_.cams ? deps_.cams->Get(cam->ID) : nullptr;
  if (ch) {
    const ingest::Stats st = ch->Stats();
    const auto [mode, writes] = ch->RecordState();
    auto [text, det] = recordingStatus(*ch);
    const auto rates = measuredRates(st);
    live["audio_codec"] = st.AudioCodec;
    live["audio_error"] = st.AudioError;
    live["audio_receiving"] = st.AudioReceiving;
    live["detector"] = std::move(det);
    if (rates) live["fps"] = rates->first;
    live["frames"] = st.Frames;
    live["has_sub"] = ch->HasSub();
    if (rates) live["kbps"] = rates->second;
    live["reconnects"] = st.Reconnects;
    live["record_mode"] = std::string(mode);
    live["recording"] = writes;
    live["recording_status"] = text;
  }
  live["running"] = ch != nullptr;
  if (ch) live["state"] = std::string(ch->State());

  std::string failure;
  nlohmann::ordered_json settings;
  try {
    const config::Chain chain = co_await store::CameraChain(ctx, *deps_.pool, cam->ID);
    settings = resolvedViews(chain);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  nlohmann::ordered_json reply;
  reply["camera"] = std::move(camera);
  reply["live"] = std::move(live);
  reply["settings"] = std::move(settings);
  writeJSON(w, 200, reply);
}

awaitable<void> Server::updateCamera(Request& r, Response& w) {
  base::Context ctx = timeout(r, 15s);
  const std::string path(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, path)) co_return;
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  const std::optional<std::string> key = cameraKey(path);
  if (!key) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return;
  }
  const std::string& id = *key;
  std::optional<std::string> name, host, mainURI, subURI, xaddr;
  std::optional<bool> enabled, ptz;
  if (!member(*j, "name", &name, w) || !member(*j, "host", &host, w) ||
      !member(*j, "enabled", &enabled, w) || !member(*j, "main", &mainURI, w) ||
      !member(*j, "sub", &subURI, w) || !member(*j, "ptz", &ptz, w) ||
      !member(*j, "onvif_xaddr", &xaddr, w)) {
    co_return;
  }
  std::string failure;
  bool unknown = false;
  try {
    co_await store::UpdateCamera(ctx, *deps_.pool, id, name, host, enabled, mainURI, subURI);
  } catch (const std::exception& e) {
    failure = e.what();
    unknown = base::is(e, store::ErrNoRows);
  }
  if (unknown) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return;
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 400, failure);
    co_return;
  }
  if (ptz || xaddr) {
    std::optional<store::CameraDetail> cam;
    try {
      cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!cam) {
      writeErrorMsg(w, 404, failure);
      co_return;
    }
    try {
      co_await store::SetPTZ(ctx, *deps_.pool, id, ptz.value_or(cam->PTZSupported),
                             xaddr.value_or(cam->ONVIFXAddr));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      writeErrorMsg(w, 500, failure);
      co_return;
    }
    ptz_.drop(ptzKey(id));
  }
  co_await audit(r, "camera.update", "camera", id);

  const bool restarted = mainURI || subURI || enabled;
  if (restarted && deps_.startCamera) {
    if (!co_await stopRunning(w, id)) co_return;
    std::optional<store::CameraDetail> cam;
    try {
      cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
    } catch (const std::exception&) {
      cam.reset();
    }
    const std::string uri = cam ? mainStream(*cam) : "";
    if (cam && cam->Enabled && !uri.empty()) {
      // The channel outlives the request: it starts under the server's context.
      try {
        co_await deps_.startCamera(deps_.ctx, cam->ID, cam->Name, uri);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "камера не запущена";
      }
      if (!failure.empty()) {
        writeJSON(w, 200, startReply(true, false, failure));
        co_return;
      }
    }
  }
  writeJSON(w, 200, startReply(true, restarted, ""));
}

awaitable<void> Server::deleteCamera(Request& r, Response& w) {
  base::Context ctx = timeout(r, 10s);
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, id)) co_return;
  if (!cameraKey(id)) {
    // Names no camera: answered as the store answers an unknown one.
    writeErrorMsg(w, 404, "камера " + id + " не найдена");
    co_return;
  }
  std::string failure;
  if (!co_await stopRunning(w, id)) co_return;
  // The tours are read first: their rows go with the camera.
  std::vector<store::Tour> tours;
  if (deps_.tours) {
    try {
      tours = co_await store::ListTours(ctx, *deps_.pool, id);
    } catch (const std::exception& e) {
      base::log::Warn("обходы удаляемой камеры не прочитаны", {{"camera", id}, {"err", e}});
    }
  }
  try {
    co_await store::DeleteCamera(ctx, *deps_.pool, id);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "камера не найдена";
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 404, failure);
    co_return;
  }
  // Nothing may drive a camera that is gone.
  for (const store::Tour& t : tours) deps_.tours->StopTour(t.CameraID, t.ID);
  ptz_.drop(ptzKey(id));
  co_await audit(r, "camera.delete", "camera", id);
  writeJSON(w, 200, {{"ok", true}});
}

awaitable<void> Server::cameraSnapshot(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kLiveView, id)) co_return;
  auto ch = deps_.cams ? deps_.cams->Get(id) : nullptr;
  if (!ch) {
    writeErrorMsg(w, 404, "канал не запущен");
    co_return;
  }
  const std::string quality = r.Query("quality") == "sub" ? "sub" : "main";
  base::Context ctx = r.Ctx;
  std::string jpeg, failure;
  try {
    // ffmpeg decodes for up to 5 s: off the event loop.
    auto job = [ch, ctx, quality] { return ch->Snapshot(ctx, quality); };
    jpeg = co_await base::RunBlocking(job);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "снимок не получен";
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 503, failure);
    co_return;
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(jpeg);
}

}  // namespace korvanta::api
