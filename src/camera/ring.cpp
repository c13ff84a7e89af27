#include "camera/ring.h"

#include <mutex>
#include <utility>

namespace korvanta::camera {

namespace {

// Index of the first keyframe after the first frame; size() when none.
template <class Frames>
std::size_t secondGOP(const Frames& frames) {
  return frames.secondKey();
}

}  // namespace

std::size_t Ring::Entries::secondKey() const {
  const std::uint64_t first = pushed_ - buf_.size();  // count of the oldest entry
  for (std::size_t i = keyHead_; i < keys_.size(); ++i) {
    if (keys_[i] > first) return static_cast<std::size_t>(keys_[i] - first);
  }
  return buf_.size();
}

void Ring::Entries::push_back(Entry e) {
  if (e.frame && e.frame->Keyframe) {
    if (keyHead_ > 0 && keyHead_ * 2 >= keys_.size()) {
      keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(keyHead_));
      keyHead_ = 0;
    }
    keys_.push_back(pushed_);
  }
  ++pushed_;
  buf_.push_back(std::move(e), 32);
}

void Ring::Entries::pop_front(std::size_t k) {
  if (k > buf_.size()) k = buf_.size();
  for (std::size_t i = 0; i < k; ++i) buf_.pop_front();
  const std::uint64_t first = pushed_ - buf_.size();
  while (keyHead_ < keys_.size() && keys_[keyHead_] < first) ++keyHead_;
  if (keyHead_ == keys_.size()) {
    keys_.clear();
    keyHead_ = 0;
  }
}

void Ring::Entries::release() {
  buf_.release();
  std::vector<std::uint64_t>().swap(keys_);
  keyHead_ = 0;
}

Ring::Ring(base::Duration window, std::int64_t limit, std::shared_ptr<resource::Budget> budget)
    : window_(window), limit_(limit > 0 ? limit : 0), budget_(std::move(budget)) {}

Ring::~Ring() { Close(); }

void Ring::SetBudget(std::shared_ptr<resource::Budget> budget) {
  std::unique_lock lk(mu_);
  clearLocked();
  budget_ = std::move(budget);
}

void Ring::clearLocked() {
  resource::Release(budget_.get(), bytes_);
  frames_.clear();
  bytes_ = 0;
}

void Ring::evictGOPLocked() {
  std::size_t end = secondGOP(frames_);
  std::int64_t freed = 0;
  for (std::size_t i = 0; i < end; ++i) freed += frames_[i].cost;
  frames_.pop_front(end);
  bytes_ -= freed;
  resource::Release(budget_.get(), freed);
}

// Keeps the oldest GOP that still reaches back to t - window, and at least
// one GOP.
void Ring::trimLocked(base::Time t) {
  base::Time cutoff = t.Add(-window_);
  for (;;) {
    std::size_t next = secondGOP(frames_);
    if (next == frames_.size() || !(frames_[next].frame->PTS < cutoff)) return;
    evictGOPLocked();
  }
}

void Ring::Push(const FramePtr& f) {
  if (!f) return;
  std::unique_lock lk(mu_);
  // The clock went back, or a window of 0 keeps only the GOP in progress:
  // neither is a loss.
  if (!frames_.empty() && f->PTS < frames_.back().frame->PTS) clearLocked();
  if (window_ <= base::Duration::zero() && f->Keyframe) clearLocked();
  trimLocked(f->PTS);

  std::int64_t cost = ingest::FrameMemoryCost(*f);
  while (!frames_.empty() && (cost > limit_ - bytes_ || frames_.size() >= kRingMaxFrames)) {
    ++dropped_;
    evictGOPLocked();
  }
  if (cost > limit_ || (frames_.empty() && !f->Keyframe)) {
    ++dropped_;
    return;
  }
  // The shared budget may be held by other rings: give up our oldest GOPs
  // one at a time until it grants the frame or we have nothing left.
  for (;;) {
    if (resource::Acquire(budget_.get(), cost)) {
      frames_.push_back(Entry{f, cost});
      bytes_ += cost;
      return;
    }
    if (frames_.empty()) {
      ++dropped_;
      return;
    }
    evictGOPLocked();
    if (frames_.empty() && !f->Keyframe) {
      ++dropped_;
      return;
    }
  }
}

void Ring::Configure(std::int64_t limit, base::Duration window) {
  std::unique_lock lk(mu_);
  if (limit > 0) limit_ = limit;
  window_ = window;
  while (limit_ < bytes_) evictGOPLocked();
  if (!frames_.empty()) trimLocked(frames_.back().frame->PTS);
}

std::vector<FramePtr> Ring::Snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<FramePtr> out;
  out.reserve(frames_.size());
  for (std::size_t i = 0; i < frames_.size(); ++i) out.push_back(frames_[i].frame);
  return out;
}

std::vector<FramePtr> Ring::LastGOP() const {
  std::shared_lock lk(mu_);
  std::size_t start = frames_.size();
  while (start > 0) {
    --start;
    if (frames_[start].frame->Keyframe) break;
  }
  std::vector<FramePtr> out;
  if (frames_.empty() || !frames_[start].frame->Keyframe) return out;
  out.reserve(frames_.size() - start);
  for (std::size_t i = start; i < frames_.size(); ++i) out.push_back(frames_[i].frame);
  return out;
}

std::uint64_t Ring::Dropped() const {
  std::shared_lock lk(mu_);
  return dropped_;
}

std::size_t Ring::Len() const {
  std::shared_lock lk(mu_);
  return frames_.size();
}

std::int64_t Ring::Bytes() const {
  std::shared_lock lk(mu_);
  return bytes_;
}

std::int64_t Ring::Limit() const {
  std::shared_lock lk(mu_);
  return limit_;
}

base::Duration Ring::Window() const {
  std::shared_lock lk(mu_);
  return window_;
}

void Ring::Close() {
  std::unique_lock lk(mu_);
  clearLocked();
  frames_.release();  // the list's storage too
}

std::shared_ptr<Ring> NewRing(base::Duration window, std::int64_t limit) {
  return std::make_shared<Ring>(window, limit);
}

}  // namespace korvanta::camera
