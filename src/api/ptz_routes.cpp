// PTZ control by hand: continuous moves, stop, presets; the pool of
// connected PTZ devices that those requests share.
#include "api/camera_uri.h"
#include "api/member_body.h"
#include "api/server.h"
#include "base/uuid.h"
#include "base/format.h"
#include "config/chain.h"
#include "ptz/device.h"
#include "store/cameras.h"
#include "store/settings.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string failureText(const std::exception& e, std::string_view fallback) {
  std::string s = e.what();
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace

std::shared_ptr<ptz::Device> ptzPool::get(const std::string& camera) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = devices_.find(camera);
  return it == devices_.end() ? nullptr : it->second;
}

void ptzPool::put(const std::string& camera, std::shared_ptr<ptz::Device> d) {
  std::lock_guard<std::mutex> l(mu_);
  devices_[camera] = std::move(d);
}

void ptzPool::drop(const std::string& camera) {
  std::lock_guard<std::mutex> l(mu_);
  devices_.erase(camera);
}

awaitable<std::shared_ptr<ptz::Device>> Server::ptzDevice(Request& r, Response& w, std::string id) {
  // A text that is no camera id names no camera and reaches no database.
  if (!base::UUID::TryParse(id)) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return nullptr;
  }
  std::shared_ptr<ptz::Device> dev;
  std::string failure = "камера не подключена";
  try {
    dev = co_await connectPTZ(r, id);
  } catch (const std::exception& e) {
    failure = failureText(e, "камера не подключена");
  }
  if (!dev) writeErrorMsg(w, 502, failure);
  co_return dev;
}

awaitable<std::shared_ptr<ptz::Device>> Server::connectPTZ(Request& r, std::string id) {
  const std::string key = ptzKey(id);
  if (auto d = ptz_.get(key)) co_return d;
  base::Context ctx = timeout(r, 10s);
  store::CameraDetail cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
  if (!cam.PTZSupported) {
    throw base::Error(base::sprintf("камера «%s» не помечена как поворотная", cam.Name));
  }
  // Only the main stream's credentials: they are the ones the camera's
  // operator account uses.
  const auto [user, pass] = credentialsFromURI(mainStream(cam));
  const std::string address = cam.ONVIFXAddr.empty() ? cam.Host : cam.ONVIFXAddr;
  ptz::Device dev = co_await ptz::Device::Connect(ctx, address, user, pass);
  bool haveChain = false;
  config::Chain chain;
  try {
    chain = co_await store::CameraChain(ctx, *deps_.pool, cam.ID);
    haveChain = true;
  } catch (const std::exception&) {
    haveChain = false;
  }
  if (haveChain) dev.Timeout = std::chrono::seconds(chain.Int("ptz.command_timeout_sec"));
  auto shared = std::make_shared<ptz::Device>(std::move(dev));
  ptz_.put(key, shared);
  co_return shared;
}

awaitable<void> Server::ptzControl(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, id)) co_return;
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  std::optional<std::string> action, preset, name;
  std::optional<double> pan, tilt, zoom;
  if (!member(*j, "action", &action, w) || !member(*j, "pan", &pan, w) ||
      !member(*j, "tilt", &tilt, w) || !member(*j, "zoom", &zoom, w) ||
      !member(*j, "preset", &preset, w) || !member(*j, "name", &name, w)) {
    co_return;
  }
  std::shared_ptr<ptz::Device> dev = co_await ptzDevice(r, w, id);
  if (!dev) co_return;
  const std::string act = action.value_or("");
  std::string token;
  std::string failure;
  try {
    if (act == "move") {
      co_await dev->Move(pan.value_or(0), tilt.value_or(0), zoom.value_or(0));
    } else if (act == "stop") {
      co_await dev->Stop();
    } else if (act == "goto") {
      co_await dev->GotoPreset(preset.value_or(""));
    } else if (act == "save") {
      token = co_await dev->SetPreset(trimmed(name.value_or("")));
    } else {
      writeErrorMsg(w, 400, "неизвестная команда поворота");
      co_return;
    }
  } catch (const std::exception& e) {
    failure = failureText(e, "команда не выполнена");
  }
  if (!failure.empty()) {
    // The next command connects afresh: the camera may have restarted or
    // changed its credentials.
    ptz_.drop(ptzKey(id));
    writeErrorMsg(w, 502, failure);
    co_return;
  }
  if (act == "save") {
    store::JSONMap details;
    details["name"] = name.value_or("");
    co_await audit(r, "camera.ptz.preset", "camera", id, std::move(details));
    writeJSON(w, 200, {{"ok", true}, {"preset", token}});
    co_return;
  }
  writeJSON(w, 200, {{"ok", true}});
}

awaitable<void> Server::ptzPresets(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, id)) co_return;
  std::shared_ptr<ptz::Device> dev = co_await ptzDevice(r, w, id);
  if (!dev) co_return;
  std::vector<ptz::Preset> presets;
  std::string failure;
  try {
    presets = co_await dev->Presets();
  } catch (const std::exception& e) {
    failure = failureText(e, "положения не прочитаны");
  }
  if (!failure.empty()) {
    ptz_.drop(ptzKey(id));
    writeErrorMsg(w, 502, failure);
    co_return;
  }
  nlohmann::ordered_json list;  // null when the camera has none
  for (const ptz::Preset& p : presets) list.push_back({{"token", p.Token}, {"name", p.Name}});
  nlohmann::ordered_json reply;
  reply["presets"] = std::move(list);
  writeJSON(w, 200, reply);
}

}  // namespace korvanta::api
