// Encoder quality of a camera's media profiles over ONVIF: read with the
// allowed ranges, write one profile's settings and restart the channel.
#include "api/camera_uri.h"
#include "api/member_body.h"
#include "api/server.h"
#include "camera/manager.h"
#include "discovery/identity.h"
#include "discovery/quality.h"
#include "discovery/vendors.h"
#include "store/cameras.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

// The ONVIF device the encoder calls go to.
discovery::Device cameraDevice(const store::CameraDetail& c) {
  discovery::Device d;
  d.Host = c.Host;
  d.VendorID = c.VendorProfile.empty() ? discovery::kGenericID : c.VendorProfile;
  d.XAddr = c.ONVIFXAddr;
  return d;
}

}  // namespace

awaitable<std::optional<store::CameraDetail>> Server::qualityCamera(Request& r, Response& w,
                                                                     const std::string& id) {
  base::Context ctx = timeout(r, 10s);
  std::optional<store::CameraDetail> cam;
  try {
    cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
  } catch (const std::exception&) {
    cam.reset();
  }
  if (!cam) writeErrorMsg(w, 404, "камера не найдена");
  co_return cam;
}

awaitable<void> Server::cameraQuality(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, id)) co_return;
  auto cam = co_await qualityCamera(r, w, id);
  if (!cam) co_return;
  base::Context ctx = timeout(r, 30s);
  const auto [user, pass] = cameraCreds(*cam);
  const discovery::Device dev = cameraDevice(*cam);
  std::vector<discovery::Quality> profiles;
  std::string failure;
  try {
    profiles = co_await discovery::Qualities(ctx, dev, user, pass);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "ошибка";
  }
  if (!failure.empty()) {
    nlohmann::ordered_json reply;
    reply["error"] = failure;
    reply["streams"] = nlohmann::ordered_json::array();
    writeJSON(w, 200, reply);
    co_return;
  }
  std::int64_t biggest = 0;
  for (const auto& q : profiles) biggest = std::max(biggest, q.Width * q.Height);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const discovery::Quality& q = profiles[i];
    nlohmann::ordered_json v;
    v["role"] = i == 0 || q.Width * q.Height >= biggest ? "main" : "sub";
    const nlohmann::ordered_json fields = q;
    for (auto it = fields.begin(); it != fields.end(); ++it) v[it.key()] = it.value();
    nlohmann::ordered_json options;
    bool read = true;
    discovery::QualityOptions o;
    try {
      o = co_await discovery::AllowedQuality(ctx, dev, user, pass, q.ProfileToken);
    } catch (const std::exception&) {
      read = false;
    }
    options = read ? nlohmann::ordered_json(o) : nlohmann::ordered_json(discovery::QualityOptions{});
    if (!read) options["resolutions"] = nullptr;
    v["options"] = std::move(options);
    list.push_back(std::move(v));
  }
  writeJSON(w, 200, {{"streams", std::move(list)}});
}

awaitable<void> Server::setCameraQuality(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, id)) co_return;
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  std::optional<std::string> profileToken, encoderToken, profile, encoding;
  std::optional<int> width, height, fps, bitrate, gop;
  std::optional<double> quality;
  if (!member(*j, "profile_token", &profileToken, w) ||
      !member(*j, "encoder_token", &encoderToken, w) || !member(*j, "profile", &profile, w) ||
      !member(*j, "encoding", &encoding, w) || !member(*j, "width", &width, w) ||
      !member(*j, "height", &height, w) || !member(*j, "fps", &fps, w) ||
      !member(*j, "bitrate_kbps", &bitrate, w) || !member(*j, "gop", &gop, w) ||
      !member(*j, "quality", &quality, w)) {
    co_return;
  }
  auto cam = co_await qualityCamera(r, w, id);
  if (!cam) co_return;
  discovery::Quality q;
  q.ProfileToken = profileToken.value_or("");
  q.EncoderToken = encoderToken.value_or("");
  q.Profile = profile.value_or("");
  q.Encoding = encoding.value_or("");
  q.Width = width.value_or(0);
  q.Height = height.value_or(0);
  q.FPS = fps.value_or(0);
  q.Bitrate = bitrate.value_or(0);
  q.Gop = gop.value_or(0);
  q.QualityLevel = quality.value_or(0);
  base::Context ctx = timeout(r, 30s);
  const auto [user, pass] = cameraCreds(*cam);
  const discovery::Device dev = cameraDevice(*cam);
  std::string failure;
  try {
    co_await discovery::SetQuality(ctx, dev, user, pass, q);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "ошибка";
  }
  if (!failure.empty()) {
    writeJSON(w, 200, {{"error", failure}, {"ok", false}});
    co_return;
  }
  store::JSONMap details;
  details["поток"] = q.Profile;
  details["разрешение"] = q.Width;
  details["кадров"] = q.FPS;
  co_await audit(r, "camera.quality", "camera", id, std::move(details));

  bool restarted = false;
  const std::string uri = mainStream(*cam);
  if (deps_.startCamera && cam->Enabled && !uri.empty()) {
    if (deps_.cams && deps_.cams->Get(id)) {
      try {
        co_await stopCamera(id);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "ошибка";
      }
      if (!failure.empty()) {
        writeErrorMsg(w, 500, "Не удалось остановить работающий канал: " + failure);
        co_return;
      }
    }
    // The channel picks up the new encoding; it outlives the request.
    try {
      co_await deps_.startCamera(deps_.ctx, cam->ID, cam->Name, uri);
      restarted = true;
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "камера не запущена";
    }
  }
  nlohmann::ordered_json reply;
  if (!failure.empty()) reply["error"] = failure;
  reply["ok"] = true;
  reply["restarted"] = restarted;
  writeJSON(w, 200, reply);
}

}  // namespace korvanta::api
