#include "camera/record.h"

#include <new>

#include <nlohmann/json.hpp>

#include "config/registry.h"
#include "resource/resources.h"

namespace korvanta::camera {

void to_json(nlohmann::ordered_json& j, const RecordingQueueStats& s) {
  // Nothing committed yet reads as the first second of year 1, which the
  // web interface takes for "none".
  j = nlohmann::ordered_json{
      {"bytes", s.Bytes},
      {"limit", s.Limit},
      {"dropped", s.Dropped},
      {"committed_at",
       s.CommittedAt.IsZero() ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Nano(s.CommittedAt)}};
}

std::vector<FramePtr> PrerollFrames(const std::vector<FramePtr>& ring, const ingest::Frame& f,
                                    base::Duration preroll, std::int64_t& bytes) {
  std::vector<FramePtr> out;
  if (ring.empty()) return out;
  const base::Time cutoff = f.PTS - preroll;
  std::size_t start = 0;
  for (std::size_t i = 0; i < ring.size() && !ring[i]->PTS.After(cutoff); ++i) {
    if (ring[i]->Keyframe) start = i;
  }
  for (std::size_t i = start; i < ring.size() && ring[i]->PTS.Before(f.PTS); ++i) {
    bytes += ingest::FrameMemoryCost(*ring[i]);
    out.push_back(ring[i]);
  }
  return out;
}

RecordQueue::RecordQueue(std::int64_t limit, int frame_limit,
                         std::shared_ptr<resource::Budget> budget)
    : budget_(std::move(budget)) {
  if (frame_limit <= 0) {
    frame_limit = static_cast<int>(config::Default("recording.queue_frames").Int());
  }
  if (limit <= 0) limit = config::Default("recording.queue_mb").Int() * resource::kMiB;
  limit_.store(limit);
  frameLimit_.store(frame_limit);
}

RecordQueue::~RecordQueue() {
  // Tasks never taken still hold their grant.
  std::lock_guard lk(mu_);
  while (!slots_.empty()) resource::Release(budget_.get(), slots_.pop_front().bytes);
}

bool RecordQueue::Offer(RecordTask& t) {
  const std::int64_t b = bytes_.fetch_add(t.bytes, std::memory_order_relaxed) + t.bytes;
  const std::int64_t n = frames_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t limit = limit_.load(std::memory_order_relaxed);
  const std::int64_t frameLimit = frameLimit_.load(std::memory_order_relaxed);
  bool ok = b <= limit && n <= frameLimit;
  if (ok) ok = resource::Acquire(budget_.get(), t.bytes);
  // Half way to a limit the writer must not pause any longer.
  const bool urgent = 2 * b >= limit || 2 * n >= frameLimit;
  if (ok && !trySend(t, urgent)) {
    resource::Release(budget_.get(), t.bytes);
    ok = false;
  }
  if (!ok) {
    bytes_.fetch_sub(t.bytes, std::memory_order_relaxed);
    frames_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

namespace {

// Whether the writer has disk work to do once it has taken t.
bool writes(const RecordTask& t) {
  return !t.frame || t.frame->Keyframe || t.frame->Discontinuity || t.gap || t.decision.stop ||
         !t.preroll.empty();
}

}  // namespace

bool RecordQueue::trySend(RecordTask& t, bool urgent) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || slots_.size() == kRecordChannelSize) return false;
    const bool due = writes(t);
    try {
      slots_.push_back(std::move(t), kRecordInitialSlots);
    } catch (const std::bad_alloc&) {
      return false;  // refused as by a full queue, the task handed back whole
    }
    if (due) ++due_;
    // A pausing writer is woken only for a task that writes or a queue near
    // its limits; one that found the queue empty, for its first task.
    if (pausing_ && urgent) hurry_ = true;
    wake = waiting_ || (pausing_ && (urgent || due));
  }
  if (wake) cv_.notify_one();
  return true;
}

std::optional<RecordTask> RecordQueue::Take() {
  std::unique_lock lk(mu_);
  if (slots_.empty() && !closed_ && worked_) {
    worked_ = false;
    pausing_ = true;
    cv_.wait_for(lk, kRecordBatchPause, [&] { return closed_ || hurry_ || due_ > 0; });
    pausing_ = false;
  }
  hurry_ = false;
  while (slots_.empty() && !closed_) {
    waiting_ = true;
    cv_.wait(lk);
    waiting_ = false;
  }
  if (slots_.empty()) return std::nullopt;
  worked_ = true;
  RecordTask t = slots_.pop_front();
  if (due_ > 0 && writes(t)) --due_;
  return t;
}

void RecordQueue::Done(const RecordTask& t) {
  resource::Release(budget_.get(), t.bytes);
  bytes_.fetch_sub(t.bytes, std::memory_order_relaxed);
  frames_.fetch_sub(1, std::memory_order_relaxed);
}

void RecordQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void RecordQueue::SetLimits(std::int64_t limit, int frame_limit) {
  if (limit > 0) limit_.store(limit, std::memory_order_relaxed);
  if (frame_limit >= 1 && static_cast<std::size_t>(frame_limit) <= kRecordChannelSize) {
    frameLimit_.store(frame_limit, std::memory_order_relaxed);
  }
}

}  // namespace korvanta::camera
