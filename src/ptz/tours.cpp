#include "ptz/tours.h"

#include <memory>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"

namespace korvanta::ptz {

namespace log = base::log;

Runner::Runner(boost::asio::any_io_executor ex, GoTo goTo, Wait wait)
    : ex_(std::move(ex)), goTo_(std::move(goTo)), wait_(std::move(wait)) {
  if (!wait_) {
    wait_ = [](base::Context ctx, base::Duration d) -> awaitable<void> {
      co_await base::Sleep(ctx, d);
    };
  }
}

Runner::~Runner() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [cam, run] : running_) run->cancel.Cancel();
}

void Runner::Start(base::Context ctx, std::string cameraID, std::string tourID,
                   std::vector<Step> steps) {
  if (steps.empty()) return;
  auto run = std::make_shared<tourRun>(tourRun{tourID, ctx.WithCancel()});
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = running_.find(cameraID);
    if (it != running_.end()) it->second->cancel.Cancel();
    running_[cameraID] = run;
  }
  // The task keeps what it needs itself: it may outlive a Start caller's
  // vector, never the runner (whose end cancels every tour).
  auto task = [](Runner* self, std::shared_ptr<tourRun> run, std::string cam, std::string tour,
                 std::vector<Step> steps) -> awaitable<void> {
    try {
      co_await self->loop(run->cancel, cam, tour, std::move(steps));
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> l(self->mu_);
      auto it = self->running_.find(cam);
      if (it != self->running_.end() && it->second == run) self->running_.erase(it);
    }
    run->cancel.Cancel();
  };
  base::Spawn(ex_, task(this, run, std::move(cameraID), std::move(tourID), std::move(steps)),
              "ptz-tour");
}

bool Runner::ActiveTour(const std::string& cameraID, const std::string& tourID) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = running_.find(cameraID);
  return it != running_.end() && it->second->id == tourID;
}

bool Runner::StopTour(const std::string& cameraID, const std::string& tourID) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = running_.find(cameraID);
  if (it == running_.end() || it->second->id != tourID) return false;
  it->second->cancel.Cancel();
  running_.erase(it);
  return true;
}

awaitable<void> Runner::loop(base::Context ctx, std::string cameraID, std::string tourID,
                             std::vector<Step> steps) {
  for (std::size_t i = 0;; i = (i + 1) % steps.size()) {
    if (ctx.Done()) co_return;
    const Step& step = steps[i];
    try {
      co_await goTo_(ctx, cameraID, step.Preset);
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      log::Warn(kStepFailed, {{"камера", cameraID},
                              {"обход", tourID},
                              {"положение", step.Preset},
                              {"err", base::message(err)}});
    }
    const base::Duration dwell =
        std::max<base::Duration>(std::chrono::seconds(step.DwellSec), kMinDwell);
    try {
      co_await wait_(ctx, dwell);
    } catch (...) {
      co_return;
    }
    if (ctx.Done()) co_return;
  }
}

}  // namespace korvanta::ptz
