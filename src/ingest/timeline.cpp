#include "ingest/timeline.h"

#include <utility>

namespace korvanta::ingest {

timeline::timeline(base::Duration threshold, std::function<base::Time()> now)
    : threshold_(threshold), now_(std::move(now)) {}

timeline::Point timeline::next(base::Duration raw) {
  const base::Time now = now_();
  if (!started_) {
    started_ = true;
    origin_ = now - raw;
    lastRaw_ = raw;
    lastOut_ = now;
    return {now, false};
  }
  const base::Duration diff = raw - lastRaw_;
  if (diff.count() < 0 || diff > threshold_) {
    base::Duration step = interval_;
    if (step.count() <= 0) step = now - lastOut_;
    if (step.count() <= 0) step = std::chrono::milliseconds(1);
    lastOut_ = lastOut_ + step;
    lastRaw_ = raw;
    origin_ = lastOut_ - raw;
    return {lastOut_, true};
  }
  if (diff.count() > 0) {
    interval_ = interval_.count() == 0 ? diff : (7 * interval_ + diff) / 8;
  }
  lastRaw_ = raw;
  lastOut_ = origin_ + raw;
  return {lastOut_, false};
}

}  // namespace korvanta::ingest
