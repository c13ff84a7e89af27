// The live stream routes: the live package's handlers over this server's
// requests and replies.
#include <chrono>

#include "api/server.h"
#include "api/websocket.h"
#include "base/time.h"
#include "live/handler.h"
#include "live/ws.h"

namespace korvanta::api {

namespace {

class LiveReply : public live::Reply {
 public:
  explicit LiveReply(Response& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    w_.Header().Set(name, value);
  }
  void Fail(int code, std::string_view text) override {
    w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w_.Header().Set("X-Content-Type-Options", "nosniff");
    w_.WriteHeader(code);
    w_.Write(std::string(text) + "\n");
  }
  void Write(media::ByteView data) override {
    w_.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  awaitable<void> Flush() override { co_await w_.Flush(); }
  void SetWriteDeadline(base::MonoClock::time_point at) override { w_.SetWriteDeadline(at); }
  // The transport moves a pending write's deadline too, so it fails now.
  void Interrupt() override { w_.SetWriteDeadline(base::MonoClock::now()); }

 private:
  Response& w_;
};

class LiveUpgrade : public live::WSUpgrade {
 public:
  LiveUpgrade(Request& r, Response& w) : r_(r), w_(w), fail_(w) {}
  void Fail(int code, std::string_view text) override { fail_.Fail(code, text); }
  awaitable<std::shared_ptr<base::WebSocket>> Accept() override {
    co_return co_await AcceptWebSocket(r_, w_);
  }

 private:
  Request& r_;
  Response& w_;
  LiveReply fail_;
};

}  // namespace

api::Handler Server::liveHandler() {
  auto h = live::Handler::New(deps_.cams);
  // The stream guard (session watch) wraps this handler once it exists.
  return [this, h](Request& r, Response& w) -> awaitable<void> {
    LiveReply out(w);
    live::Allow allow = [this, &r](std::string_view key, std::string_view camera) {
      return streamAccess(r, key, camera);
    };
    std::string id(r.PathValue("id"));
    std::string quality = r.Query("quality");
    co_await h->Serve(r.Ctx, std::move(id), std::move(quality), out, allow);
  };
}

api::Handler Server::liveWSHandler() {
  auto h = live::WSHandler::NewWS(deps_.cams);
  return [this, h](Request& r, Response& w) -> awaitable<void> {
    LiveUpgrade up(r, w);
    live::Allow allow = [this, &r](std::string_view key, std::string_view camera) {
      return streamAccess(r, key, camera);
    };
    co_await h->Serve(r.Ctx, up, allow);
  };
}

}  // namespace korvanta::api
