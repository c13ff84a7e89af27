// A camera channel: one running camera. It owns the main track and, when
// the camera has a sub stream, a sub track, each with its own RTSP ingest
// client, ring and live subscribers; on the main track it adds the audio
// meter's feed and the recording side (gate, record queue, record writer,
// segmenter). Channels are built and run by the Manager.
//
// Threads of a running channel: the caller of Run waits on the main client
// and a sub thread on the sub client, while their sessions, and with them
// every dispatch, run on the ingest loops shared with other cameras; a
// record writer thread does all disk I/O. Every frame path step returns at
// once: nothing there waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "camera/gate.h"
#include "camera/record.h"
#include "camera/ring.h"
#include "camera/track.h"
#include "ingest/client.h"
#include "recorder/segmenter.h"
#include "resource/resources.h"
#include "schedule/schedule.h"

namespace korvanta::audiolevel {
class Meter;
}

namespace korvanta::camera {

// The name of a track: exactly "sub" selects the sub track when there is
// one; anything else the main track.
using Quality = std::string;

using Logger = ingest::Logger;

// A logger that adds attrs to every line before the caller's fields; a
// null base writes to the process log.
Logger WithAttrs(Logger base, std::vector<std::pair<std::string, std::string>> attrs);

inline constexpr std::string_view kPanicSuppressed = "паника при обработке кадра камеры подавлена";
inline constexpr std::string_view kNoFrames = "нет принятых кадров";
inline constexpr std::string_view kDecoderGaveNothing = "декодер не выдал кадр";

struct Options {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string SubURL;     // empty: no sub track
  std::string Transport;  // both ingest clients
  bool EnableAudio = false;
  base::Duration AudioTimeout{0};
  std::shared_ptr<resource::Resources> Resources;  // the manager puts its own
  std::int64_t RingBytes = 0;                      // 0 or less: the ring's default
  int RingWindowSec = 0;
  base::Duration MaxReconnectDelay{0};
  base::Duration SignalLostAfter{0};
  schedule::Mode Mode{'\0'};  // '\0' means continuous
  schedule::Grid Schedule;
  bool UseGrid = false;  // the grid, not Mode, decides
  base::Duration Preroll{0};
  base::Duration Postroll{0};
  std::optional<recorder::Config> Record;  // absent: the channel never records
  std::int64_t RecordQueueBytes = 0;       // 0 or less: default
  int RecordQueueFrames = 0;               // 0 or less: default
  FrameHook OnSubFrame;                    // the detector's hook
  std::shared_ptr<audiolevel::Meter> AudioMeter;
  Logger Log;  // absent: the manager's

  // For tests: the calendar the grid is read in and the wall clock of
  // RecordState (defaults: the process's zone, Time::Now), and a hook run
  // on the record writer before each task (a stalled disk).
  schedule::Cursor::Calendar Calendar;
  schedule::Cursor::Clock Clock;
  std::function<void()> BeforeRecordTask;
  // For tests: the wall clock the ingest clients stamp frames with
  // (default Time::Now).
  std::function<base::Time()> FrameClock;
};

// The process-wide count of faults the frame guard caught.
std::uint64_t Panics();

namespace detail {
void reportPanic(std::string_view camera, const Logger& log, std::string_view cause);
}

// Runs fn (one frame's dispatch); a fault inside it is counted, logged
// with its value and the call stack, and swallowed.
template <class F>
void Guard(std::string_view camera, const Logger& log, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    detail::reportPanic(camera, log, e.what());
  } catch (...) {
    detail::reportPanic(camera, log, "неизвестная ошибка");
  }
}

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Builds the tracks, the gate and the frame callbacks; starts nothing.
  static std::shared_ptr<Channel> New(Options opts);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Runs the channel until ctx ends (once). On the way out the record
  // writer writes what is queued and closes the last segment, the audio
  // meter is closed, and then the tracks. Answers the main client's error.
  std::exception_ptr Run(base::Context ctx, recorder::SegmentCallback on_segment);

  const std::string& ID() const { return opts_.ID; }
  const std::string& Name() const { return opts_.Name; }
  const std::string& URL() const { return opts_.URL; }
  bool HasSub() const { return sub_ != nullptr; }
  base::Time StartedAt() const { return startedAt_; }
  std::string RecordingPool() const { return opts_.Record ? opts_.Record->PoolID : ""; }
  const std::shared_ptr<audiolevel::Meter>& AudioMeter() const { return opts_.AudioMeter; }
  ingest::Stats Stats() const { return mainIn_->Stats(); }
  ingest::State State() const { return mainIn_->State(); }
  // The title of the mode in force now and whether the gate records.
  std::pair<std::string_view, bool> RecordState() const;
  bool RecordingFailed() const;
  bool ScheduleMissing() const { return gate_.ScheduleMissing(); }
  base::Duration SignalLostAfter() const;
  void SetSignalLostAfter(base::Duration d);
  // From the next main-track frame; the pre-roll from the next start.
  void SetRecording(schedule::Mode mode, schedule::Grid grid, bool use_grid,
                    base::Duration preroll, base::Duration postroll);
  void SetMotion(bool motion, base::Time t) { gate_.SetMotion(motion, t); }
  std::int64_t SegmentCount() const;
  std::size_t Subscribers() const;

  SubscriberPtr Subscribe(std::string_view quality, int frames);
  void Unsubscribe(const SubscriberPtr& s) { UnsubscribeFromOwner(s); }
  std::vector<FramePtr> Preroll(std::string_view quality) const;
  void SetRingLimits(std::int64_t limit, base::Duration window);

  auto RecordingQueueStats() const -> camera::RecordingQueueStats;
  // Queue bytes (above 0), queue tasks (1..2048), commit interval (above 0).
  void SetRecordLimits(std::int64_t bytes, int frames, base::Duration commit_interval);
  // Each above 0 replaces the segmenter's.
  void SetSegmentLimits(base::Duration max_duration, std::int64_t max_bytes);
  void SetReconnectLimit(base::Duration d);
  // The server's wall clock was set: both tracks anchor their timelines on
  // it afresh at their next frame, which closes the segment as a gap does.
  void Reanchor();
  // Frames the rings refused and groups of pictures they evicted.
  std::uint64_t BufferPressure() const;

  // A JPEG of the chosen track's newest group of pictures, decoded by
  // ffmpeg within 5 s. Throws base::Error in the system's words.
  std::string Snapshot(const base::Context& ctx, std::string_view quality) const;

  // The frame paths as the ingest clients call them; tests feed synthetic
  // frames through them.
  void DeliverMain(ingest::Frame f);
  void DeliverSub(ingest::Frame f);

  const Logger& log() const { return log_; }

 private:
  explicit Channel(Options opts);

  const std::shared_ptr<Track>& pick(std::string_view quality) const;
  void enqueueRecord(const FramePtr& f);
  void writeRecords(RecordQueue& q, recorder::Segmenter& seg);
  void writeRecordTask(RecordTask& t, recorder::Segmenter& seg, bool& wait_key);
  void markRecordError();
  void segmentDone(const recorder::Segment& s, const recorder::SegmentCallback& on_segment);
  void logLine(base::log::Level l, std::string_view msg,
               std::initializer_list<base::log::Field> f) const;

  Options opts_;
  Logger log_;
  const base::Time startedAt_;
  Gate gate_;
  std::shared_ptr<Track> main_, sub_;
  std::unique_ptr<ingest::Client> mainIn_, subIn_;
  std::atomic<bool> ran_{false};

  mutable std::shared_mutex mu_;
  std::shared_ptr<recorder::Segmenter> seg_;
  std::shared_ptr<RecordQueue> recordQ_;
  std::int64_t segments_ = 0;
  bool recordError_ = false;
  base::Time committedAt_;
  base::Duration signalLostAfter_{0};
  // The producer's copy of recordQ_, read without mu_ on the main ingest
  // task (set before the first frame can need it, cleared after the last).
  std::atomic<RecordQueue*> producerQ_{nullptr};
};

std::shared_ptr<Channel> NewChannel(Options opts);

}  // namespace korvanta::camera
