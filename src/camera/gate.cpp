#include "camera/gate.h"

#include <mutex>

namespace korvanta::camera {

Gate::Gate(schedule::Mode mode, schedule::Grid grid, bool use_grid, base::Duration postroll,
           schedule::Cursor::Calendar calendar, schedule::Cursor::Clock clock)
    : calendar_(std::move(calendar)),
      clock_(std::move(clock)),
      mode_(EffectiveMode(mode)),
      grid_(std::move(grid)),
      useGrid_(use_grid),
      postroll_(postroll),
      cursor_(calendar_, clock_) {}

void Gate::SetParams(schedule::Mode mode, schedule::Grid grid, bool use_grid,
                     base::Duration postroll) {
  std::unique_lock lk(mu_);
  mode_ = EffectiveMode(mode);
  grid_ = std::move(grid);
  useGrid_ = use_grid;
  postroll_ = postroll;
}

void Gate::SetMotion(bool motion, base::Time t) {
  std::unique_lock lk(mu_);
  if (motion) {
    inMotion_ = true;
    until_ = t + postroll_;
  } else if (inMotion_) {
    inMotion_ = false;
    until_ = t + postroll_;
  }
}

Decision Gate::Decide(base::Time t) {
  std::unique_lock lk(mu_);
  Decision d;
  d.mode = useGrid_ ? cursor_.At(grid_, t) : mode_;
  switch (d.mode.c) {
    case 'c':
      d.write = true;
      break;
    case 'e':
    case 'm':
      d.write = inMotion_ || t.Before(until_);
      break;
    default:
      d.write = false;
  }
  if (d.write && !recording_) {
    d.startWithPreroll = d.mode != schedule::kContinuous;
  } else if (!d.write && recording_) {
    d.stop = true;
  }
  recording_ = d.write;
  return d;
}

std::pair<schedule::Mode, bool> Gate::State(base::Time t) const {
  std::shared_lock lk(mu_);
  schedule::Mode m = mode_;
  if (useGrid_) m = calendar_ ? grid_.At(calendar_(t)) : grid_.At(t);
  return {m, recording_};
}

bool Gate::ScheduleMissing() const {
  std::shared_lock lk(mu_);
  return useGrid_ && !grid_.Valid();
}

}  // namespace korvanta::camera
