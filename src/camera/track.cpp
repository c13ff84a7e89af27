#include "camera/track.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/wake.h"
#include "config/registry.h"

namespace korvanta::camera {

namespace {

std::int64_t defaultRingBytes() {
  return config::Default("recording.ring_mb").Int() * resource::kMiB;
}

}  // namespace

int SubscriberCapacity(int frames) noexcept {
  if (frames <= 0) return kSubscriberDefaultFrames;
  return frames < kSubscriberMaxFrames ? frames : kSubscriberMaxFrames;
}

Subscriber::Subscriber(std::uint64_t id, std::string quality, int capacity,
                       std::shared_ptr<resource::Budget> budget, std::weak_ptr<Track> owner)
    : id_(id),
      quality_(std::move(quality)),
      queue_(capacity, kSubscriberMaxBytes, std::move(budget)),
      owner_(std::move(owner)) {}

std::shared_ptr<Track> Track::New(std::string camera_id, std::string quality,
                                  std::int64_t window_seconds, ingest::Logger log,
                                  std::shared_ptr<resource::Resources> resources) {
  return std::shared_ptr<Track>(new Track(std::move(camera_id), std::move(quality),
                                          window_seconds, std::move(log), std::move(resources)));
}

Track::Track(std::string camera_id, std::string quality, std::int64_t window_seconds,
             ingest::Logger log, std::shared_ptr<resource::Resources> resources)
    : cameraID_(std::move(camera_id)),
      quality_(std::move(quality)),
      ring_(NewRing(std::chrono::seconds(window_seconds), defaultRingBytes())),
      resources_(std::move(resources)),
      log_(std::move(log)) {}

Track::~Track() { Close(); }

void Track::Dispatch(const FramePtr& f) {
  // The ingest client has returned before the track closes; this only
  // keeps a stray late frame out of the emptied ring.
  if (closed_.load(std::memory_order_acquire)) return;
  ring_->Push(f);
  if (onFrame_) onFrame_(f);

  // Warnings are written after the lock is let go; a run of losses starts
  // rarely, so the list is almost always empty and never allocates then.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lagging;
  FramePtr marked;  // the discontinuous copy, made once for all who wait
  const std::int64_t cost = ingest::FrameMemoryCost(*f);
  {
    // Viewers share a few event loops: each loop wakes once per picture.
    base::WakeBatch wakes;
    std::shared_lock lk(mu_);
    for (auto& [id, s] : subs_) {
      // A run of losses ends only with a frame that gets in, so a consumer
      // that never reads is warned about once however many keyframes fail.
      bool waiting = s->waitKey_.load(std::memory_order_relaxed);
      if (waiting && !f->Keyframe) continue;
      if (waiting && !marked) {
        auto copy = std::make_shared<ingest::Frame>(*f);
        copy->Discontinuity = true;
        marked = std::move(copy);
      }
      const FramePtr& item = waiting ? marked : f;
      if (s->queue_.Push(item, cost)) {
        if (waiting) s->waitKey_.store(false, std::memory_order_relaxed);
        continue;
      }
      if (!waiting) s->waitKey_.store(true, std::memory_order_relaxed);
      std::uint64_t lost = s->dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (!waiting) lagging.emplace_back(id, lost);
    }
  }
  for (const auto& [id, lost] : lagging) warnLagging(id, lost);
}

void Track::warnLagging(std::uint64_t id, std::uint64_t lost) {
  if (log_) {
    log_(base::log::Level::Warn, kSubscriberLagging,
         {{"поток", quality_}, {"подписчик", id}, {"всего_потеряно", lost}});
  } else {
    base::log::Warn(kSubscriberLagging, {{"camera", cameraID_},
                                         {"track", quality_},
                                         {"поток", quality_},
                                         {"подписчик", id},
                                         {"всего_потеряно", lost}});
  }
}

SubscriberPtr Track::Subscribe(int frames) {
  std::unique_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return nullptr;
  if (resources_ && !resources_->Connections->Acquire(1)) return nullptr;
  std::uint64_t id = ++nextSub_;
  auto s = std::make_shared<Subscriber>(id, quality_, SubscriberCapacity(frames),
                                        resources_ ? resources_->Subscribers : nullptr,
                                        weak_from_this());
  subs_.emplace(id, s);
  if (subs_.size() == 1 && onWatched_) onWatched_(true);
  return s;
}

void Track::endLocked(Subscriber& s) {
  s.queue_.Close();
  if (resources_) resources_->Connections->Release(1);
}

void Track::SetOnWatched(std::function<void(bool)> hook) {
  std::unique_lock lk(mu_);
  onWatched_ = std::move(hook);
}

bool Track::Unsubscribe(const SubscriberPtr& s) {
  if (!s) return false;
  std::unique_lock lk(mu_);
  auto it = subs_.find(s->ID());
  if (it == subs_.end() || it->second != s) return false;
  subs_.erase(it);
  endLocked(*s);
  if (subs_.empty() && onWatched_) onWatched_(false);
  return true;
}

std::size_t Track::Subscribers() const {
  std::shared_lock lk(mu_);
  return subs_.size();
}

void Track::Close() {
  std::unique_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_release);
  for (auto& [id, s] : subs_) endLocked(*s);
  subs_.clear();
  onWatched_ = nullptr;
  ring_->Close();
}

bool UnsubscribeFromOwner(const SubscriberPtr& s) {
  if (!s) return false;
  auto owner = s->Owner();
  return owner && owner->Unsubscribe(s);
}

bool Track::Closed() const { return closed_.load(std::memory_order_acquire); }

}  // namespace korvanta::camera
