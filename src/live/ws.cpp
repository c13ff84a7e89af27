#include "live/ws.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "live/fmp4.h"
#include "resource/queue.h"
#include "resource/ready_asio.h"
#include "resource/resources.h"

namespace korvanta::live {

namespace {

constexpr int kQueueItems = 512;
constexpr std::int64_t kQueueBytes = 32 << 20;
constexpr std::int64_t kItemOverhead = 64;
constexpr std::uint64_t kReadLimit = 4 << 20;
constexpr base::Duration kMessageWrite = std::chrono::seconds(10);
// The most one write of the writer carries.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 1 << 20;
// What a session waits at its end for its tasks; they end as soon as they
// see their context end.
constexpr base::Duration kTasksEnd = std::chrono::seconds(15);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One binary message: init and reset are all in head, a fragment refers to
// the frame's bytes (kept alive by frame).
struct WebMessage {
  base::Context ctx;  // of the stream that made it
  camera::FramePtr frame;
  FragmentParts parts;
};

std::array<std::uint8_t, 4> header(std::uint8_t kind, std::uint16_t id) {
  return {kind, 0, static_cast<std::uint8_t>(id & 0xff), static_cast<std::uint8_t>(id >> 8)};
}

// The message of kind, stream id and payload, in one buffer.
FragmentParts pack(std::uint8_t kind, std::uint16_t id, media::ByteView payload) {
  FragmentParts p;
  const auto h = header(kind, id);
  p.head.resize(4 + payload.size());
  std::copy(h.begin(), h.end(), p.head.begin());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), p.head.begin() + 4);
  p.parts.emplace_back(reinterpret_cast<const char*>(p.head.data()), p.head.size());
  p.size = p.head.size();
  return p;
}

struct Subscription {
  base::Context ctx;  // the stream's; cancel ends it
  std::shared_ptr<camera::Channel> ch;
  camera::SubscriberPtr sub;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<base::WebSocket> ws, base::Context ctx,
          std::shared_ptr<resource::Budget> network)
      : ws_(std::move(ws)), ctx_(std::move(ctx)), out_(kQueueItems, kQueueBytes, std::move(network)) {}

  const base::Context& Ctx() const { return ctx_; }
  resource::Queue<WebMessage>& Out() { return out_; }
  base::WebSocket& WS() { return *ws_; }

  bool send(const base::Context& stream, WebMessage m) {
    if (stream.Done()) return false;
    m.ctx = stream;
    const std::int64_t cost = static_cast<std::int64_t>(m.parts.size) + kItemOverhead;
    return out_.Push(std::move(m), cost);
  }

  boost::asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    bool ended = false;
    std::vector<WebMessage> batch;
    std::vector<base::WebSocket::Outgoing> outs;
    while (!ended) {
      try {
        co_await resource::WaitReady(out_.Ready(), ctx_);
      } catch (...) {
        break;
      }
      // Everything queued by now (the streams of a page come together), up
      // to a bound, goes out in one write.
      batch.clear();
      std::size_t bytes = 0;
      bool stop = false;
      while (batch.size() < kBatchMessages && bytes < kBatchBytes) {
        std::optional<WebMessage> m = out_.Pop();
        if (!m) {
          ended = out_.Closed();
          break;
        }
        if (ctx_.Done()) {
          ended = stop = true;
          break;
        }
        if (m->ctx.Done()) continue;  // its stream was stopped or replaced
        bytes += m->parts.size;
        batch.push_back(std::move(*m));
      }
      if (stop || batch.empty()) continue;
      outs.clear();
      for (const WebMessage& m : batch) {
        outs.push_back({base::WebSocket::Kind::Binary, m.parts.parts});
      }
      try {
        co_await ws_->WriteBatch(outs, kMessageWrite);
      } catch (...) {
        break;
      }
    }
    // A closing handshake under way ends the connection itself (its own
    // time limit included): dropping it here would lose the close frame
    // and its reason, still waiting behind the last batch.
    if (!closing_.load()) ws_->CloseNow();
    ctx_.Cancel();
    taskDone();
  }

  // Ends the view with code and reason; the writer stops at its next batch.
  boost::asio::awaitable<void> closeWith(int code, std::string_view reason) {
    closing_.store(true);
    co_await ws_->Close(code, reason);
  }

  void stop(std::uint16_t id) {
    std::optional<Subscription> s;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      s = std::move(it->second);
      subs_.erase(it);
    }
    s->ctx.Cancel();
    s->ch->Unsubscribe(s->sub);
  }

  boost::asio::awaitable<void> closeAll() {
    std::map<std::uint16_t, Subscription> subs;
    {
      std::lock_guard lk(mu_);
      subs.swap(subs_);
    }
    for (auto& [id, s] : subs) {
      s.ctx.Cancel();
      s.ch->Unsubscribe(s.sub);
    }
    co_await ws_->Close(1000, "");
  }

  // Stores the stream under id and starts its task.
  void start(const boost::asio::any_io_executor& ex, std::uint16_t id, Subscription s,
             std::string track) {
    {
      std::lock_guard lk(mu_);
      subs_[id] = s;
    }
    taskStarted();
    base::Spawn(ex, streamTask(shared_from_this(), id, std::move(s), std::move(track)),
                "live view stream");
  }

  void taskStarted() { tasks_.fetch_add(1); }
  void taskDone() {
    if (tasks_.fetch_sub(1) == 1) idle_.Notify();
  }
  boost::asio::awaitable<void> waitTasks() {
    const auto until = base::MonoClock::now() + kTasksEnd;
    while (tasks_.load() > 0 && base::MonoClock::now() < until) {
      try {
        co_await idle_.Wait(base::Context::Background(), std::chrono::milliseconds(100));
      } catch (...) {
      }
    }
  }

 private:
  static boost::asio::awaitable<void> streamTask(std::shared_ptr<Session> self, std::uint16_t id,
                                                 Subscription s, std::string track) {
    try {
      co_await self->pump(s.ctx, id, *s.ch, track, *s.sub);
    } catch (const std::exception& e) {
      base::log::Error("поток живого просмотра завершился ошибкой", {{"err", e.what()}});
    }
    {
      std::lock_guard lk(self->mu_);
      auto it = self->subs_.find(id);
      if (it != self->subs_.end() && it->second.sub == s.sub) self->subs_.erase(it);
    }
    s.ch->Unsubscribe(s.sub);
    s.ctx.Cancel();
    self->taskDone();
  }

  // What one stream carries between frames.
  struct Stream {
    std::uint16_t id = 0;
    ParamSets preroll;
    bool initialised = false;
    bool needReset = false;
    FragmentState st;
    std::int64_t dropped = 0;
  };

  boost::asio::awaitable<void> pump(const base::Context& ctx, std::uint16_t id,
                                    camera::Channel& ch, const std::string& track,
                                    camera::Subscriber& sub) {
    if (ctx.Done()) co_return;
    const std::vector<camera::FramePtr> preroll = ch.Preroll(track);
    Stream s;
    s.id = id;
    s.preroll = findParams(preroll);
    base::Time lastPreroll;
    for (const auto& f : preroll) {
      if (!f) continue;
      if (!step(ctx, s, f)) co_return;
      lastPreroll = f->PTS;
    }
    for (;;) {
      try {
        co_await resource::WaitReady(sub.Ready(), ctx);
      } catch (...) {
        co_return;
      }
      std::optional<camera::FramePtr> f = sub.Pop();
      if (!f) {
        if (sub.Closed()) co_return;
        continue;
      }
      if (!lastPreroll.IsZero() && !(*f)->PTS.After(lastPreroll)) continue;
      if (!step(ctx, s, *f)) co_return;
    }
  }

  // The per-frame step: true to go on.
  bool step(const base::Context& ctx, Stream& s, const camera::FramePtr& fp) {
    const ingest::Frame& f = *fp;
    if (ctx.Done()) return false;
    if (f.Discontinuity) s.needReset = true;
    if (s.initialised && f.Keyframe && !ingest::Equal(f.AudioConfig, s.st.Audio)) {
      s.needReset = true;
    }
    if (s.needReset) {
      if (!f.Keyframe) {
        ++s.dropped;
        return true;
      }
      if (!send(ctx, WebMessage{{}, nullptr, pack(kMsgReset, s.id, {})})) return true;
      s.initialised = false;
      s.st.Sequence = 0;
      s.st.Last = base::Time();
      s.needReset = false;
      if (s.dropped > 0) {
        base::log::Warn("клиент не успевает, кадры пропущены",
                        {{"поток", static_cast<int>(s.id)}, {"кадров", s.dropped}});
        s.dropped = 0;
      }
    }
    if (!s.initialised) {
      if (!f.Keyframe) return true;
      ParamSets ps = startParams(f, s.preroll);
      if (!ps.Complete()) return true;
      s.st.Audio = f.AudioConfig;
      s.st.Base = f.PTS;
      media::Bytes init;
      try {
        init = initSegment(ps, s.st.Audio.get());
      } catch (...) {
        return false;
      }
      if (!send(ctx, WebMessage{{}, nullptr, pack(kMsgInit, s.id, init)})) {
        s.needReset = true;
        return true;
      }
      s.initialised = true;
    }
    FragmentParts parts;
    try {
      const auto h = header(kMsgFragment, s.id);
      parts = fragmentParts(s.st, f, h);
    } catch (...) {
      return true;
    }
    if (!send(ctx, WebMessage{{}, fp, std::move(parts)})) {
      s.needReset = true;
      ++s.dropped;
    }
    return true;
  }

  std::shared_ptr<base::WebSocket> ws_;
  base::Context ctx_;
  resource::Queue<WebMessage> out_;
  std::mutex mu_;
  std::map<std::uint16_t, Subscription> subs_;  // under mu_
  std::atomic<int> tasks_{0};
  std::atomic<bool> closing_{false};  // a close with a reason has begun
  base::Signal idle_;
};

}  // namespace

std::optional<WebCommand> parseWebCommand(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
  WebCommand c;
  if (j.is_null()) return c;
  if (!j.is_object()) return std::nullopt;
  // Names match in any case; a later member of the same name wins.
  for (const auto& [key, v] : j.items()) {
    const std::string k = lower(key);
    if (v.is_null()) continue;
    if (k == "cmd" || k == "camera" || k == "quality") {
      if (!v.is_string()) return std::nullopt;
      std::string s = v.get<std::string>();
      if (k == "cmd") c.Cmd = std::move(s);
      if (k == "camera") c.Camera = std::move(s);
      if (k == "quality") c.Quality = std::move(s);
    } else if (k == "stream_id") {
      if (!v.is_number_integer()) return std::nullopt;
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > 65535) return std::nullopt;
        c.StreamID = static_cast<std::uint16_t>(n);
      } else {
        const auto n = v.get<std::int64_t>();
        if (n < 0 || n > 65535) return std::nullopt;
        c.StreamID = static_cast<std::uint16_t>(n);
      }
    }
  }
  return c;
}

std::shared_ptr<WSHandler> WSHandler::NewWS(std::shared_ptr<camera::Manager> mgr, Allow allow) {
  return std::make_shared<WSHandler>(std::move(mgr), std::move(allow));
}

boost::asio::awaitable<void> WSHandler::Serve(base::Context ctx, WSUpgrade& up, const Allow& allow) {
  const Allow& check = allow ? allow : allow_;
  std::shared_ptr<resource::Resources> res = mgr_ ? mgr_->Resources() : nullptr;
  resource::Budget* sockets = res ? res->Sockets.get() : nullptr;
  if (!resource::Acquire(sockets, 1)) {
    up.Fail(503, "лимит потоковых соединений исчерпан");
    co_return;
  }
  struct Unit {
    resource::Budget* b;
    ~Unit() { resource::Release(b, 1); }
  } unit{sockets};

  std::shared_ptr<base::WebSocket> ws;
  try {
    ws = co_await up.Accept();
  } catch (const std::exception& e) {
    base::log::Warn("соединение живого просмотра отклонено", {{"err", e.what()}});
    co_return;
  }
  ws->SetReadLimit(kReadLimit);
  auto ex = co_await boost::asio::this_coro::executor;
  auto session = std::make_shared<Session>(ws, ctx.WithCancel(), res ? res->Network : nullptr);
  const base::Context& sctx = session->Ctx();
  session->taskStarted();
  base::Spawn(ex, session->writeLoop(), "live view writer");

  for (;;) {
    base::WebSocket::Message m;
    try {
      m = co_await ws->Read(sctx);
    } catch (...) {
      break;
    }
    if (m.kind == base::WebSocket::Kind::Binary) continue;
    std::optional<WebCommand> cmd = parseWebCommand(m.data);
    if (!cmd) continue;
    if (cmd->Cmd == "subscribe") {
      if (check && !check("live.view", cmd->Camera)) continue;
      std::shared_ptr<camera::Channel> ch = mgr_ ? mgr_->Get(cmd->Camera) : nullptr;
      if (!ch) continue;
      session->stop(cmd->StreamID);
      std::string track = cmd->Quality == "sub" ? "sub" : "main";
      camera::SubscriberPtr sub = ch->Subscribe(track, 240);
      if (!sub) {
        co_await session->closeWith(1013, "лимит подписок просмотра исчерпан");
        break;
      }
      session->start(ex, cmd->StreamID, Subscription{sctx.WithCancel(), ch, sub}, std::move(track));
    } else if (cmd->Cmd == "unsubscribe") {
      session->stop(cmd->StreamID);
    }
  }
  session->Out().Close();
  co_await session->closeAll();
  session->Ctx().Cancel();
  co_await session->waitTasks();
}

}  // namespace korvanta::live
