// The motion analysis pipeline of one camera: frames pushed from the
// camera's ingest path are rewrapped as fragmented MP4 and piped into an
// ffmpeg child that decodes them to 320 x 240 grey pictures at the analysis
// rate; every picture goes through the motion detector and the sabotage
// classifier, and the results leave through three callbacks.
//
// Run blocks the calling thread; give every pipeline a thread of its own.
// Each decoder session runs a feeder thread and a watchdog thread besides.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "detect/detector.h"
#include "ingest/client.h"
#include "ingest/frame.h"
#include "resource/budget.h"

namespace korvanta::detect {

// A decoder session that ends with this is restarted at once and is no
// failure: the stream's parameters or timeline changed.
inline const base::Sentinel errStreamChanged{"параметры или временная шкала потока изменились"};

inline constexpr std::string_view kDecoderFailed = "Декодер не смог обработать поток";
inline constexpr std::string_view kProblemDisabled = "Серверная аналитика выключена";
inline constexpr std::string_view kProblemNoCapacity = "Исчерпан лимит декодеров аналитики";

inline constexpr std::string_view kStateNoFrames = "no_frames";
inline constexpr std::string_view kStateAnalyzing = "analyzing";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateStalled = "stalled";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateWaitingCapacity = "waiting_capacity";

inline constexpr std::size_t kQueueFrames = 60;
inline constexpr std::int64_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaxQueuedBytes = 16 * 1024 * 1024;

struct Stats {
  std::uint64_t FramesIn = 0;
  std::uint64_t FramesDropped = 0;
  std::uint64_t FramesOut = 0;
  std::uint64_t Restarts = 0;
  std::string State;
  std::optional<base::Time> LastInput;
  std::optional<base::Time> LastAnalyzed;
  std::string Problem;
};

// {"frames_in", "frames_dropped", "frames_analyzed", "restarts", "state",
// "last_input"?, "last_analyzed"?, "problem"?}
void to_json(nlohmann::ordered_json& j, const Stats& s);

using FramePtr = std::shared_ptr<const ingest::Frame>;
using FrameCallback = std::function<void(const Frame&)>;
using EventCallback = std::function<void(const Event&)>;
using SabotageCallback = std::function<void(const SabotageEvent&)>;

class Pipeline {
 public:
  // A rate of 0 or less becomes 5 (no other bound); the detector's defaults
  // are applied; the classifier starts with DefaultSabotage. An absent
  // logger writes to the process logger.
  Pipeline(std::string cameraID, ingest::Logger log, double fps, Params params);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Before Run. Absent budgets grant everything.
  void SetResources(std::shared_ptr<resource::Budget> analytics,
                    std::shared_ptr<resource::Budget> detectors);
  void OnFrame(FrameCallback cb) { onFrame_ = std::move(cb); }
  void OnEvent(EventCallback cb) { onEvent_ = std::move(cb); }
  void OnSabotage(SabotageCallback cb) { onSabotage_ = std::move(cb); }

  // The classifier's parameters; its state stays.
  void SetSabotage(const SabotageParams& p);
  // Rate clamped to 1..15, detector parameters (defaults applied) replaced
  // in place, classifier parameters replaced; a changed rate restarts the
  // decoder.
  void Configure(const SabotageParams& sab, double fps, Params params);
  // The excluded cells: the first 38 bytes of mask (fewer leave the rest
  // clear).
  void SetMask(std::span<const std::uint8_t> mask);
  void SetEnabled(bool on);

  // Offers a frame for analysis from the ingest path; never waits.
  void Push(const FramePtr& f);
  void Push(const ingest::Frame& f);

  // Decoder sessions until ctx ends; answers ctx's error. Afterwards every
  // frame is refused for good.
  std::exception_ptr Run(base::Context ctx);

  detect::Stats Stats() const;

  // Current state, for tests and the status document.
  double Rate() const;
  Params DetectorParams() const;
  SabotageParams Sabotage() const;
  std::int64_t QueuedBytes() const { return queuedBytes_.load(); }
  // The running decoder child's pid; 0 between sessions.
  int DecoderPid() const { return decoderPid_.load(); }

  // Tests: another decoder program in place of "ffmpeg" (it gets the same
  // arguments), and a shorter watchdog.
  void SetDecoderProgram(std::string program) { program_ = std::move(program); }
  void SetWatchdog(base::Duration limit, base::Duration tick) {
    watchdogLimit_ = limit;
    watchdogTick_ = tick;
  }

  // The decoder's arguments for a rate (argv[0] included).
  static std::vector<std::string> DecoderArgs(std::string_view program, double fps);

 private:
  struct Item {
    FramePtr frame;
    std::int64_t bytes = 0;
    bool discontinuity = false;
  };

  // The bounded frame channel: a fixed ring, so pushing allocates nothing.
  class frameQueue {
   public:
    bool TryPush(Item&& it);
    bool TryPop(Item& it);
    // Waits for an item; false once ctx has ended.
    bool Pop(Item& it, const base::Context& ctx);
    void Wake();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::array<Item, kQueueFrames> items_;
    std::size_t head_ = 0, n_ = 0;
  };

  // One pending signal at most; Run and the session's watchdog both listen.
  class oneSlot {
   public:
    void Notify();
    // True when a signal was taken; false on the timeout or the end of ctx.
    bool Wait(const base::Context& ctx, base::Duration timeout);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
  };

  struct session;

  void refuse();
  void drainLocked();
  void drain();
  void resetMotion();
  std::exception_ptr runSession(const base::Context& ctx);
  std::exception_ptr feed(const base::Context& ctx, int fd, std::atomic<std::int64_t>& baseTime);
  void watchdog(session& s);
  void analyse(std::span<const std::uint8_t> picture, base::Time t);
  void warn(std::string_view msg, const std::exception_ptr& err);

  std::string cameraID_;
  double fps_;
  ingest::Logger log_;
  mutable std::mutex mu_;
  std::unique_ptr<Detector> det_;
  frameQueue in_;
  mutable std::mutex queueMu_;
  std::shared_ptr<resource::Budget> budget_;
  std::shared_ptr<resource::Budget> slots_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> framesIn_{0};
  std::atomic<std::uint64_t> framesDropped_{0};
  std::atomic<std::uint64_t> framesOut_{0};
  std::atomic<std::uint64_t> restarts_{0};
  std::atomic<std::int64_t> lastInput_{0};
  std::atomic<std::int64_t> lastOutput_{0};
  std::atomic<std::int64_t> started_{0};
  oneSlot reload_;
  std::atomic<bool> dropped_{false};
  std::atomic<std::int64_t> queuedBytes_{0};
  std::string lastError_;
  FrameCallback onFrame_;
  EventCallback onEvent_;
  SabotageCallback onSabotage_;
  sabotage sab_;

  std::string program_ = "ffmpeg";
  base::Duration watchdogLimit_ = std::chrono::seconds(15);
  base::Duration watchdogTick_ = std::chrono::seconds(1);
  std::vector<std::uint8_t> picture_;
  std::atomic<int> decoderPid_{0};
};

std::unique_ptr<Pipeline> NewPipeline(std::string cameraID, ingest::Logger log, double fps,
                                      Params params);

}  // namespace korvanta::detect
