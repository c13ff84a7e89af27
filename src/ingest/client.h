// The RTSP ingest client: receives one camera stream and turns its RTP
// packets into frames stamped on the server's wall clock, reconnecting with
// capped exponential backoff until its context ends.
//
// Run and Try block the calling thread while the session runs on one of
// the event loops all sessions share (a thread each, a quarter of the
// cores, 1 to 4); give every client a thread of its own to wait on.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "ingest/frame.h"
#include "ingest/rtp.h"
#include "ingest/timeline.h"

namespace korvanta::ingest {

using Logger = std::function<void(base::log::Level, std::string_view msg,
                                  std::initializer_list<base::log::Field>)>;

struct Options {
  std::string URL;  // credentials in the user part allowed
  bool EnableAudio = false;
  base::Duration AudioTimeout{0};        // 5 s
  std::string Transport;                 // "tcp" (default), "udp", anything else: automatic
  base::Duration MaxReconnectDelay{0};   // 30 s
  base::Duration PTSJumpThreshold{0};    // 3 s
  Logger Log;                            // the process-wide logger
  // The wall clock frames are stamped on (Time::Now); tests step their own.
  std::function<base::Time()> Now;

  void applyDefaults();
};

using State = std::string_view;
inline constexpr State kStateIdle = "idle";
inline constexpr State kStateConnecting = "connecting";
inline constexpr State kStateStreaming = "streaming";
inline constexpr State kStateReconnecting = "reconnecting";

struct Stats {
  bool AudioReceiving = false;
  std::string AudioCodec;
  std::string AudioError;
  bool AudioAnnounced = false;
  std::uint64_t AudioFrames = 0;
  base::Time LastAudioAt;
  std::uint64_t Frames = 0;
  std::uint64_t Keyframes = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t Reconnects = 0;
  std::uint64_t PTSJumps = 0;
  std::uint64_t ParamsInjected = 0;
  base::Time FirstFrameAt;
  base::Time LastFrameAt;
};

// Called synchronously on the session's loop thread for every frame; it
// must return quickly, since other cameras' sessions share that thread.
using FrameCallback = std::function<void(Frame)>;

// Session failure texts.
inline constexpr std::string_view kNoVideoTrack = "в потоке нет дорожки H.264";
inline constexpr std::string_view kStreamEnded = "поток завершён камерой";
inline constexpr std::string_view kNoAacAudio =
    "В потоке камеры нет поддерживаемого звука AAC-LC; включите AAC в настройках камеры";
inline constexpr std::string_view kAudioRefused = "Камера отказала в подключении аудиодорожки";

// The camera refused the credentials (or asked for some that the address
// does not carry).
inline const base::Sentinel ErrUnauthorized{"камера отказала в доступе: неверное имя пользователя или пароль"};

class Client;

// The receive state of one session: turns depacketised access units and
// audio units into frames. Used under its packet lock only.
class SessionReceiver {
 public:
  // now: the wall clock; absent, the client's.
  SessionReceiver(Client& client, AudioConfigPtr audio, std::function<base::Time()> now = {});

  std::mutex& PacketLock() { return mu_; }
  // A complete access unit whose presentation time is ticks at 90 kHz;
  // its units are copied into the frame's one payload block, so the caller
  // may reuse au at once.
  void Video(std::int64_t ticks, AccessUnit& au, const FrameCallback& cb);
  // The units of one audio packet whose presentation time is ticks at rate.
  void Audio(std::int64_t ticks, std::uint32_t rate, std::span<const media::ByteView> units);
  bool Started() const { return tl_.started(); }

 private:
  struct Pending {
    base::Time pts;
    std::size_t off;
    std::size_t len;
  };

  Client& c_;
  AudioConfigPtr audio_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  timeline tl_;
  media::Bytes pending_buf_;
  std::vector<Pending> pending_;
  bool audio_seen_ = false;
  base::Time last_audio_;
  bool first_frame_ = true;
};

namespace detail {
class Conn;
}

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sessions until ctx ends; answers ctx's error.
  std::exception_ptr Run(base::Context ctx, FrameCallback cb);
  // One session; answers its error (ctx's when ctx ended it).
  std::exception_ptr Try(base::Context ctx, FrameCallback cb);

  ingest::State State() const;
  ingest::Stats Stats() const;
  void SetMaxReconnectDelay(base::Duration d);
  const Options& options() const { return opts_; }

  // The parameter sets of the current session's description, put in front
  // of keyframes that come without them.
  void SetSessionParameters(media::Bytes sps, media::Bytes pps);

  // The server's wall clock was set: the next frame anchors the timeline on
  // it afresh and is marked Discontinuity, as after a reconnection. Safe
  // from any thread.
  void Reanchor() { reanchor_.store(true, std::memory_order_release); }

  // Whether someone takes the pictures as they come (a live viewer): a TCP
  // session then reads every picture time, and otherwise gathers a few
  // pictures a read: a quarter of the reads, and of the acknowledgements
  // the kernel sends with them. On from the start; turning it on cuts a
  // longer pause short. Safe from any thread.
  void SetPrompt(bool on);

  // The delay before reconnection attempt n.
  base::Duration backoff(int attempt);

 private:
  friend class SessionReceiver;
  friend class detail::Conn;

  void setState(ingest::State s);
  std::exception_ptr session(const base::Context& ctx, const FrameCallback& cb);
  void log(base::log::Level level, std::string_view msg,
           std::initializer_list<base::log::Field> fields);

  Options opts_;
  mutable std::shared_mutex mu_;
  ingest::State state_ = kStateIdle;
  ingest::Stats stats_;
  media::Bytes sps_, pps_;
  std::mt19937_64 rng_;
  std::mutex rng_mu_;
  bool auto_tcp_ = false;  // the automatic choice fell back to TCP
  std::atomic<bool> reanchor_{false};
  std::atomic<bool> prompt_{true};
  // Cuts the current session's pause short; empty between sessions.
  std::mutex hurry_mu_;
  std::function<void()> hurry_;
};

inline std::unique_ptr<Client> New(Options opts) { return std::make_unique<Client>(std::move(opts)); }

}  // namespace korvanta::ingest
