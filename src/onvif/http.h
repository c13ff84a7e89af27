// The HTTP client of the ONVIF requests: one exchange per connection over
// Asio, bound to the request's context so that its end (a time limit or
// the caller giving up) stops the exchange at once, also in the middle of
// a body. No redirect is followed: a 3xx is the answer, so a device cannot
// send a request that carries a password digest anywhere else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace korvanta::onvif {

using boost::asio::awaitable;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "POST";
  std::string URL;  // http://host[:port]/path
  Headers Header;
  std::string Body;
  base::Context Ctx;  // the request's own context; background when not set
};

struct HttpResponse {
  int Status = 0;
  std::string Reason;  // the status line's reason phrase
  Headers Header;
  std::string Body;
  // The body was longer than the limit of the read; Body is incomplete.
  bool TooLong = false;
  std::string HeaderValue(std::string_view name) const;
};

// One exchange: resolve, connect, send, read the answer with at most limit
// body bytes (more sets TooLong and stops reading). A failure is a
// base::Error "<method> <url>: <cause>"; when the request's context ended
// the cause is the context's own error.
awaitable<HttpResponse> Fetch(HttpRequest req, std::size_t limit);

// What sends one request: the ONVIF transport of a device handle, or Fetch.
using Transport = std::function<awaitable<HttpResponse>(HttpRequest)>;

struct HttpClient {
  base::Duration Timeout = std::chrono::seconds(6);
  // Absent: Fetch with a limit of 1 MiB.
  Transport Send;
  // The request's context gets the time limit, then it is sent.
  awaitable<HttpResponse> Do(HttpRequest req) const;
};

}  // namespace korvanta::onvif
