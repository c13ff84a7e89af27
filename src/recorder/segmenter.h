// The segmenter: turns the recorded frames of one camera track into
// self-contained fragmented-MP4 segment files on one storage pool, one
// fragment (moof + mdat) per group of pictures, with the index and commit
// marker beside each file.
//
//   <camera>/<role>/YYYY/MM/DD/HH/YYYYMMDDTHHMMSS.mmm.m4s   (UTC, first keyframe)
//
// Threading: Write, Flush and Close do blocking disk I/O (writes, fsync) and
// must be called from one dedicated thread, the camera's record writer,
// never from an event-loop thread; they are not safe for concurrent use.
// SetLimits and SetCommitInterval may be called from any thread. Writer
// (writer.h) gives a segmenter a thread and a non-blocking frame queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "base/log.h"
#include "ingest/frame.h"
#include "media/bytes.h"
#include "recorder/commit.h"
#include "recorder/index.h"

namespace korvanta::recorder {

// Reports a segment: at every interim commit (OnCommit) and at the close of
// a file (the close callback). Runs on the writer's thread and must not block.
using SegmentCallback = std::function<void(const Segment&)>;
// Decides by its time whether an audio sample is written.
using KeepAudioFunc = std::function<bool(base::Time)>;
// The shape of the ingest client's logger.
using Logger = std::function<void(base::log::Level, std::string_view msg,
                                  std::initializer_list<base::log::Field>)>;

inline constexpr base::Duration kDefaultMaxDuration = std::chrono::seconds(300);
inline constexpr std::int64_t kDefaultMaxBytes = 256LL << 20;
inline constexpr base::Duration kDefaultCommitInterval = std::chrono::seconds(2);
// A group of pictures is held in memory and written as one fragment; the
// archive reader refuses fragments (moof + mdat) beyond this.
inline constexpr std::int64_t kMaxGopBytes = 64LL << 20;
inline constexpr std::size_t kMaxGopFrames = 10'000;
// The estimate of a frame's duration when a group gives none.
inline constexpr base::Duration kDefaultFrameDuration = std::chrono::milliseconds(40);
inline constexpr std::size_t kMaxAudioRanges = 256;

inline constexpr std::string_view kErrGopAudioTooLarge = "слишком большая группа кадров со звуком";
inline constexpr std::string_view kErrGopTooLarge =
    "слишком большая группа кадров без опорного кадра";
inline constexpr std::string_view kErrNoParams =
    "параметры кодека неизвестны: сегмент открывать нельзя";

struct Config {
  std::string Root;      // directory of the storage pool
  std::string PoolID;    // copied into every Segment
  std::string VolumeID;  // identity the pool root must carry
  bool RequireVolume = false;
  std::string CameraID;  // first directory level under the pool root
  std::string Role;      // second level; "main" when empty
  base::Duration MaxDuration{0};     // 300 s when 0 or less
  std::int64_t MaxBytes = 0;         // 256 MiB when 0 or less
  base::Duration CommitInterval{0};  // 2 s when 0 or less; recorded time
  SegmentCallback OnCommit;          // after every interim commit
  KeepAudioFunc KeepAudio;           // absent: all audio is kept
  Logger Log;                         // kept; the segmenter logs nothing itself
};

// The path of the segment file that starts at t, relative to the pool root.
std::string SegmentPath(std::string_view camera_id, std::string_view role, base::Time t);

class Segmenter {
 public:
  // Applies the defaults; no file is open yet. on_close may be empty.
  Segmenter(SegmentCallback on_close, Config cfg);
  ~Segmenter();  // closes the open file without a commit (see Close)
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Takes the next frame of the track (frames come in time order). The
  // frame's byte strings are shared, not copied. Every failure abandons the
  // current file first: the next keyframe starts a new one.
  void Write(const ingest::Frame& f);
  // Writes the buffered group and closes the file with a final commit;
  // nothing happens when no file is open.
  void Flush();
  void Close() { Flush(); }

  // Each limit greater than 0 replaces the current one from the next keyframe.
  void SetLimits(base::Duration max_duration, std::int64_t max_bytes);
  void SetCommitInterval(base::Duration d);

  const Config& config() const { return cfg_; }
  bool FileOpen() const { return static_cast<bool>(file_); }
  // Relative path of the open file ("" when none).
  const std::string& FilePath() const { return rel_; }

 private:
  struct Pending {
    ingest::Frame frame;
    std::int64_t bytes = 0;  // counted toward the GOP limit
  };

  void write(const ingest::Frame& f);
  bool captureParams(const ingest::Frame& f);
  void flushPending(std::optional<base::Time> next_key);
  void writeFragment(const std::vector<media::TrackRun>& runs,
                     const std::vector<std::vector<std::uint8_t>>& prefixes);
  void openSegment(base::Time t);
  void closeSegment();
  Segment commit(bool active);
  void abandon() noexcept;
  void noteAudio(const std::vector<ingest::AudioSample>& samples, std::uint32_t rate);
  base::Duration frameDuration() const;
  std::int64_t wireCost(const ingest::Frame& f) const;

  Config cfg_;
  SegmentCallback on_close_;
  std::atomic<std::int64_t> commit_every_, max_duration_, max_bytes_;

  media::Bytes sps_, pps_;
  ingest::AudioConfigPtr audio_config_;
  std::vector<AudioRange> audio_;

  base::Root root_;
  base::UniqueFd file_;
  std::string rel_, file_path_, hour_dir_;
  base::Time file_start_;
  std::int64_t written_ = 0;
  std::vector<IndexEntry> index_;
  std::uint32_t seq_num_ = 0;
  std::int64_t frames_ = 0, keyframes_ = 0;
  std::vector<Pending> pending_;
  std::int64_t pending_bytes_ = 0;
  std::int64_t pending_wire_ = 0;  // upper bound of the fragment as written
  base::Time pending_start_;
  base::Time committed_end_;
  media::Bytes header_;  // reused fragment header buffer
};

}  // namespace korvanta::recorder
