#include "ptz/tours.h"

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"

namespace korvanta::ptz {

namespace log = base::log;

Runner::Runner(boost::asio::any_io_executor ex, GoTo goTo, Wait wait)
    : ex_(std::move(ex)), s_(std::make_shared<state>()) {
  s_->goTo = std::move(goTo);
  s_->wait = std::move(wait);
  if (!s_->wait) {
    s_->wait = [](base::Context ctx, base::Duration d) -> awaitable<void> {
      co_await base::Sleep(ctx, d);
    };
  }
}

Runner::~Runner() {
  std::lock_guard<std::mutex> l(s_->mu);
  for (auto& [cam, run] : s_->running) run->cancel.Cancel();
}

void Runner::Start(base::Context ctx, std::string cameraID, std::string tourID,
                   std::vector<Step> steps) {
  if (steps.empty()) return;
  auto run = std::make_shared<tourRun>(tourRun{tourID, ctx.WithCancel()});
  {
    std::lock_guard<std::mutex> l(s_->mu);
    auto it = s_->running.find(cameraID);
    if (it != s_->running.end()) it->second->cancel.Cancel();
    s_->running[cameraID] = run;
  }
  auto task = [](std::shared_ptr<state> s, std::shared_ptr<tourRun> run, std::string cam,
                 std::string tour, std::vector<Step> steps) -> awaitable<void> {
    try {
      co_await loop(s, run->cancel, cam, tour, std::move(steps));
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> l(s->mu);
      auto it = s->running.find(cam);
      // A tour that replaced this one keeps its entry.
      if (it != s->running.end() && it->second == run) s->running.erase(it);
    }
    run->cancel.Cancel();
  };
  base::Spawn(ex_, task(s_, run, std::move(cameraID), std::move(tourID), std::move(steps)),
              "ptz-tour");
}

bool Runner::ActiveTour(const std::string& cameraID, const std::string& tourID) const {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->running.find(cameraID);
  return it != s_->running.end() && it->second->id == tourID;
}

bool Runner::StopTour(const std::string& cameraID, const std::string& tourID) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->running.find(cameraID);
  if (it == s_->running.end() || it->second->id != tourID) return false;
  it->second->cancel.Cancel();
  s_->running.erase(it);
  return true;
}

awaitable<void> Runner::loop(std::shared_ptr<state> s, base::Context ctx, std::string cameraID,
                             std::string tourID, std::vector<Step> steps) {
  for (std::size_t i = 0;; i = (i + 1) % steps.size()) {
    if (ctx.Done()) co_return;
    const Step& step = steps[i];
    try {
      co_await s->goTo(ctx, cameraID, step.Preset);
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      log::Warn(kStepFailed, {{"камера", cameraID},
                              {"обход", tourID},
                              {"положение", step.Preset},
                              {"err", base::message(err)}});
    }
    // Measured from the end of the move, so a slow camera still dwells.
    const base::Duration dwell =
        std::max<base::Duration>(std::chrono::seconds(step.DwellSec), kMinDwell);
    try {
      co_await s->wait(ctx, dwell);
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace korvanta::ptz
