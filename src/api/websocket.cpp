#include "api/websocket.h"

#include "api/origin.h"

namespace korvanta::api {

awaitable<std::shared_ptr<base::WebSocket>> AcceptWebSocket(Request& r, Response& w) {
  if (!SameOrigin(r.Header.Get("Origin"), r.Header.Get("Host"), r.TLS)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(403);
    w.Write(std::string(ErrForeignOrigin.message()) + "\n");
    throw base::Error(ErrForeignOrigin);
  }
  co_return co_await w.Upgrade();
}

}  // namespace korvanta::api
