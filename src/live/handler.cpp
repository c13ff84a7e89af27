#include "live/handler.h"

#include <atomic>

#include "base/asio.h"
#include "base/error.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "live/fmp4.h"
#include "resource/ready_asio.h"

namespace korvanta::live {

namespace {

// Every write and flush first bounds itself: the idle time, or the
// context's deadline when earlier. The context's end interrupts a write
// under way.
class StreamWriter {
 public:
  StreamWriter(base::Context ctx, Reply& out, base::Duration idle)
      : ctx_(std::move(ctx)), out_(out), idle_(idle) {
    reg_ = ctx_.OnDone([this] { out_.Interrupt(); });
  }
  // Waits for a running callback.
  void Stop() { reg_.Reset(); }

  void Write(const media::Bytes& b) {
    prepare();
    out_.Write(b);
  }
  boost::asio::awaitable<void> Flush() {
    prepare();
    co_await out_.Flush();
  }

 private:
  void prepare() {
    ctx_.Check();
    auto at = base::detail::DeadlineAfter(idle_);
    if (auto d = ctx_.Deadline(); d && *d < at) at = *d;
    out_.SetWriteDeadline(at);
    ctx_.Check();
  }

  base::Context ctx_;
  Reply& out_;
  base::Duration idle_;
  base::Registration reg_;
};

struct Stream {
  const base::Context& ctx;
  StreamWriter& w;
  ParamSets preroll;
  FragmentState st;
  bool started = false;

  // True to go on.
  boost::asio::awaitable<bool> frame(const ingest::Frame& f) {
    if (ctx.Done()) co_return false;
    if (!st.Last.IsZero() && !f.PTS.After(st.Last)) co_return true;
    if (started) {
      if (f.Discontinuity || !ingest::Equal(st.Audio, f.AudioConfig)) co_return false;
    } else {
      if (!f.Keyframe) co_return true;
      ParamSets ps = startParams(f, preroll);
      if (!ps.Complete()) co_return true;
      st.Audio = f.AudioConfig;
      st.Base = f.PTS;
      try {
        w.Write(initSegment(ps, st.Audio.get()));
      } catch (...) {
        co_return false;
      }
      started = true;
    }
    try {
      w.Write(fragment(st, f));
      co_await w.Flush();
    } catch (...) {
      co_return false;
    }
    co_return true;
  }
};

}  // namespace

std::shared_ptr<Handler> Handler::New(std::shared_ptr<camera::Manager> mgr, Allow allow) {
  return std::make_shared<Handler>(std::move(mgr), std::move(allow));
}

boost::asio::awaitable<void> Handler::Serve(base::Context ctx, std::string id, std::string quality,
                                            Reply& out, const Allow& allow) {
  const Allow& check = allow ? allow : allow_;
  if (check && !check("live.view", id)) {
    out.Fail(403, "камера недоступна");
    co_return;
  }
  std::shared_ptr<camera::Channel> ch = mgr_ ? mgr_->Get(id) : nullptr;
  if (!ch) {
    out.Fail(404, "канал не найден");
    co_return;
  }
  const std::string track = quality == "sub" ? "sub" : "main";
  camera::SubscriberPtr sub = ch->Subscribe(track, 240);
  if (!sub) {
    out.Fail(503, "лимит подписок просмотра исчерпан");
    co_return;
  }
  struct Release {
    std::shared_ptr<camera::Channel>& ch;
    camera::SubscriberPtr& sub;
    ~Release() { ch->Unsubscribe(sub); }
  } release{ch, sub};

  const std::vector<camera::FramePtr> preroll = ch->Preroll(track);
  StreamWriter w(ctx, out, kWriteIdle);
  out.SetHeader("Content-Type", "video/mp4");
  out.SetHeader("Cache-Control", "no-store");
  out.SetHeader("X-Accel-Buffering", "no");
  Stream s{ctx, w, findParams(preroll), {}, false};
  bool go = true;
  for (const auto& f : preroll) {
    if (!f) continue;
    go = co_await s.frame(*f);
    if (!go) break;
  }
  while (go) {
    try {
      co_await resource::WaitReady(sub->Ready(), ctx);
    } catch (...) {
      break;
    }
    std::optional<camera::FramePtr> f = sub->Pop();
    if (!f) {
      if (sub->Closed()) break;
      continue;
    }
    go = co_await s.frame(**f);
  }
  w.Stop();
}

}  // namespace korvanta::live
