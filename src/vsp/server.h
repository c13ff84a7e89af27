// The stream protocol server: one WebSocket per client carrying JSON
// commands and replies and binary H.264 frames of live streams and archive
// players, many streams per connection under client-chosen stream ids.
//
// The package knows no HTTP stack: the API hands it the request before the
// upgrade as an Upgrade, which yields the WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "base/websocket.h"
#include "vsp/messages.h"

namespace korvanta::camera {
class Manager;
}
namespace korvanta::store {
class DB;
}

namespace korvanta::vsp {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Whether the request may go on with this permission on this camera.
using Allow = std::function<bool(std::string_view key, std::string_view camera)>;

inline constexpr std::uint64_t kReadLimit = 8ULL << 20;
inline constexpr int kQueueItems = 512;
inline constexpr std::int64_t kQueueBytes = 32LL << 20;
inline constexpr base::Duration kWriteLimit = std::chrono::seconds(10);
inline constexpr base::Duration kHeartbeat = std::chrono::seconds(5);
inline constexpr int kSubscribeFrames = 240;

// The HTTP request that asks for the WebSocket.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  // The client's address, for the log.
  virtual std::string Peer() const = 0;
  // A plain-text refusal instead of the upgrade.
  virtual void Fail(int code, std::string_view text) = 0;
  // The WebSocket; throws when the accept fails (answered by the accept,
  // a page of another site included).
  virtual awaitable<std::shared_ptr<base::WebSocket>> Accept() = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // pool may be absent: archive playback is then refused.
  static std::shared_ptr<Server> NewServer(std::shared_ptr<camera::Manager> mgr,
                                           std::shared_ptr<store::DB> pool, Allow allow = {});
  Server(std::shared_ptr<camera::Manager> mgr, std::shared_ptr<store::DB> pool, Allow allow);

  // One connection until it closes or ctx ends. allow, when set, replaces
  // the server's own for this request.
  awaitable<void> ServeHTTP(base::Context ctx, Upgrade& up, Allow allow = {});

 private:
  std::shared_ptr<camera::Manager> mgr_;
  std::shared_ptr<store::DB> pool_;
  Allow allow_;
};

}  // namespace korvanta::vsp
