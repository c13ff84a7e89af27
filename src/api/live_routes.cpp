// The live stream routes: the live package's handlers over this server's
// requests and replies.
#include <chrono>

#include "api/server.h"
#include "live/handler.h"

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

 private:
  Response& w_;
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

}  // namespace korvanta::api
