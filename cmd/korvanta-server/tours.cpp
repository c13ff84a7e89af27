#include "tours.h"

#include "app.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "ptz/device.h"
#include "store/cameras.h"
#include "store/tours.h"

namespace korvanta::server {

namespace log = base::log;

awaitable<void> App::GotoPreset(base::Context ctx, std::string cameraID, std::string preset) {
  store::CameraDetail d = co_await store::GetCameraDetail(ctx, *db_, cameraID);
  if (!d.PTZSupported) throw base::errorf(kCameraNotPTZ, d.Name);
  auto [user, pass] = mainCredentials(d.Streams);
  const std::string addr = d.ONVIFXAddr.empty() ? d.Host : d.ONVIFXAddr;
  ptz::Device dev = co_await ptz::Device::Connect(ctx, addr, user, pass);
  co_await dev.GotoPreset(preset);
}

awaitable<std::shared_ptr<ptz::Runner>> startTours(base::Context root,
                                                   std::shared_ptr<store::DB> db,
                                                   std::shared_ptr<App> app) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The runner's tasks hold the app only while they move a camera.
  std::weak_ptr<App> weak = app;
  auto runner = std::make_shared<ptz::Runner>(
      ex, [weak](base::Context ctx, std::string cam, std::string preset) -> awaitable<void> {
        std::shared_ptr<App> a = weak.lock();
        if (!a) throw base::Error("сервер останавливается");
        co_await a->GotoPreset(ctx, cam, preset);
      });
  std::vector<store::Tour> tours;
  try {
    const std::string all;
    tours = co_await store::ListTours(root, *db, all);
  } catch (...) {
    log::Warn(kToursNotRead, {{"err", base::message(std::current_exception())}});
    co_return runner;
  }
  for (const store::Tour& t : tours) {
    if (!t.Running || !t.Steps || t.Steps->empty()) continue;
    std::vector<ptz::Step> steps;
    for (const auto& s : *t.Steps) steps.push_back({s.Preset, s.DwellSec});
    log::Info(kTourResumed, {{"обход", t.Name},
                             {"камера", t.CameraID},
                             {"положений", static_cast<int>(steps.size())}});
    runner->Start(root, t.CameraID, t.ID, std::move(steps));
  }
  co_return runner;
}

}  // namespace korvanta::server
