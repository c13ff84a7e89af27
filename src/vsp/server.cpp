#include "vsp/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/eof.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticks.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "playback/reader.h"
#include "resource/queue.h"
#include "resource/queue_asio.h"
#include "resource/ready_asio.h"
#include "resource/resources.h"

namespace korvanta::vsp {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kMessageOverhead = 32;
constexpr std::int64_t kHeartbeatCost = 56;
constexpr int kControlSlots = 8;
constexpr base::Duration kReportEvery = std::chrono::milliseconds(250);
constexpr base::Duration kPausedPoll = std::chrono::milliseconds(200);
constexpr base::Duration kEndPoll = std::chrono::seconds(1);
// A player waits at least this long (a picture's time at 25 fps) between
// sends: the frames that fall due meanwhile go out together (none before
// its time, none later than this), so a fast playback costs a wake-up and a
// write per batch, not per frame. A 25 fps recording at 1x is paced frame
// by frame as before; faster frames may leave up to this much late.
constexpr base::Duration kGather = std::chrono::milliseconds(40);
// The most one write of the writer carries.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 1 << 20;

inline const std::string kErrUnparsable = "неразборчивая команда";
inline const std::string kErrUnknown = "неизвестная команда";
inline const std::string kErrCameraDenied = "камера недоступна";
inline const std::string kErrNoChannel = "канал не найден";
inline const std::string kErrNoSlot = "лимит подписок просмотра исчерпан";
inline const std::string kErrControlQueue = "очередь управляющих сообщений переполнена";
inline const std::string kErrNoDatabase = "архив недоступен: сервер запущен без базы";
inline const std::string kErrStartTime = "неразборчивое время начала";
inline const std::string kErrNoStream = "лимит потоков просмотра исчерпан";
inline const std::string kErrNothingRecorded = "в архиве нет записи с этого момента";
inline const std::string kErrNotPlaying = "архив на этом потоке не проигрывается";
inline const std::string kErrTime = "неразборчивое время";
inline const std::string kErrPlayerBusy = "проигрыватель не успевает принимать команды";
inline const std::string kErrFrameTooLarge = "кадр превышает бюджет передачи";

std::uint64_t readLE(const Message& m, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | m.Byte(at + static_cast<std::size_t>(i));
  return v;
}

struct Subscription {
  std::uint64_t generation = 0;
  std::string camera;
  std::shared_ptr<camera::Channel> ch;
  camera::SubscriberPtr sub;
  base::Context ctx;  // cancelled to end the stream
};

struct PlayCmd {
  std::uint64_t generation = 0;
  std::optional<base::Time> seek;
  std::optional<bool> paused;
  double speed = 0;
};

struct Player {
  std::atomic<std::uint64_t> generation{0};
  std::string camera;
  resource::Queue<PlayCmd> ctrl{kControlSlots, INT64_MAX};
  base::Context ctx;
};

}  // namespace

std::string playbackError(const std::exception_ptr& e) {
  if (base::message(e) == "EOF") return kErrNothingRecorded;
  return base::message(e);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<camera::Manager> mgr, std::shared_ptr<store::DB> pool, Allow allow,
          base::Context ctx, std::string peer, asio::any_io_executor ex)
      : ex_(std::move(ex)),
        mgr_(std::move(mgr)),
        pool_(std::move(pool)),
        allow_(std::move(allow)),
        ctx_(std::move(ctx)),
        writerCtx_(ctx_.WithCancel()),
        peer_(std::move(peer)),
        res_(mgr_ ? mgr_->Resources() : nullptr),
        out_(kQueueItems, kQueueBytes, res_ ? res_->Network : nullptr) {}

  awaitable<void> readLoop(base::WebSocket& conn);
  awaitable<void> writeLoop(base::WebSocket& conn);
  // Ends the writer and, once it is done, the session.
  void stopWriter() { writerCtx_.Cancel(); }
  void closeAll();
  void closeQueue() { out_.Close(); }
  const base::Context& ctx() const { return ctx_; }

  // The player task's side.
  bool send(Message m, std::int64_t cost) { return out_.Push(std::move(m), cost); }
  awaitable<bool> sendBlocking(base::Context ctx, Message m);
  void requestClose(std::uint16_t code, const std::string& reason);
  void dropPlayer(std::uint16_t id, const std::shared_ptr<Player>& p);

 private:
  bool allow(std::string_view key, std::string_view camera) const {
    return !allow_ || allow_(key, camera);
  }
  awaitable<void> handle(const Command& c);
  void reply(const std::string& cmd, std::uint16_t id, bool ok, const std::string& err = {},
             const std::string& camera = {}, const std::string& name = {},
             const std::string& quality = {});
  void handleList();
  void handleSubscribe(const Command& c);
  void handleUnsubscribe(const Command& c);
  awaitable<void> handlePlay(const Command& c);
  void handlePlayControl(const Command& c);
  bool stopStream(std::uint16_t id);
  bool currentFrame(const Message& m);
  awaitable<void> streamTask(std::uint16_t id, std::shared_ptr<Subscription> s,
                             std::string track);
  awaitable<void> pump(std::uint16_t id, const Subscription& s,
                       const std::vector<camera::FramePtr>& preroll);
  awaitable<void> playerTask(std::uint16_t id, std::shared_ptr<Player> p,
                             std::unique_ptr<playback::Reader> reader, double speed);

  asio::any_io_executor ex_;  // the connection's: every task of it runs there
  std::shared_ptr<camera::Manager> mgr_;
  std::shared_ptr<store::DB> pool_;
  Allow allow_;
  base::Context ctx_;
  base::Context writerCtx_;
  std::string peer_;
  std::shared_ptr<resource::Resources> res_;
  resource::Queue<Message> out_;

  std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Subscription>> subs_;
  std::map<std::uint16_t, std::shared_ptr<Player>> players_;

  std::mutex closeMu_;
  std::optional<std::pair<std::uint16_t, std::string>> closing_;
};

namespace {

// The pacing of one archive player; owned by its task.
class PlaybackRunner {
 public:
  PlaybackRunner(Session& s, std::uint64_t generation, std::uint16_t id, Player& p,
                 playback::Reader& reader, double speed)
      : s_(s), ctx_(p.ctx), generation_(generation), id_(id), p_(p), reader_(reader), speed_(speed) {
    anchorWall_ = base::MonoClock::now();
  }

  awaitable<void> run(base::Context ctx) {
    while (!ctx.Done()) {
      while (std::optional<PlayCmd> c = p_.ctrl.Pop()) co_await apply(*c);
      if (ctx.Done()) break;
      if (paused_) {
        if (!co_await waitControl(ctx, kPausedPoll)) break;
        continue;
      }
      if (!pending_) {
        if (!co_await fetch(ctx)) break;
        continue;
      }
      if (!co_await awaitDue(ctx)) break;
    }
  }

 private:
  base::Duration sinceAnchor() const { return base::MonoClock::now() - anchorWall_; }
  void anchor(base::Time media) {
    anchorMedia_ = media;
    anchorWall_ = base::MonoClock::now();
  }
  base::Duration scaled(base::Duration d, bool up) const {
    return ScaleSpan(d, up ? speed_ : 1 / speed_);
  }

  base::Time positionTime() const {
    if (pending_) return pending_->At;
    if (anchorMedia_.IsZero()) return base::Time::Now();
    if (paused_) return anchorMedia_;
    return base::AddSaturated(anchorMedia_, scaled(sinceAnchor(), true));
  }

  void rebaseToFrame() {
    if (pending_) {
      anchor(pending_->At);
    } else if (!anchorMedia_.IsZero()) {
      anchor(positionTime());
    }
  }

  void report(const std::string& state, base::Time at) {
    lastReport_ = base::MonoClock::now();
    reported_ = true;
    std::string text = Marshal(Position{generation_, id_, at, state});
    const auto cost = static_cast<std::int64_t>(text.size()) + kMessageOverhead;
    s_.send(Message::Text(std::move(text)), cost);
  }

  Message encode(const playback::Frame& f) const {
    return WithGeneration(EncodeArchiveFrame(id_, f.Payload, f.At, f.Keyframe), generation_);
  }

  awaitable<bool> sendFrame(base::Context& ctx, const playback::Frame& f) {
    const bool ok = co_await s_.sendBlocking(ctx, encode(f));
    co_return ok;
  }

  awaitable<void> apply(const PlayCmd& c) {
    if (c.speed > 0) {
      rebaseToFrame();
      speed_ = c.speed;
    }
    if (c.paused) {
      rebaseToFrame();
      paused_ = *c.paused;
      report(paused_ ? "paused" : "playing", positionTime());
    }
    if (c.seek) {
      generation_ = c.generation;
      co_await seek(*c.seek);
    }
  }

  awaitable<void> seek(base::Time at) {
    pending_.reset();
    endReported_ = false;
    anchor(at);
    std::optional<playback::Frame> f;
    try {
      co_await reader_.Seek(at);
      f = co_await reader_.Next();
    } catch (...) {
      f.reset();
    }
    if (f) {
      co_await sendFrame(ctx_, *f);
      anchor(f->At);
      report(paused_ ? "paused" : "playing", f->At);
    } else {
      report("eof", at);
      endReported_ = true;
    }
  }

  // Waits for d, a control (applied) or the end of ctx (false).
  awaitable<bool> waitControl(base::Context& ctx, base::Duration d) {
    bool woken = false;
    try {
      woken = co_await resource::WaitReady(p_.ctrl.Ready(), ctx, d);
    } catch (...) {
      co_return false;
    }
    if (woken) {
      if (std::optional<PlayCmd> c = p_.ctrl.Pop()) co_await apply(*c);
    }
    co_return !ctx.Done();
  }

  awaitable<bool> fetch(base::Context& ctx) {
    std::optional<playback::Frame> f;
    try {
      f = co_await reader_.Next();
    } catch (...) {
      f.reset();
    }
    if (!f) {
      if (ctx.Done()) co_return false;
      if (!endReported_) {
        report("eof", positionTime());
        endReported_ = true;
      }
      const bool go = co_await waitControl(ctx, kEndPoll);
      co_return go;
    }
    take(std::move(*f));
    co_return true;
  }

  void take(playback::Frame&& f) {
    endReported_ = false;
    if (anchorMedia_.IsZero()) anchor(f.At);
    pending_ = std::move(f);
  }

  base::Duration waitTime() const {
    return scaled(pending_->At - anchorMedia_, false) - sinceAnchor();
  }

  awaitable<bool> awaitDue(base::Context& ctx) {
    if (waitTime() > base::Duration::zero()) {
      if (!co_await waitControl(ctx, std::max(waitTime(), kGather))) co_return false;
      if (paused_ || !pending_) co_return true;
      if (waitTime() > base::Duration::zero()) co_return true;
    }
    const playback::Frame f = std::move(*pending_);
    pending_.reset();
    const base::MonoClock::time_point due = dueAt(f);
    if (!co_await sendFrame(ctx, f)) co_return false;
    sent(f, due);
    sendDueNow(ctx);
    co_return true;
  }

  base::MonoClock::time_point dueAt(const playback::Frame& f) const {
    return anchorWall_ + scaled(f.At - anchorMedia_, false);
  }

  // Frames of a batch go out after their time: the reports are spaced by
  // when each fell due, so they stay a report period of playback apart.
  void sent(const playback::Frame& f, base::MonoClock::time_point due) {
    if (!reported_ || due - lastReport_ > kReportEvery) {
      report("playing", f.At);
      lastReport_ = due;
    }
  }

  // The rest of a batch: frames already read that are due go to the queue
  // while it has room, without a wait or a task step each. A command, a
  // frame not yet due, one that needs a read, or a full queue ends it; the
  // run loop goes on from there.
  void sendDueNow(const base::Context& ctx) {
    while (!ctx.Done() && p_.ctrl.Len() == 0) {
      if (!pending_) {
        std::optional<playback::Frame> f = reader_.TryNext();
        if (!f) return;
        take(std::move(*f));
      }
      if (waitTime() > base::Duration::zero()) return;
      Message m = encode(*pending_);
      const auto cost = static_cast<std::int64_t>(m.size()) + kMessageOverhead;
      if (!s_.send(std::move(m), cost)) return;  // the frame stays pending
      const playback::Frame f = std::move(*pending_);
      pending_.reset();
      sent(f, dueAt(f));
    }
  }

  Session& s_;
  base::Context ctx_;  // the player's
  std::uint64_t generation_;
  std::uint16_t id_;
  Player& p_;
  playback::Reader& reader_;
  double speed_;
  bool paused_ = false;
  std::optional<playback::Frame> pending_;
  base::Time anchorMedia_;
  base::MonoClock::time_point anchorWall_;
  base::MonoClock::time_point lastReport_;
  bool reported_ = false;
  bool endReported_ = false;
};

}  // namespace

void Session::requestClose(std::uint16_t code, const std::string& reason) {
  {
    std::lock_guard lk(closeMu_);
    if (!closing_) closing_.emplace(code, reason);
  }
  writerCtx_.Cancel();
}

void Session::reply(const std::string& cmd, std::uint16_t id, bool ok, const std::string& err,
                    const std::string& camera, const std::string& name,
                    const std::string& quality) {
  std::string text = Marshal(Reply{cmd, id, ok, err, camera, name, quality});
  const auto cost = static_cast<std::int64_t>(text.size()) + kMessageOverhead;
  if (!out_.Push(Message::Text(std::move(text)), cost)) requestClose(1013, kErrControlQueue);
}

awaitable<void> Session::readLoop(base::WebSocket& conn) {
  for (;;) {
    base::WebSocket::Message in;
    std::exception_ptr err;
    try {
      in = co_await conn.Read(ctx_);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      if (!ctx_.Done()) {
        base::log::Debug("соединение VSP закрыто", {{"peer", peer_}, {"err", err}});
      }
      co_return;
    }
    if (in.kind == base::WebSocket::Kind::Binary) continue;
    std::optional<Command> c = ParseCommand(in.data);
    if (!c) {
      reply("error", 0, false, kErrUnparsable);
      continue;
    }
    co_await handle(*c);
  }
}

awaitable<void> Session::handle(const Command& c) {
  if (c.Cmd == "list") {
    handleList();
  } else if (c.Cmd == "subscribe") {
    handleSubscribe(c);
  } else if (c.Cmd == "unsubscribe") {
    handleUnsubscribe(c);
  } else if (c.Cmd == "play") {
    co_await handlePlay(c);
  } else if (c.Cmd == "seek" || c.Cmd == "pause" || c.Cmd == "speed") {
    handlePlayControl(c);
  } else {
    reply(c.Cmd, 0, false, kErrUnknown);
  }
}

void Session::handleList() {
  std::vector<Info> list;
  if (mgr_) {
    for (const auto& ch : mgr_->All()) {
      if (!allow("live.view", ch->ID()) && !allow("archive.view", ch->ID())) continue;
      Info i;
      i.Camera = ch->ID();
      i.Name = ch->Name();
      i.State = std::string(ch->State());
      i.HasSub = ch->HasSub();
      const ingest::Stats st = ch->Stats();
      const double span =
          std::chrono::duration<double>(st.LastFrameAt - st.FirstFrameAt).count();
      if (!st.FirstFrameAt.IsZero() && span > 0) {
        i.FPS = (static_cast<double>(st.Frames) - 1) / span;
        i.Kbps = static_cast<std::int64_t>(static_cast<double>(st.Bytes) * 8 / span / 1000);
      }
      list.push_back(std::move(i));
    }
  }
  std::sort(list.begin(), list.end(), [](const Info& a, const Info& b) { return a.Name < b.Name; });
  std::string text = MarshalList(list);
  const auto cost = static_cast<std::int64_t>(text.size()) + kMessageOverhead;
  if (!out_.Push(Message::Text(std::move(text)), cost)) requestClose(1013, kErrControlQueue);
}

void Session::handleSubscribe(const Command& c) {
  if (!allow("live.view", c.Camera)) {
    reply(c.Cmd, c.StreamID, false, kErrCameraDenied);
    return;
  }
  std::shared_ptr<camera::Channel> ch = mgr_ ? mgr_->Get(c.Camera) : nullptr;
  if (!ch) {
    reply(c.Cmd, c.StreamID, false, kErrNoChannel);
    return;
  }
  stopStream(c.StreamID);
  const std::string track = c.Quality == "sub" ? "sub" : "main";
  camera::SubscriberPtr sub = ch->Subscribe(track, kSubscribeFrames);
  if (!sub) {
    reply(c.Cmd, c.StreamID, false, kErrNoSlot);
    return;
  }
  auto s = std::make_shared<Subscription>();
  s->generation = c.Generation;
  s->camera = c.Camera;
  s->ch = ch;
  s->sub = sub;
  s->ctx = ctx_.WithCancel();
  {
    std::lock_guard lk(mu_);
    subs_[c.StreamID] = s;
  }
  reply(c.Cmd, c.StreamID, true, {}, ch->ID(), ch->Name(), track);
  auto task = streamTask(c.StreamID, s, track);
  base::Spawn(ex_, std::move(task), "vsp live");
}

awaitable<void> Session::streamTask(std::uint16_t id, std::shared_ptr<Subscription> s,
                                    std::string track) {
  auto self = shared_from_this();
  const std::vector<camera::FramePtr> preroll = s->ch->Preroll(track);
  try {
    co_await pump(id, *s, preroll);
  } catch (...) {
  }
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    if (it != subs_.end() && it->second->sub == s->sub) subs_.erase(it);
  }
  s->ctx.Cancel();
  s->ch->Unsubscribe(s->sub);
}

awaitable<void> Session::pump(std::uint16_t id, const Subscription& s,
                              const std::vector<camera::FramePtr>& preroll) {
  bool waiting = false;
  auto sendFrame = [&](bool pre, const ingest::Frame& f) {
    if (f.Discontinuity) waiting = true;
    const bool marked = waiting;
    if (waiting && !f.Keyframe) return;
    Message m = EncodeFrame(id, pre, f);
    if (marked) m.AddFlags(kFlagDiscontinuity);
    Message tagged = WithGeneration(std::move(m), s.generation);
    const auto cost = static_cast<std::int64_t>(tagged.size()) + kMessageOverhead;
    waiting = !out_.Push(std::move(tagged), cost);
  };
  std::optional<base::Time> last;
  for (const auto& f : preroll) {
    if (!f) continue;
    sendFrame(true, *f);
    last = f->PTS;
  }
  auto tick = base::MonoClock::now() + kHeartbeat;
  for (;;) {
    const auto now = base::MonoClock::now();
    if (now >= tick) {
      out_.Push(EncodeHeartbeat(id), kHeartbeatCost);
      tick = now + kHeartbeat;
      continue;
    }
    bool ready = false;
    try {
      ready = co_await resource::WaitReady(s.sub->Ready(), s.ctx, tick - now);
    } catch (...) {
      co_return;
    }
    if (!ready) continue;
    std::optional<camera::FramePtr> f = s.sub->Pop();
    if (!f || !*f) {
      if (s.sub->Closed()) co_return;
      continue;
    }
    const ingest::Frame& fr = **f;
    if (last && !fr.Discontinuity && !fr.PTS.After(*last)) continue;
    sendFrame(false, fr);
  }
}

void Session::handleUnsubscribe(const Command& c) {
  const bool stopped = stopStream(c.StreamID);
  reply(c.Cmd, c.StreamID, stopped);
}

bool Session::stopStream(std::uint16_t id) {
  std::shared_ptr<Subscription> s;
  std::shared_ptr<Player> p;
  {
    std::lock_guard lk(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) {
      s = std::move(it->second);
      subs_.erase(it);
    }
    if (auto it = players_.find(id); it != players_.end()) {
      p = std::move(it->second);
      players_.erase(it);
    }
  }
  if (s) {
    s->ctx.Cancel();
    s->ch->Unsubscribe(s->sub);
  }
  if (p) p->ctx.Cancel();
  return s || p;
}

void Session::closeAll() {
  std::map<std::uint16_t, std::shared_ptr<Subscription>> subs;
  std::map<std::uint16_t, std::shared_ptr<Player>> players;
  {
    std::lock_guard lk(mu_);
    subs.swap(subs_);
    players.swap(players_);
  }
  for (auto& [id, s] : subs) {
    s->ctx.Cancel();
    s->ch->Unsubscribe(s->sub);
  }
  for (auto& [id, p] : players) p->ctx.Cancel();
}

bool Session::currentFrame(const Message& m) {
  if (m.size() < kHeaderSize + 8 || m.HeadSize() < kHeaderSize + 8 || m.Byte(0) != kKindVideo ||
      (m.Byte(1) & kFlagGeneration) == 0) {
    return true;
  }
  const auto id = static_cast<std::uint16_t>(readLE(m, 2, 2));
  const std::uint64_t gen = readLE(m, kHeaderSize, 8);
  std::lock_guard lk(mu_);
  if (auto it = players_.find(id); it != players_.end()) {
    return gen == it->second->generation.load(std::memory_order_acquire);
  }
  if (auto it = subs_.find(id); it != subs_.end()) return gen == it->second->generation;
  return false;
}

awaitable<void> Session::writeLoop(base::WebSocket& conn) {
  bool failed = false;
  bool ended = false;
  std::vector<Message> batch;
  std::vector<std::vector<std::string_view>> parts;
  std::vector<base::WebSocket::Outgoing> outs;
  while (!ended && !failed) {
    try {
      co_await resource::WaitReady(out_.Ready(), writerCtx_);
    } catch (...) {
      break;
    }
    // Everything queued by now, up to a bound, goes out in one write.
    batch.clear();
    std::size_t bytes = 0;
    bool stop = false;
    while (batch.size() < kBatchMessages && bytes < kBatchBytes) {
      std::optional<Message> m = out_.Pop();
      if (!m) {
        ended = out_.Closed();
        break;
      }
      if (writerCtx_.Done()) {
        ended = stop = true;
        break;
      }
      if (!currentFrame(*m)) continue;
      bytes += m->size();
      batch.push_back(std::move(*m));
    }
    if (stop || batch.empty()) continue;
    if (parts.size() < batch.size()) parts.resize(batch.size());
    outs.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      parts[i].clear();
      batch[i].AppendPieces(parts[i]);
      outs.push_back({batch[i].IsText() ? base::WebSocket::Kind::Text
                                        : base::WebSocket::Kind::Binary,
                      parts[i]});
    }
    try {
      co_await conn.WriteBatch(outs, kWriteLimit);
    } catch (...) {
      failed = true;
    }
  }
  std::optional<std::pair<std::uint16_t, std::string>> closing;
  {
    std::lock_guard lk(closeMu_);
    closing = closing_;
  }
  if (closing && !failed) {
    co_await conn.Close(closing->first, closing->second);
  } else if (failed || !ctx_.Done()) {
    if (failed) conn.CloseNow();
  }
  if (failed || closing) ctx_.Cancel();
}

awaitable<bool> Session::sendBlocking(base::Context ctx, Message m) {
  const auto cost = static_cast<std::int64_t>(m.size()) + kMessageOverhead;
  const bool ok = co_await resource::PushWait(out_, ctx, std::move(m), cost);
  if (!ok && !ctx.Done()) requestClose(1009, kErrFrameTooLarge);
  co_return ok;
}

awaitable<void> Session::handlePlay(const Command& c) {
  if (!pool_) {
    reply(c.Cmd, c.StreamID, false, kErrNoDatabase);
    co_return;
  }
  if (!allow("archive.view", c.Camera)) {
    reply(c.Cmd, c.StreamID, false, kErrCameraDenied);
    co_return;
  }
  base::Time at;
  try {
    at = ParseTime(c.At);
  } catch (const std::exception&) {
    reply(c.Cmd, c.StreamID, false, kErrStartTime);
    co_return;
  }
  stopStream(c.StreamID);
  resource::Budget* units = res_ ? res_->Connections.get() : nullptr;
  if (!resource::Acquire(units, 1)) {
    reply(c.Cmd, c.StreamID, false, kErrNoStream);
    co_return;
  }
  auto p = std::make_shared<Player>();
  p->ctx = ctx_.WithCancel();
  std::unique_ptr<playback::Reader> reader;
  std::exception_ptr err;
  try {
    reader = co_await playback::Reader::Open(p->ctx, pool_, c.Camera, at);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    resource::Release(units, 1);
    p->ctx.Cancel();
    reply(c.Cmd, c.StreamID, false, playbackError(err));
    co_return;
  }
  p->generation.store(c.Generation, std::memory_order_release);
  p->camera = c.Camera;
  {
    std::lock_guard lk(mu_);
    players_[c.StreamID] = p;
  }
  reply(c.Cmd, c.StreamID, true, {}, c.Camera);
  auto task = playerTask(c.StreamID, p, std::move(reader), ClampSpeed(c.Speed));
  base::Spawn(ex_, std::move(task), "vsp player");
}

awaitable<void> Session::playerTask(std::uint16_t id, std::shared_ptr<Player> p,
                                    std::unique_ptr<playback::Reader> reader, double speed) {
  auto self = shared_from_this();
  {
    PlaybackRunner runner(*this, p->generation.load(), id, *p, *reader, speed);
    try {
      co_await runner.run(p->ctx);
    } catch (...) {
    }
  }
  reader->Close();
  dropPlayer(id, p);
}

void Session::dropPlayer(std::uint16_t id, const std::shared_ptr<Player>& p) {
  {
    std::lock_guard lk(mu_);
    auto it = players_.find(id);
    if (it != players_.end() && it->second == p) players_.erase(it);
  }
  p->ctx.Cancel();
  resource::Release(res_ ? res_->Connections.get() : nullptr, 1);
}

void Session::handlePlayControl(const Command& c) {
  std::shared_ptr<Player> p;
  {
    std::lock_guard lk(mu_);
    if (auto it = players_.find(c.StreamID); it != players_.end()) p = it->second;
  }
  if (!p) {
    reply(c.Cmd, c.StreamID, false, kErrNotPlaying);
    return;
  }
  PlayCmd pc;
  if (c.Cmd == "seek") {
    try {
      pc.seek = ParseTime(c.At);
    } catch (const std::exception&) {
      reply(c.Cmd, c.StreamID, false, kErrTime);
      return;
    }
    pc.generation = c.Generation;
  } else if (c.Cmd == "pause") {
    pc.paused = c.Paused.value_or(false);
  } else {
    pc.speed = ClampSpeed(c.Speed);
  }
  std::uint64_t previous = 0;
  if (pc.seek) previous = p->generation.exchange(c.Generation, std::memory_order_acq_rel);
  if (!p->ctrl.Push(pc, 0)) {
    if (pc.seek) p->generation.store(previous, std::memory_order_release);
    reply(c.Cmd, c.StreamID, false, kErrPlayerBusy);
    return;
  }
  reply(c.Cmd, c.StreamID, true);
}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<camera::Manager> mgr,
                                          std::shared_ptr<store::DB> pool, Allow allow) {
  return std::make_shared<Server>(std::move(mgr), std::move(pool), std::move(allow));
}

Server::Server(std::shared_ptr<camera::Manager> mgr, std::shared_ptr<store::DB> pool,
               Allow allow)
    : mgr_(std::move(mgr)), pool_(std::move(pool)), allow_(std::move(allow)) {}

awaitable<void> Server::ServeHTTP(base::Context ctx, Upgrade& up, Allow allow) {
  resource::Budget* sockets =
      mgr_ && mgr_->Resources() ? mgr_->Resources()->Sockets.get() : nullptr;
  if (!resource::Acquire(sockets, 1)) {
    up.Fail(503, "лимит потоковых соединений исчерпан");
    co_return;
  }
  struct Unit {
    resource::Budget* b;
    ~Unit() { resource::Release(b, 1); }
  } unit{sockets};
  std::shared_ptr<base::WebSocket> conn;
  std::exception_ptr err;
  try {
    conn = co_await up.Accept();
  } catch (...) {
    err = std::current_exception();
  }
  if (err || !conn) {
    base::log::Warn("не удалось принять соединение VSP", {{"peer", up.Peer()}, {"err", err}});
    co_return;
  }
  conn->SetReadLimit(kReadLimit);
  const auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(mgr_, pool_, allow ? std::move(allow) : allow_,
                                     ctx.WithCancel(), up.Peer(), ex);
  // The writer is awaited before the connection goes: it alone writes.
  auto done = std::make_shared<base::Signal>();
  auto writer = [](std::shared_ptr<Session> s, base::WebSocket& c,
                   std::shared_ptr<base::Signal> done) -> awaitable<void> {
    try {
      co_await s->writeLoop(c);
    } catch (...) {
    }
    done->Notify();
  };
  auto task = writer(s, *conn, done);
  base::Spawn(ex, std::move(task), "vsp writer");
  co_await s->readLoop(*conn);
  s->stopWriter();
  try {
    co_await done->Wait(base::Context::Background());
  } catch (...) {
  }
  co_await conn->Close(1000, "");
  s->closeQueue();
  s->closeAll();
  s->ctx().Cancel();
}

}  // namespace korvanta::vsp
