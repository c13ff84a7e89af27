// The four actions a reaction rule carries out: an e-mail over SMTP, an
// HTTP POST of a JSON document, protection of the archive span around the
// event, and a PTZ preset. Each reads its parameters from the rule, runs
// under the caller's context and throws its first failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "react/engine.h"
#include "store/events.h"
#include "store/reactions.h"

namespace korvanta::react {

inline constexpr char kNoMailTarget[] = "не задан сервер или получатель";
inline constexpr char kNoAddress[] = "не задан адрес";
inline constexpr char kNoCamera[] = "событие без камеры";
inline constexpr char kNoPTZ[] = "поворот недоступен";
inline constexpr char kNoPreset[] = "не задан пресет";

// A text parameter: only a JSON string counts.
std::string textParam(const store::JSONMap& params, const std::string& key);
// A number parameter: only a JSON number counts, else def; clamped to
// [lo, hi] before anything else is done with it.
double numberParam(const store::JSONMap& params, const std::string& key, double def, double lo,
                   double hi);

// The e-mail as it will be sent.
struct Mail {
  std::string host;  // the host part of "host"
  int port = 25;
  std::string from;
  std::vector<std::string> to;  // trimmed entries, empty ones included
  std::string message;          // headers and body, lines ending in CR LF
  bool user = false;            // credentials are given
};
// Checks the parameters and builds the message; throws the action's errors.
Mail composeMail(const store::Reaction& r, const store::Event& e);
// The host part of a "host" parameter: a trailing ":port" cut off.
std::string hostPart(const std::string& host);
// Sent to the host part named localhost, 127.0.0.1 or ::1: credentials may
// go without TLS.
bool isLocalHost(const std::string& host);

// The webhook document: the six members in sorted order.
std::string webhookDocument(const store::Reaction& r, const store::Event& e);

boost::asio::awaitable<void> sendMail(base::Context ctx, const store::Reaction& r,
                                      const store::Event& e, const std::string& trustFile);
boost::asio::awaitable<void> postWebhook(base::Context ctx, const store::Reaction& r,
                                         const store::Event& e, const std::string& trustFile);
boost::asio::awaitable<void> protectSpan(base::Context ctx, store::DB* db,
                                         const store::Reaction& r, const store::Event& e);
boost::asio::awaitable<void> gotoPreset(base::Context ctx, PTZ* ptz, const store::Reaction& r,
                                        const store::Event& e);

}  // namespace korvanta::react
