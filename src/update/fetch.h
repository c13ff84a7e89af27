// One HTTP GET through libcurl in the calling thread (run it on the
// blocking pool): http and https only, redirects included, ended early by
// its context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace korvanta::update {

inline constexpr std::string_view kSchemeText =
    "адрес обновлений должен начинаться с http:// или https://";

// A failed exchange; the message is the client's own text.
class FetchError : public base::Error {
 public:
  FetchError(std::string message, bool timedOut, bool inBody, bool scheme)
      : base::Error(std::move(message)), timedOut_(timedOut), inBody_(inBody), scheme_(scheme) {}
  bool TimedOut() const { return timedOut_; }
  // The answer's header had arrived: reading its body failed.
  bool InBody() const { return inBody_; }
  // A redirect led to a scheme other than http or https.
  bool Scheme() const { return scheme_; }

 private:
  bool timedOut_, inBody_, scheme_;
};

struct Transfer {
  std::string url;
  std::string userAgent;  // empty: no User-Agent header
  base::Duration limit{};
  // The final answer's status, before its first body byte (or at the end
  // for an empty body); false ends the exchange quietly.
  std::function<bool(long status)> onStatus;
  // Body bytes; answering fewer than given ends the exchange quietly.
  std::function<std::size_t(std::string_view data)> onBody;
};

// True for an address beginning "http://" or "https://" in any letter case.
bool AllowedScheme(std::string_view url);

// Runs the exchange; the final status. Throws base::Error kSchemeText for
// an address of another scheme (nothing is fetched), FetchError otherwise.
long Perform(const base::Context& ctx, const Transfer& t);

}  // namespace korvanta::update
