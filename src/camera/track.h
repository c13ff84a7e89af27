// A track: one received stream of a camera with its ring and its live
// subscribers. Every frame of the stream goes through Dispatch on the
// stream's ingest task: into the ring, to the frame callback, then to each
// subscriber's bounded queue. Nothing there waits: a subscriber that cannot
// keep up loses frames up to the next keyframe and never slows the camera.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "camera/ring.h"
#include "ingest/client.h"
#include "resource/queue.h"
#include "resource/ready.h"
#include "resource/resources.h"

namespace korvanta::camera {

inline constexpr std::string_view kQualityMain = "main";
inline constexpr std::string_view kQualitySub = "sub";

// Queue sizes of a subscriber: frames when none are asked, the most frames,
// and the byte limit of every queue.
inline constexpr int kSubscriberDefaultFrames = 120;
inline constexpr int kSubscriberMaxFrames = 240;
inline constexpr std::int64_t kSubscriberMaxBytes = 8 * 1048576;

// Logged once per run of lost frames of one subscriber.
inline constexpr std::string_view kSubscriberLagging =
    "получатель не успевает, кадры пропущены до опорного";

class Track;

// One live consumer's bounded queue of frames. After a refused push it
// skips frames until the next keyframe, which it receives as a copy marked
// Discontinuity (sharing the payload).
class Subscriber {
 public:
  Subscriber(std::uint64_t id, std::string quality, int capacity,
             std::shared_ptr<resource::Budget> budget, std::weak_ptr<Track> owner);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Unique within its track; the first is 1.
  std::uint64_t ID() const noexcept { return id_; }
  const std::string& Quality() const noexcept { return quality_; }

  // The oldest queued frame; nothing when the queue is empty or closed.
  std::optional<FramePtr> Pop() { return queue_.Pop(); }
  // Posted after a push and after a pop that leaves frames; closed when the
  // subscription ends. A pop that finds nothing after it fired means the
  // stream is over.
  resource::ReadySignal& Ready() noexcept { return queue_.Ready(); }
  // Frames whose push into the queue failed.
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  int Capacity() const { return queue_.Capacity(); }
  int Len() const { return queue_.Len(); }
  std::int64_t Bytes() const { return queue_.Bytes(); }
  bool Closed() const { return queue_.Closed(); }

  // The track it was taken from; absent once that track is gone.
  std::shared_ptr<Track> Owner() const { return owner_.lock(); }

 private:
  friend class Track;

  const std::uint64_t id_;
  const std::string quality_;
  resource::Queue<FramePtr> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> waitKey_{false};
  const std::weak_ptr<Track> owner_;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

// Called with every frame after the ring push and before the subscribers.
using FrameHook = std::function<void(const FramePtr&)>;

class Track : public std::enable_shared_from_this<Track> {
 public:
  // The ring covers window_seconds (0 or less keeps only the GOP in
  // progress) with the registry default ring size and no budget; the owner
  // sets both. Without resources subscriptions take no slot and their
  // queues charge no budget. Without log, lines go to the process log with
  // camera and track fields.
  static std::shared_ptr<Track> New(std::string camera_id, std::string quality,
                                    std::int64_t window_seconds, ingest::Logger log = nullptr,
                                    std::shared_ptr<resource::Resources> resources = nullptr);

  // Closes the track when its owner did not.
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  const std::string& CameraID() const noexcept { return cameraID_; }
  const std::string& Quality() const noexcept { return quality_; }
  const std::shared_ptr<camera::Ring>& RingBuffer() const noexcept { return ring_; }
  const std::shared_ptr<resource::Resources>& Resources() const noexcept { return resources_; }

  // Set before the first Dispatch; not synchronised with it.
  void SetOnFrame(FrameHook hook) { onFrame_ = std::move(hook); }
  // Told true when the first subscription begins and false when the last
  // ends, under the track's lock, so the calls come in order; it must not
  // call back into the track. Closing the track drops it.
  void SetOnWatched(std::function<void(bool)> hook);

  // One frame of the stream, on its ingest task only. Never waits and never
  // throws on its own (the hook may). Ignored once the track is closed.
  void Dispatch(const FramePtr& f);

  // A new subscription with a queue of frames (120 when 0 or less, at most
  // 240) and 8 MiB; absent when the track is closed or no subscription slot
  // is left.
  SubscriberPtr Subscribe(int frames);
  // Ends s when it is this track's and still subscribed: closes its queue
  // and gives back its slot. False (nothing done) otherwise.
  bool Unsubscribe(const SubscriberPtr& s);
  std::size_t Subscribers() const;

  // The last GOP of the ring; empty when it holds none.
  std::vector<FramePtr> Preroll() const { return ring_->LastGOP(); }
  // A limit above 0 replaces the ring's limit; the window always applies.
  void SetRingLimits(std::int64_t limit, base::Duration window) {
    ring_->Configure(limit, window);
  }

  // Ends every subscription and empties the ring. Idempotent.
  void Close();
  bool Closed() const;

 private:
  Track(std::string camera_id, std::string quality, std::int64_t window_seconds,
        ingest::Logger log, std::shared_ptr<resource::Resources> resources);

  void endLocked(Subscriber& s);
  void warnLagging(std::uint64_t id, std::uint64_t lost);

  const std::string cameraID_;
  const std::string quality_;
  const std::shared_ptr<camera::Ring> ring_;
  const std::shared_ptr<resource::Resources> resources_;
  const ingest::Logger log_;
  FrameHook onFrame_;
  std::function<void(bool)> onWatched_;

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, SubscriberPtr> subs_;
  std::uint64_t nextSub_ = 0;
  std::atomic<bool> closed_{false};  // written under mu_ held for writing
};

// Unsubscribes s from the track it came from, whatever the caller's track;
// false when s is absent, already ended or its track is gone.
bool UnsubscribeFromOwner(const SubscriberPtr& s);

// The subscriber's queue size for frames asked.
int SubscriberCapacity(int frames) noexcept;

}  // namespace korvanta::camera
