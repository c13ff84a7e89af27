// Camera alarm inputs over ONVIF event pull-points: one puller per camera
// subscribes, pulls notifications in a loop and hands every alarm whose
// state changed to a callback. Pulls are coroutines on the caller's event
// loop: a held pull costs a socket, not a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace korvanta::alarms {

using boost::asio::awaitable;

// Camera-fed sets stay bounded: past kMaxStates alarm keys a new key passes
// on without being stored; topics are cut to kMaxTopic bytes.
inline constexpr std::size_t kMaxStates = 4096;
inline constexpr std::size_t kMaxTopic = 256;

inline constexpr base::Duration kClientTimeout = std::chrono::seconds(45);
inline constexpr base::Duration kPullFloor = std::chrono::milliseconds(250);
inline constexpr base::Duration kFirstWait = std::chrono::seconds(5);
inline constexpr base::Duration kMaxWait = std::chrono::seconds(60);
inline constexpr base::Duration kUnsubscribeTimeout = std::chrono::seconds(5);

inline constexpr std::string_view kCreateCommand = "<tev:CreatePullPointSubscription/>";
inline constexpr std::string_view kPullCommand =
    "<tev:PullMessages><tev:Timeout>PT30S</tev:Timeout><tev:MessageLimit>32</tev:MessageLimit>"
    "</tev:PullMessages>";
inline constexpr std::string_view kUnsubscribeCommand = "<wsnt:Unsubscribe/>";

struct Alarm {
  std::string CameraID;
  std::string Kind;    // from the kinds table or "unknown"
  std::string Source;  // input, relay or video source token, or rule name
  bool On = false;
  std::string Topic;   // trimmed, at most kMaxTopic bytes
  base::Time At;       // the message's time, else the time of receipt (UTC)
};

using Logger = std::function<void(base::log::Level, std::string_view msg,
                                  std::initializer_list<base::log::Field>)>;

class Puller {
 public:
  std::string CameraID;
  std::string XAddr;
  std::string User, Pass;
  Logger Log;  // absent: the process logger
  std::function<void(const Alarm&)> OnAlarm;

  // Tests: the waits of Run and of the pull floor, and the clock they are
  // measured on. Absent: base::Sleep and the monotonic clock.
  std::function<awaitable<void>(base::Context, base::Duration)> Sleeper;
  std::function<base::MonoClock::time_point()> Clock;

  // Subscriptions until ctx ends; waits 5, 10, 20, 40, 60, 60 s between
  // failed ones, 5 s again after one that lasted a minute.
  awaitable<void> Run(base::Context ctx);

  awaitable<void> session(base::Context ctx);
  awaitable<std::string> subscribe(base::Context ctx);
  awaitable<std::string> pull(base::Context ctx, const std::string& addr);
  // Under its own 5 s context; the outcome is ignored.
  awaitable<void> unsubscribe(const std::string& addr);
  std::string endpoint() const;
  // True when the alarm's key is new or its state differs from the stored.
  bool changed(const Alarm& a);

 private:
  awaitable<void> sleep(base::Context ctx, base::Duration d);
  base::MonoClock::time_point now() const;
  void log(base::log::Level l, std::string_view msg, std::initializer_list<base::log::Field> f);

  std::mutex mu_;
  std::unordered_map<std::string, bool> last_;
};

// One request: the message with the user name token (only when user is set)
// and command, POSTed through the one client all pullers share; answers the
// reply's text, also one that holds a fault.
awaitable<std::string> post(base::Context ctx, std::string addr, std::string user,
                            std::string pass, std::string command);
// The request message of a command.
std::string message(std::string_view user, std::string_view pass, std::string_view command);

std::vector<Alarm> parseNotifications(std::string_view reply);
// The kind of a topic; empty when no row matches.
std::string_view kindOf(std::string_view topic);
bool truthy(std::string_view v);

bool findLocal(std::string_view body, std::string_view name);
std::string elemText(std::string_view body, std::string_view name);
std::string faultText(std::string_view body);
std::string escape(std::string_view s);
std::string local(std::string_view name);

}  // namespace korvanta::alarms
