// The audio level meter of one camera: decodes the camera's AAC to mono PCM
// in an ffmpeg child, shows an RMS level in dBFS with a short peak hold, and
// keeps the list of time spans around loud moments that recording by level
// keeps.
//
// Feed runs on the camera's receiving task and never waits for decoding;
// Keep runs on the segmenter's task and waits at most a short while for
// audio still being decoded. A decoder that dies or cannot be started never
// holds recording up: its audio counts as undecided and is kept.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "ingest/frame.h"
#include "media/bytes.h"
#include "resource/budget.h"

namespace korvanta::audiolevel {

inline constexpr double kFloorDB = -120;

struct Settings {
  bool ByLevel = false;       // keep only loud audio
  double Threshold = -30;     // dBFS: a block at or above it is loud
  base::Duration Pre{0};      // kept before a loud block
  base::Duration Hold{0};     // kept after a loud block

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Called when the meter turns loud, with the block's time and level, on the
// decoder's reader thread with no lock held. It must not call Close.
using LoudFunc = std::function<void(base::Time at, double level)>;

// What the server leaves at its defaults; tests change them.
struct Options {
  std::string FFmpeg = "ffmpeg";            // a name looked up on PATH, or a path
  std::function<base::Time()> Now;          // wall clock (default Time::Now)
  base::Duration KeepWait = std::chrono::milliseconds(300);  // Keep's longest wait
  base::Duration RestartEvery = std::chrono::seconds(1);     // dead decoder replacement
};

// The RMS level in dBFS of mono signed 16-bit little-endian samples, floored
// at -120 (also for fewer than 2 bytes and for digital silence).
double Level16(media::ByteView pcm);

// samples × 1 s ÷ rate, a rate below 2 counting as 1.
base::Duration sampleDuration(std::int64_t samples, std::uint32_t rate);

class Meter {
 public:
  struct Span {
    base::Time From, To;  // From <= t < To
    friend bool operator==(const Span&, const Span&) = default;
  };

  // slots may be null (unlimited); on_loud may be empty.
  Meter(std::string camera, Settings settings, std::shared_ptr<resource::Budget> slots,
        LoudFunc on_loud = {}, Options opts = {});
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // New settings; a running decoder is not touched.
  void Update(const Settings& s);
  // Measuring is wanted for span from now even when not recording by level.
  void Want(base::Duration span);
  // The displayed level and true when a block was measured in the last 2 s;
  // else (-120, false).
  std::pair<double, bool> Level() const;
  // Loud, and a block measured in the last 2 s.
  bool Loud() const;
  // The last measuring failure; empty when none.
  std::string Failure() const;

  // The audio of one frame. Never waits for decoding; the only slow step is
  // starting a decoder.
  void Feed(const ingest::AudioConfigPtr& cfg, std::span<const ingest::AudioSample> samples);
  // Whether the audio sample at t is recorded. Waits (up to KeepWait) only
  // while a live decoder still has audio to measure.
  bool Keep(base::Time t);
  // Stops the decoder and releases its slot; later feeds do nothing.
  void Close();

  // One decoded block of audio at t lasting d with level x (the decoder's
  // reader calls it; tests measure blocks directly).
  void Observe(base::Time t, base::Duration d, double x);

  // The decoder's process id, -1 when none runs (tests, diagnostics).
  pid_t DecoderPid() const;
  // The end of the latest measured audio.
  base::Time Decided() const;
  // Keep calls that ran out of waiting with the sample still unmeasured.
  std::uint64_t KeepTimeouts() const;

  // The spans kept, oldest first (tests).
  std::vector<Span> Spans() const;

 private:
  struct Worker;

  base::Time now() const;
  void start(const ingest::AudioConfigPtr& cfg);  // under mu_, throws
  void stopLocked();
  void keepLocked(const ingest::AudioConfig& cfg, std::span<const ingest::AudioSample> samples);
  void addKeepLocked(base::Time from, base::Time to);
  void broadcastLocked();
  void reapLocked(std::vector<std::shared_ptr<Worker>>& out);
  void writerLoop(const std::shared_ptr<Worker>& w);
  void readerLoop(const std::shared_ptr<Worker>& w);
  void keepUnmeasured(const std::shared_ptr<Worker>& w);

  const std::string camera_;
  const std::shared_ptr<resource::Budget> slots_;
  const LoudFunc on_loud_;
  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Settings set_;
  base::Time demand_;
  double level_ = kFloorDB;
  base::Time level_at_;
  base::Time peak_at_;
  bool loud_ = false;
  bool measured_ = false;  // a block was measured (level_at_ is set)
  base::Time decided_;
  std::vector<Span> keep_;
  std::shared_ptr<Worker> worker_;
  std::vector<std::shared_ptr<Worker>> retired_;  // stopped, threads not yet joined
  std::string failure_;
  bool closed_ = false;
  bool idle_ = false;  // idle_from_ is set
  base::Time idle_from_;
  base::Time started_at_;  // the last decoder start
  std::uint64_t keep_timeouts_ = 0;
};

// A meter as the server makes one per camera recording audio.
std::unique_ptr<Meter> New(std::string camera, Settings settings,
                           std::shared_ptr<resource::Budget> slots, LoudFunc on_loud = {},
                           Options opts = {});

}  // namespace korvanta::audiolevel
