// Live view of one camera as one endless fragmented MP4 HTTP response.
//
// The package knows no HTTP stack: the API hands it the reply as a Reply
// and the access check bound to the request as an Allow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "media/bytes.h"

namespace korvanta::camera {
class Manager;
}

namespace korvanta::live {

// Whether the request may go on with this permission on this camera.
using Allow = std::function<bool(std::string_view key, std::string_view camera)>;

// The HTTP reply a stream goes out on.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // A plain-text refusal, before anything was written.
  virtual void Fail(int code, std::string_view text) = 0;
  virtual void Write(media::ByteView data) = 0;
  // Sends what was written; throws when the connection fails.
  virtual boost::asio::awaitable<void> Flush() = 0;
  // Bounds the next writes; from the stream's task only.
  virtual void SetWriteDeadline(base::MonoClock::time_point at) = 0;
  // From any thread when the stream's context ends: a write under way fails
  // as soon as the transport allows.
  virtual void Interrupt() {}
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<camera::Manager> mgr, Allow allow = {});

  // The whole stream of camera id; returns when it ends. quality exactly
  // "sub" picks the sub track. allow, when set, replaces the handler's own.
  boost::asio::awaitable<void> Serve(base::Context ctx, std::string id, std::string quality,
                                     Reply& out, const Allow& allow = {});

  explicit Handler(std::shared_ptr<camera::Manager> mgr, Allow allow)
      : mgr_(std::move(mgr)), allow_(std::move(allow)) {}

 private:
  std::shared_ptr<camera::Manager> mgr_;
  Allow allow_;
};

// The idle time of one write or flush of a live stream.
inline constexpr base::Duration kWriteIdle = std::chrono::seconds(10);

}  // namespace korvanta::live
