// The recording gate: decides for every main-track frame, from the mode in
// force (the stored mode or the weekly grid's slot) and the detector's
// motion reports with their post-roll, whether the frame is recorded, and
// when recording starts or stops.
#pragma once

#include <shared_mutex>
#include <utility>

#include "base/time.h"
#include "schedule/schedule.h"

namespace korvanta::camera {

// One decision of the gate.
struct Decision {
  bool write = false;             // record this frame
  bool startWithPreroll = false;  // recording starts now in a mode other than continuous
  bool stop = false;              // recording stops now
  schedule::Mode mode;            // the mode in force

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The mode byte a channel option gives; 0 means continuous.
inline schedule::Mode EffectiveMode(schedule::Mode m) {
  return m.c == 0 ? schedule::kContinuous : m;
}

class Gate {
 public:
  // calendar turns an instant into the local calendar the grid is read in
  // (default: the process's zone); clock is the wall clock of State's "now".
  Gate(schedule::Mode mode, schedule::Grid grid, bool use_grid, base::Duration postroll,
       schedule::Cursor::Calendar calendar = {}, schedule::Cursor::Clock clock = {});
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void SetParams(schedule::Mode mode, schedule::Grid grid, bool use_grid, base::Duration postroll);
  // The detector's report for the analysed frame at t.
  void SetMotion(bool motion, base::Time t);
  // The decision for a main-track frame at t; updates the recording state.
  Decision Decide(base::Time t);
  // The mode in force at t and whether the last decision was to record;
  // changes nothing.
  std::pair<schedule::Mode, bool> State(base::Time t) const;
  // The mode in force now.
  std::pair<schedule::Mode, bool> StateNow() const { return State(now()); }
  // The grid is used and is not 672 slots long (it reads "-" everywhere).
  bool ScheduleMissing() const;

 private:
  base::Time now() const { return clock_ ? clock_() : base::Time::Now(); }

  const schedule::Cursor::Calendar calendar_;
  const schedule::Cursor::Clock clock_;
  mutable std::shared_mutex mu_;
  schedule::Mode mode_;
  schedule::Grid grid_;
  bool useGrid_ = false;
  base::Duration postroll_{0};
  bool inMotion_ = false;
  base::Time until_;
  bool recording_ = false;
  schedule::Cursor cursor_;  // Decide's per-frame slot cache
};

}  // namespace korvanta::camera
