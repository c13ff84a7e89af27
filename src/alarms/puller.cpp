#include "alarms/puller.h"

#include <algorithm>
#include <array>

#include "base/asio.h"
#include "base/error.h"
#include "base/format.h"
#include "onvif/device.h"
#include "onvif/http.h"
#include "onvif/wsse.h"
#include "onvif/xml.h"

namespace korvanta::alarms {

using onvif::Token;

namespace {

// Every puller shares this client: one time limit for all pulls.
const onvif::HttpClient& sharedClient() {
  static const onvif::HttpClient c{kClientTimeout, {}};
  return c;
}

// At most n bytes, never splitting a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

std::string local(std::string_view name) { return onvif::Local(name); }
std::string escape(std::string_view s) { return onvif::Escape(s); }

bool findLocal(std::string_view body, std::string_view name) {
  std::string want = onvif::Lower(name);
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Start && local(t.name) == want) return true;
  }
  return false;
}

std::string elemText(std::string_view body, std::string_view name) {
  std::string want = onvif::Lower(name);
  std::string text;
  int depth = -1;  // nesting below the found element; -1: not found yet
  for (const Token& t : onvif::ReadLenient(body)) {
    if (depth < 0) {
      if (t.kind == Token::Start && local(t.name) == want) depth = 0;
      continue;
    }
    if (t.kind == Token::Start) {
      ++depth;
    } else if (t.kind == Token::End) {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0) {
      text += t.text;
    }
  }
  return std::string(onvif::Trim(text));
}

std::string faultText(std::string_view body) {
  std::string s = elemText(body, "Text");
  if (s.empty()) s = elemText(body, "Value");
  if (s.empty()) s = "ответ без пояснения";
  return s;
}

std::string_view kindOf(std::string_view topic) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kinds = {{
      {"Trigger/DigitalInput", "digital_input"},
      {"Trigger/Relay", "relay"},
      {"MotionAlarm", "motion"},
      {"CellMotionDetector", "motion"},
      {"MotionDetection", "motion"},
      {"ImageTooBlurry", "tamper"},
      {"ImageTooDark", "tamper"},
      {"ImageTooBright", "tamper"},
      {"GlobalSceneChange", "tamper"},
      {"Tamper", "tamper"},
      {"LineDetector", "line_crossing"},
      {"FieldDetector", "intrusion"},
  }};
  for (const auto& [text, kind] : kinds) {
    if (topic.find(text) != std::string_view::npos) return kind;
  }
  return {};
}

bool truthy(std::string_view v) {
  std::string s = onvif::Lower(onvif::Trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true" || s == "active";
}

std::vector<Alarm> parseNotifications(std::string_view reply) {
  std::vector<Alarm> out;
  std::optional<Alarm> cur;
  bool inTopic = false;
  int topicDepth = 0;
  std::string topic;
  for (const Token& t : onvif::ReadLenient(reply)) {
    if (inTopic) {
      if (t.kind == Token::Text) {
        if (topicDepth == 0 && topic.size() <= onvif::kMaxInput) topic += t.text;
        continue;
      }
      if (t.kind == Token::Start) {
        ++topicDepth;
        continue;
      }
      if (topicDepth > 0) {
        --topicDepth;
        continue;
      }
      inTopic = false;
      if (cur) {
        cur->Topic = cut(onvif::Trim(topic), kMaxTopic);
        cur->Kind = std::string(kindOf(cur->Topic));
      }
      continue;
    }
    if (t.kind == Token::Text) continue;
    std::string l = local(t.name);
    if (t.kind == Token::End) {
      if (l == "notificationmessage" && cur) {
        if (cur->Kind.empty()) cur->Kind = "unknown";
        out.push_back(std::move(*cur));
        cur.reset();
      }
      continue;
    }
    if (l == "notificationmessage") {
      cur.emplace();
      cur->At = base::Time::FromUnixNano(0);
      continue;
    }
    if (!cur) continue;
    if (l == "topic") {
      inTopic = true;
      topicDepth = 0;
      topic.clear();
    } else if (l == "message") {
      for (const auto& [n, v] : t.attrs) {
        if (onvif::Lower(n) != "utctime") continue;
        try {
          cur->At = base::ParseRFC3339(v);
        } catch (const base::Error&) {
        }
        break;
      }
    } else if (l == "simpleitem") {
      std::string name, value;
      bool haveName = false, haveValue = false;
      for (const auto& [n, v] : t.attrs) {
        std::string an = onvif::Lower(n);
        if (an == "name" && !haveName) {
          name = onvif::Lower(v);
          haveName = true;
        } else if (an == "value" && !haveValue) {
          value = v;
          haveValue = true;
        }
      }
      if (name == "state" || name == "logicalstate" || name == "ismotion") {
        cur->On = truthy(value);
      } else if (name == "source" || name == "rule" || name == "inputtoken" ||
                 name == "relaytoken" || name == "videosourcetoken" ||
                 name == "videosourceconfigurationtoken") {
        if (cur->Source.empty()) cur->Source = cut(value, kMaxTopic);
      }
    }
  }
  return out;
}

std::string message(std::string_view user, std::string_view pass, std::string_view command) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"";
  s.append(onvif::kSoapNS).append("\" xmlns:tev=\"").append(onvif::kEventsNS);
  s.append("\" xmlns:wsnt=\"").append(onvif::kNotifyNS).append("\" xmlns:tt=\"");
  s.append(onvif::kSchemaNS).append("\">");
  if (!user.empty()) {
    s += "<s:Header>" + onvif::SecurityElement(onvif::NewToken(std::string(user), pass)) +
         "</s:Header>";
  }
  s.append("<s:Body>").append(command).append("</s:Body></s:Envelope>");
  return s;
}

awaitable<std::string> post(base::Context ctx, std::string addr, std::string user,
                            std::string pass, std::string command) {
  onvif::HttpRequest req;
  req.URL = std::move(addr);
  req.Header = {{"Content-Type", std::string(onvif::kSoapContentType)}};
  req.Body = message(user, pass, command);
  req.Ctx = ctx;
  onvif::HttpResponse res = co_await sharedClient().Do(std::move(req));
  if (res.TooLong || res.Body.size() > onvif::kMaxInput) {
    throw base::Error("слишком большой ответ службы событий");
  }
  const bool fault = findLocal(res.Body, "fault");
  if (!fault) {
    onvif::Strict r = onvif::ReadStrict(res.Body);
    if (r.err) {
      throw base::Error("повреждён ответ службы событий: " + base::message(r.err), r.err);
    }
    std::string first;
    for (const Token& t : onvif::ReadLenient(command)) {
      if (t.kind == Token::Start) {
        first = local(t.name);
        break;
      }
    }
    const std::string want = first + "response";
    bool confirmed = std::any_of(r.tokens.begin(), r.tokens.end(), [&](const Token& t) {
      return t.kind == Token::Start && local(t.name) == want;
    });
    if (!confirmed) throw base::Error("служба событий не подтвердила команду");
    if (res.Status >= 400) throw base::errorf("камера ответила %d", res.Status);
  }
  co_return std::move(res.Body);
}

std::string Puller::endpoint() const {
  std::string a = XAddr;
  if (!a.starts_with("http")) a = "http://" + a;
  if (std::size_t p = a.find("/onvif/"); p != std::string::npos) {
    return a.substr(0, p) + "/onvif/event_service";
  }
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a + "/onvif/event_service";
}

bool Puller::changed(const Alarm& a) {
  std::string key = a.Kind + "|" + a.Source;
  std::lock_guard<std::mutex> l(mu_);
  auto it = last_.find(key);
  if (it == last_.end()) {
    if (last_.size() < kMaxStates) last_.emplace(std::move(key), a.On);
    return true;
  }
  bool diff = it->second != a.On;
  it->second = a.On;
  return diff;
}

base::MonoClock::time_point Puller::now() const {
  return Clock ? Clock() : base::MonoClock::now();
}

awaitable<void> Puller::sleep(base::Context ctx, base::Duration d) {
  if (Sleeper) {
    co_await Sleeper(ctx, d);
  } else {
    co_await base::Sleep(ctx, d);
  }
}

void Puller::log(base::log::Level l, std::string_view msg,
                 std::initializer_list<base::log::Field> f) {
  if (Log) {
    Log(l, msg, f);
  } else {
    base::log::Write(l, msg, f);
  }
}

awaitable<std::string> Puller::subscribe(base::Context ctx) {
  std::string reply = co_await post(ctx, endpoint(), User, Pass, std::string(kCreateCommand));
  if (findLocal(reply, "fault")) {
    throw base::Error("подписка отклонена: " + faultText(reply));
  }
  std::string addr = elemText(reply, "Address");
  if (addr.empty()) throw base::Error("камера не назвала адрес подписки");
  co_return addr;
}

awaitable<std::string> Puller::pull(base::Context ctx, const std::string& addr) {
  std::string reply = co_await post(ctx, addr, User, Pass, std::string(kPullCommand));
  if (findLocal(reply, "fault")) throw base::Error("опрос отклонён: " + faultText(reply));
  co_return reply;
}

awaitable<void> Puller::unsubscribe(const std::string& addr) {
  base::Context own = base::Context().WithTimeout(kUnsubscribeTimeout);
  try {
    co_await post(own, addr, User, Pass, std::string(kUnsubscribeCommand));
  } catch (...) {
  }
}

awaitable<void> Puller::session(base::Context ctx) {
  std::string addr = co_await subscribe(ctx);
  std::exception_ptr err;
  try {
    for (;;) {
      ctx.Check();
      auto began = now();
      std::string reply = co_await pull(ctx, addr);
      for (Alarm& a : parseNotifications(reply)) {
        a.CameraID = CameraID;
        if (a.At.UnixNano() == 0) a.At = base::Time::Now();
        if (changed(a) && OnAlarm) OnAlarm(a);
      }
      base::Duration took = now() - began;
      if (took < kPullFloor) {
        base::Duration rest = kPullFloor - took;
        co_await sleep(ctx, rest);
      }
    }
  } catch (...) {
    err = std::current_exception();
  }
  co_await unsubscribe(addr);
  std::rethrow_exception(err);
}

awaitable<void> Puller::Run(base::Context ctx) {
  base::Duration wait = kFirstWait;
  while (!ctx.Done()) {
    auto start = now();
    std::exception_ptr err;
    try {
      co_await session(ctx);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.Done()) co_return;
    if (err) {
      log(base::log::Level::Debug, "подписка на события камеры прервана",
          {{"camera", CameraID}, {"err", base::message(err)}});
    }
    if (now() - start >= kMaxWait) wait = kFirstWait;
    try {
      co_await sleep(ctx, wait);
    } catch (...) {
      co_return;
    }
    wait = std::min<base::Duration>(wait * 2, kMaxWait);
  }
}

}  // namespace korvanta::alarms
