#include "ingest/client.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace korvanta::ingest {

using namespace std::chrono_literals;

void Options::applyDefaults() {
  if (AudioTimeout.count() <= 0) AudioTimeout = 5s;
  if (Transport.empty()) Transport = "tcp";
  if (MaxReconnectDelay.count() <= 0) MaxReconnectDelay = 30s;
  if (PTSJumpThreshold.count() <= 0) PTSJumpThreshold = 3s;
  if (!Now) Now = [] { return base::Time::Now(); };
}

Client::Client(Options opts) : opts_(std::move(opts)), rng_(std::random_device{}()) {
  opts_.applyDefaults();
}

Client::~Client() = default;

void Client::SetPrompt(bool on) {
  if (prompt_.exchange(on, std::memory_order_relaxed) == on || !on) return;
  std::lock_guard lk(hurry_mu_);
  if (hurry_) hurry_();
}

ingest::State Client::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

ingest::Stats Client::Stats() const {
  std::shared_lock lk(mu_);
  ingest::Stats s = stats_;
  s.AudioReceiving = opts_.EnableAudio && state_ == kStateStreaming && !s.LastAudioAt.IsZero() &&
                     opts_.Now() - s.LastAudioAt < opts_.AudioTimeout;
  return s;
}

void Client::SetMaxReconnectDelay(base::Duration d) {
  if (d.count() <= 0) return;
  std::unique_lock lk(mu_);
  opts_.MaxReconnectDelay = d;
}

void Client::SetSessionParameters(media::Bytes sps, media::Bytes pps) {
  std::unique_lock lk(mu_);
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

void Client::setState(ingest::State s) {
  std::unique_lock lk(mu_);
  state_ = s;
}

void Client::log(base::log::Level level, std::string_view msg,
                 std::initializer_list<base::log::Field> fields) {
  if (opts_.Log) {
    opts_.Log(level, msg, fields);
  } else if (level != base::log::Level::Debug || base::log::DebugEnabled()) {
    base::log::Write(level, msg, fields);
  }
}

base::Duration Client::backoff(int attempt) {
  const int exp = std::min(std::max(attempt - 1, 0), 16);
  const base::Duration base = 1s * (std::int64_t{1} << exp);
  base::Duration cap;
  {
    std::shared_lock lk(mu_);
    cap = opts_.MaxReconnectDelay;
  }
  const base::Duration d = std::min(cap, base);
  const std::int64_t h = d.count() / 2;
  std::int64_t jitter = 0;
  {
    std::lock_guard lk(rng_mu_);
    jitter = std::uniform_int_distribution<std::int64_t>(0, h)(rng_);
  }
  return base::Duration(h + jitter);
}

std::exception_ptr Client::Run(base::Context ctx, FrameCallback cb) {
  int attempt = 0;  // never reset: a camera that keeps failing stays at the cap
  while (!ctx.Done()) {
    setState(kStateConnecting);
    std::exception_ptr err = session(ctx, cb);
    if (ctx.Done()) break;
    {
      std::unique_lock lk(mu_);
      ++stats_.Reconnects;
    }
    setState(kStateReconnecting);
    ++attempt;
    const base::Duration delay = backoff(attempt);
    log(base::log::Level::Warn, "канал прерван, переподключение",
        {{"err", err}, {"attempt", attempt},
         {"delay", base::sprintf("%vs", static_cast<double>(delay.count() / 1'000'000) / 1000)}});
    ctx.WaitFor(delay);
  }
  return ctx.Err();
}

std::exception_ptr Client::Try(base::Context ctx, FrameCallback cb) {
  setState(kStateConnecting);
  std::exception_ptr err = session(ctx, cb);
  setState(kStateIdle);
  if (ctx.Done()) return ctx.Err();
  return err;
}

// --- receive state ---

SessionReceiver::SessionReceiver(Client& client, AudioConfigPtr audio,
                                 std::function<base::Time()> now)
    : c_(client),
      audio_(std::move(audio)),
      now_(now ? std::move(now) : client.opts_.Now),
      tl_(client.opts_.PTSJumpThreshold, now_) {}

void SessionReceiver::Video(std::int64_t ticks, AccessUnit& au, const FrameCallback& cb) {
  if (au.nalus.empty()) return;
  bool key = false, has_sps = false, has_pps = false;
  std::size_t units = 0;
  for (auto [off, len] : au.nalus) {
    const std::uint8_t t = len ? au.data[off] & 0x1f : 0;
    key |= t == 5;
    has_sps |= t == 7;
    has_pps |= t == 8;
    units += len;
  }
  // A set server clock moves the reference itself: start the timeline
  // again as at a new session (audio still pending sits on the old one).
  const bool reanchored = c_.reanchor_.load(std::memory_order_relaxed) &&
                          c_.reanchor_.exchange(false, std::memory_order_acquire);
  if (reanchored) tl_.restart();
  const timeline::Point p = tl_.next(RTPDuration(ticks, 90000));
  if (p.jump || reanchored) {
    pending_.clear();
    pending_buf_.clear();
  }
  const std::size_t audio = pending_buf_.size();

  // One block holds the frame's bytes: injected parameter sets, the units,
  // then the pending audio. The depacketiser keeps its buffer for the next
  // access unit.
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t sps_len = 0, pps_len = 0;
  if (key && (!has_sps || !has_pps)) {
    std::shared_lock lk(c_.mu_);
    if (!has_sps) sps_len = c_.sps_.size();
    if (!has_pps) pps_len = c_.pps_.size();
    if (sps_len + pps_len > 0) {
      block = NewPayloadBlock(sps_len + pps_len + units + audio);
      if (sps_len) std::memcpy(block.get(), c_.sps_.data(), sps_len);
      if (pps_len) std::memcpy(block.get() + sps_len, c_.pps_.data(), pps_len);
    }
  }
  if (!block) block = NewPayloadBlock(units + audio);
  const bool injected = sps_len + pps_len > 0;
  std::uint8_t* const out = block.get();
  const std::shared_ptr<const std::uint8_t[]> buf = std::move(block);

  Frame f;
  f.NALUs.reserve(au.nalus.size() + (sps_len ? 1 : 0) + (pps_len ? 1 : 0));
  if (sps_len) f.NALUs.emplace_back(buf, 0, sps_len);
  if (pps_len) f.NALUs.emplace_back(buf, sps_len, pps_len);
  std::size_t at = sps_len + pps_len;
  for (auto [off, len] : au.nalus) {
    if (len) std::memcpy(out + at, au.data.data() + off, len);
    f.NALUs.emplace_back(buf, at, len);
    at += len;
  }
  if (audio) std::memcpy(out + at, pending_buf_.data(), audio);
  f.Audio.reserve(pending_.size());
  for (const auto& a : pending_) f.Audio.push_back({a.pts, Slice(buf, at + a.off, a.len), 1024});
  const std::int64_t bytes = static_cast<std::int64_t>(at + audio);

  const base::Time now = now_();
  {
    std::unique_lock lk(c_.mu_);
    if (c_.state_ != kStateStreaming) c_.state_ = kStateStreaming;
    auto& s = c_.stats_;
    ++s.Frames;
    s.Bytes += static_cast<std::uint64_t>(bytes);
    if (key) ++s.Keyframes;
    if (p.jump) ++s.PTSJumps;
    if (injected) ++s.ParamsInjected;
    if (s.FirstFrameAt.IsZero()) s.FirstFrameAt = now;
    s.LastFrameAt = now;
  }
  if (audio_ && audio_seen_ && now - last_audio_ < c_.opts_.AudioTimeout) f.AudioConfig = audio_;
  f.PTS = p.at;
  f.Keyframe = key;
  f.Bytes = bytes;
  f.Discontinuity = p.jump || reanchored || first_frame_;
  if (cb) cb(std::move(f));
  pending_.clear();
  pending_buf_.clear();
  first_frame_ = false;
}

void SessionReceiver::Audio(std::int64_t ticks, std::uint32_t rate,
                            std::span<const media::ByteView> units) {
  if (!tl_.started() || rate == 0) return;
  const base::Duration window = c_.opts_.PTSJumpThreshold;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const media::ByteView u = units[i];
    if (u.empty() || u.size() > kMaxAacUnit) continue;
    if (pending_buf_.size() + u.size() > 1'048'576 || pending_.size() >= 512) continue;
    const base::Time t =
        tl_.origin() + RTPDuration(ticks + static_cast<std::int64_t>(i) * 1024, rate);
    const base::Duration off = t - tl_.lastOut();
    if (off > window || off < -window) continue;
    const base::Time now = now_();
    audio_seen_ = true;
    last_audio_ = now;
    pending_.push_back({t, pending_buf_.size(), u.size()});
    pending_buf_.insert(pending_buf_.end(), u.begin(), u.end());
    std::unique_lock lk(c_.mu_);
    ++c_.stats_.AudioFrames;
    c_.stats_.LastAudioAt = now;
  }
}

}  // namespace korvanta::ingest
