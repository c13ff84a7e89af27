// The record queue of a recording channel: tasks from the main ingest task
// (the only producer) to the record writer task (the only consumer),
// bounded by bytes and by tasks and charged to the Recording budget. The
// producer never waits: admission is a few atomic additions, a lock-free
// budget grant and a send that gives up when the channel is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "camera/circular.h"
#include "camera/gate.h"
#include "camera/ring.h"
#include "resource/budget.h"

namespace korvanta::camera {

// Room of the queue's channel, and so the most tasks a limit may allow.
inline constexpr std::size_t kRecordChannelSize = 2048;
// Room a queue starts with (a power of two).
inline constexpr std::size_t kRecordInitialSlots = 64;
// The longest the writer lets tasks that write nothing gather before it
// takes them. A picture inside a group only joins the group in memory; the
// group goes to disk at the next keyframe, so the writer is woken for that
// (or a stop, a gap, a pre-roll, a queue near its limits), not per picture.
inline constexpr std::chrono::milliseconds kRecordBatchPause{1000};

// Logged once per gap.
inline constexpr std::string_view kRecordQueueFull =
    "очередь записи переполнена; запись возобновится с опорного кадра";

// Figures of a channel's record queue, as the status document shows them.
struct RecordingQueueStats {
  std::int64_t Bytes = 0;
  std::int64_t Limit = 0;
  std::uint64_t Dropped = 0;
  base::Time CommittedAt;

  friend bool operator==(const RecordingQueueStats&, const RecordingQueueStats&) = default;
};

// {"bytes":…,"limit":…,"dropped":…,"committed_at":"…"}
void to_json(nlohmann::ordered_json& j, const RecordingQueueStats& s);

// One queued step of recording.
struct RecordTask {
  FramePtr frame;
  Decision decision;
  std::vector<FramePtr> preroll;  // written before frame, oldest first
  bool gap = false;               // the queue was in a gap when the task was made
  std::int64_t bytes = 0;         // memory cost of frame and pre-roll
};

// The pre-roll for a start at frame f out of a ring snapshot (oldest
// first, f among the newest): from the latest keyframe at or before
// f's time minus preroll up to, not including, the first frame not before
// f. Adds each frame's cost to bytes.
std::vector<FramePtr> PrerollFrames(const std::vector<FramePtr>& ring, const ingest::Frame& f,
                                    base::Duration preroll, std::int64_t& bytes);

class RecordQueue {
 public:
  // Limits of 0 or less take the registry defaults of recording.queue_mb
  // and recording.queue_frames.
  RecordQueue(std::int64_t limit, int frame_limit, std::shared_ptr<resource::Budget> budget);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Admits the task when its bytes and one more task fit the limits, the
  // budget grants the bytes and the channel has room; else counts it as
  // dropped and hands it back untouched. Never waits.
  bool Offer(RecordTask& t);
  // The next task; nothing once the queue is closed and empty. Blocks; once
  // the queue is emptied, the next call first waits up to kRecordBatchPause
  // for a task that writes, a queue near its limits or the close.
  std::optional<RecordTask> Take();
  // A taken task is finished: its bytes go back to the budget and the
  // counters.
  void Done(const RecordTask& t);
  // No further task is admitted; Take drains what is left.
  void Close();

  std::int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::int64_t Frames() const { return frames_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  int FrameLimit() const { return frameLimit_.load(std::memory_order_relaxed); }
  // Above 0 replaces the byte limit; 1..2048 replaces the task limit.
  void SetLimits(std::int64_t limit, int frame_limit);

  // The producer's gap flag: a task was refused and none admitted since.
  bool gap = false;

 private:
  bool trySend(RecordTask& t, bool urgent);

  const std::shared_ptr<resource::Budget> budget_;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::int64_t> limit_{0};
  std::atomic<int> frameLimit_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  // Grows up to kRecordChannelSize: a queue the writer keeps up with stays
  // small.
  Circular<RecordTask> slots_;
  bool closed_ = false;
  bool waiting_ = false;  // the consumer sleeps on cv_ until a task comes
  // The consumer emptied the queue and pauses until a task that writes is
  // queued (due_ counts them) or the queue nears its limits (hurry_).
  bool worked_ = false, pausing_ = false, hurry_ = false;
  std::size_t due_ = 0;
};

}  // namespace korvanta::camera
