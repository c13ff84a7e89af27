// Live view of any number of cameras to one browser page over one
// WebSocket: JSON commands open and close streams under 16-bit ids of the
// page's choosing, binary messages carry each stream's initialisation,
// fragments and resets.
//
// As with Handler, the package knows no HTTP stack: the API hands it the
// upgrade as a WSUpgrade and the access check bound to the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/websocket.h"
#include "live/handler.h"

namespace korvanta::camera {
class Manager;
}

namespace korvanta::live {

// The request a WebSocket session comes from.
class WSUpgrade {
 public:
  virtual ~WSUpgrade() = default;
  // A plain-text refusal, before the upgrade.
  virtual void Fail(int code, std::string_view text) = 0;
  // The connection as a WebSocket; throws base::Error, the client having
  // been answered, when the upgrade is refused or fails.
  virtual boost::asio::awaitable<std::shared_ptr<base::WebSocket>> Accept() = 0;
};

// Kinds of the binary messages (byte 0; byte 1 is 0, bytes 2-3 the stream
// id little-endian).
inline constexpr std::uint8_t kMsgInit = 1;
inline constexpr std::uint8_t kMsgFragment = 2;
inline constexpr std::uint8_t kMsgReset = 3;

class WSHandler {
 public:
  static std::shared_ptr<WSHandler> NewWS(std::shared_ptr<camera::Manager> mgr, Allow allow = {});

  // The whole session; returns when it has ended and every stream of it
  // is released. Runs on the connection's executor. allow, when set,
  // replaces the handler's own.
  boost::asio::awaitable<void> Serve(base::Context ctx, WSUpgrade& up, const Allow& allow = {});

  explicit WSHandler(std::shared_ptr<camera::Manager> mgr, Allow allow)
      : mgr_(std::move(mgr)), allow_(std::move(allow)) {}

 private:
  std::shared_ptr<camera::Manager> mgr_;
  Allow allow_;
};

// The client's command; nothing when the text is no such command (not one
// JSON object, or a known member of the wrong type or out of range).
struct WebCommand {
  std::string Cmd;
  std::uint16_t StreamID = 0;
  std::string Camera;
  std::string Quality;
};
std::optional<WebCommand> parseWebCommand(std::string_view text);

}  // namespace korvanta::live
