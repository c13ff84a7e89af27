// The stream protocol route: the vsp package's server over this server's
// requests and WebSocket upgrades.
#include "api/server.h"
#include "api/websocket.h"
#include "vsp/server.h"

namespace korvanta::api {

namespace {

class VSPUpgrade : public vsp::Upgrade {
 public:
  VSPUpgrade(Request& r, Response& w) : r_(r), w_(w) {}
  std::string Peer() const override { return r_.Peer; }
  void Fail(int code, std::string_view text) override {
    w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w_.Header().Set("X-Content-Type-Options", "nosniff");
    w_.WriteHeader(code);
    w_.Write(std::string(text) + "\n");
  }
  awaitable<std::shared_ptr<base::WebSocket>> Accept() override {
    co_return co_await AcceptWebSocket(r_, w_);
  }

 private:
  Request& r_;
  Response& w_;
};

}  // namespace

api::Handler Server::vspHandler() {
  auto srv = vsp::Server::NewServer(deps_.cams, deps_.pool);
  // guardVSP (the session watch) wraps this handler once it exists.
  return [this, srv](Request& r, Response& w) -> awaitable<void> {
    VSPUpgrade up(r, w);
    vsp::Allow allow = [this, &r](std::string_view key, std::string_view camera) {
      return streamAccess(r, key, camera);
    };
    co_await srv->ServeHTTP(r.Ctx, up, allow);
  };
}

}  // namespace korvanta::api
