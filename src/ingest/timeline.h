// The timeline of one RTSP session: RTP presentation times onto the
// server's wall clock. Anchored at the first frame and at every jump; in
// between, output follows the camera's clock exactly.
#pragma once

#include <functional>

#include "base/time.h"

namespace korvanta::ingest {

class timeline {
 public:
  struct Point {
    base::Time at;
    bool jump = false;
  };

  // now is the wall clock (tests give their own).
  explicit timeline(base::Duration threshold,
                    std::function<base::Time()> now = [] { return base::Time::Now(); });

  // The wall-clock time of a video access unit whose RTP time, as a span
  // from the session's time base, is raw.
  Point next(base::Duration raw);

  // The next call anchors on the wall clock afresh, as the first does.
  void restart() { started_ = false; }

  bool started() const { return started_; }
  // Wall-clock time of raw time 0, and the last answered time.
  base::Time origin() const { return origin_; }
  base::Time lastOut() const { return lastOut_; }
  base::Duration interval() const { return interval_; }

 private:
  base::Duration threshold_;
  std::function<base::Time()> now_;
  bool started_ = false;
  base::Time origin_;
  base::Duration lastRaw_{0};
  base::Time lastOut_;
  base::Duration interval_{0};
};

// The session's timeline with the given jump threshold.
inline timeline newTimeline(base::Duration threshold) { return timeline(threshold); }

}  // namespace korvanta::ingest
