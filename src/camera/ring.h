// The ring of a track: the most recent whole groups of pictures (GOPs) of a
// stream, for live pre-roll, recording pre-roll and snapshots.
//
// The ring always starts with a keyframe, covers its window behind the
// newest frame with the oldest GOP that still reaches back that far, and
// gives up whole leading GOPs when its byte limit, its frame cap or its
// budget runs out. It holds exactly the cost of its frames from its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/time.h"
#include "camera/circular.h"
#include "ingest/frame.h"
#include "resource/budget.h"

namespace korvanta::camera {

using FramePtr = std::shared_ptr<const ingest::Frame>;

// Bounds the ring's list even when a camera sends no keyframe for long.
inline constexpr std::size_t kRingMaxFrames = 4096;

class Ring {
 public:
  // A window of 0 or less keeps only the GOP in progress; a limit of 0 or
  // less refuses every frame until Configure sets one.
  Ring(base::Duration window, std::int64_t limit,
       std::shared_ptr<resource::Budget> budget = nullptr);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Charges later frames to budget. Frames already held are given back to
  // the old budget first, so set it before the first frame.
  void SetBudget(std::shared_ptr<resource::Budget> budget);

  // Keeps the frame or refuses it; every refused frame and every GOP evicted
  // for room counts in Dropped. Never waits on anything but the ring's lock.
  void Push(const FramePtr& f);

  // A limit above 0 replaces the limit; the window is always applied. Both
  // take effect at once (evictions here are not counted).
  void Configure(std::int64_t limit, base::Duration window);

  // The kept frames, oldest first (the list is copied, the frames shared).
  std::vector<FramePtr> Snapshot() const;
  // From the newest keyframe to the end; empty when no keyframe is kept.
  std::vector<FramePtr> LastGOP() const;

  std::uint64_t Dropped() const;
  std::size_t Len() const;
  std::int64_t Bytes() const;
  std::int64_t Limit() const;
  base::Duration Window() const;

  // Drops every frame, giving its cost back to the budget.
  void Close();

 private:
  struct Entry {
    FramePtr frame;
    std::int64_t cost = 0;
  };

  // The kept frames, oldest first, in a circular buffer that doubles when
  // full and keeps its storage, so a steady stream's pushes never allocate.
  class Entries {
   public:
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }
    const Entry& operator[](std::size_t i) const { return buf_[i]; }
    const Entry& back() const { return buf_[buf_.size() - 1]; }
    void push_back(Entry e);
    // Drops the k oldest.
    void pop_front(std::size_t k);
    void clear() { pop_front(buf_.size()); }
    // clear, and the storage too.
    void release();
    // Index of the first keyframe after the first entry; size() when none.
    // Kept as entries come and go, so finding it costs no walk over a GOP.
    std::size_t secondKey() const;

   private:
    Circular<Entry> buf_;
    // Keyframes as counts of entries ever pushed, oldest first, from
    // keyHead_ on; the front of keys_ is compacted now and then.
    std::uint64_t pushed_ = 0;
    std::vector<std::uint64_t> keys_;
    std::size_t keyHead_ = 0;
  };

  void clearLocked();
  void evictGOPLocked();
  void trimLocked(base::Time t);

  mutable std::shared_mutex mu_;
  base::Duration window_;
  Entries frames_;
  std::int64_t bytes_ = 0;
  std::int64_t limit_ = 0;
  std::shared_ptr<resource::Budget> budget_;
  std::uint64_t dropped_ = 0;
};

std::shared_ptr<Ring> NewRing(base::Duration window, std::int64_t limit);

}  // namespace korvanta::camera
