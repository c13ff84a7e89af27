#include "react/actions.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "store/pool.h"
#include "store/protection.h"

namespace korvanta::react {

namespace {

constexpr auto kMailConnect = std::chrono::seconds(15);
constexpr auto kMailExchange = std::chrono::seconds(15);
constexpr auto kWebhookLimit = std::chrono::seconds(15);
constexpr int kMaxRedirects = 10;
// Seconds of the protection parameters: about ten years either way keeps
// the time arithmetic far from overflowing.
constexpr double kMaxSeconds = 10.0 * 366 * 24 * 3600;

std::optional<double> numberOf(const store::JSONMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const config::Value& v = it->second;
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsUint()) return static_cast<double>(v.Uint());
  if (v.IsFloat()) return v.Float();
  return std::nullopt;
}

bool hasControl(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Parameters that end up in SMTP commands or headers: a line break there
// would add commands or headers of the author's choosing.
void refuseLineBreaks(const store::JSONMap& params, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (hasControl(textParam(params, key))) {
      throw base::errorf("недопустимый символ в параметре %s", key);
    }
  }
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool beyondASCII(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string localStamp(base::Time t) {
  const base::Civil c = t.Local();
  return base::sprintf("%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour,
                       c.minute, c.second);
}

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* list = nullptr;
  char err[CURL_ERROR_SIZE] = {};
  Easy() {
    curlInit();
    h = curl_easy_init();
    if (!h) throw base::Error("curl: нет памяти");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }
  ~Easy() {
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  std::string Message(CURLcode rc) const {
    return err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
  }
};

// Ends a transfer when the caller's context ends or when the exchange after
// the connection outlasts its limit.
struct Progress {
  const base::Context* ctx = nullptr;
  CURL* h = nullptr;
  base::MonoClock::time_point start;
  base::Duration afterConnect{0};  // 0: no limit of its own
  bool canceled = false;
  bool exchangeTimedOut = false;
};

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(p);
  if (pr->ctx->Done()) {
    pr->canceled = true;
    return 1;
  }
  if (pr->afterConnect.count() > 0) {
    curl_off_t connectUs = 0;
    if (curl_easy_getinfo(pr->h, CURLINFO_CONNECT_TIME_T, &connectUs) == CURLE_OK &&
        connectUs > 0) {
      const auto connected = pr->start + std::chrono::microseconds(connectUs);
      if (base::MonoClock::now() - connected > pr->afterConnect) {
        pr->exchangeTimedOut = true;
        return 1;
      }
    }
  }
  return 0;
}

void watch(Easy& e, Progress& pr) {
  pr.h = e.h;
  pr.start = base::MonoClock::now();
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &pr);
}

long millisWithin(const base::Context& ctx, base::Duration limit) {
  base::Duration d = limit;
  if (auto rem = ctx.Remaining()) d = std::min(d, *rem);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(1, ms));
}

void trust(Easy& e, const std::string& trustFile) {
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trustFile.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, trustFile.c_str());
}

// --- e-mail ---

struct Upload {
  const std::string* text;
  std::size_t off = 0;
};

std::size_t readUpload(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  const std::size_t len = std::min(size * n, u->text->size() - u->off);
  std::copy_n(u->text->data() + u->off, len, buf);
  u->off += len;
  return len;
}

void mailBlocking(const base::Context& ctx, const Mail& m, const std::string& user,
                  const std::string& pass, const std::string& trustFile) {
  ctx.Check();
  Easy e;
  const std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
  // The path names the client in EHLO.
  const std::string url = "smtp://" + host + ":" + std::to_string(m.port) + "/localhost";
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  // STARTTLS whenever the server offers it; required when credentials
  // would otherwise cross the network in the clear.
  const bool needTLS = !user.empty() && !isLocalHost(m.host);
  curl_easy_setopt(e.h, CURLOPT_USE_SSL, needTLS ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  trust(e, trustFile);
  if (!user.empty()) {
    curl_easy_setopt(e.h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e.h, CURLOPT_PASSWORD, pass.c_str());
    curl_easy_setopt(e.h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(e.h, CURLOPT_MAIL_FROM, from.c_str());
  for (const std::string& to : m.to) {
    const std::string rcpt = "<" + to + ">";
    e.list = curl_slist_append(e.list, rcpt.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_MAIL_RCPT, e.list);
  Upload up{&m.message};
  curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &up);
  curl_easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.message.size()));
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, millisWithin(ctx, kMailConnect));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, millisWithin(ctx, kMailConnect + kMailExchange));
  const bool ctxBinds = ctx.Remaining() && *ctx.Remaining() <= kMailConnect + kMailExchange;
  Progress pr;
  pr.ctx = &ctx;
  pr.afterConnect = kMailExchange;
  watch(e, pr);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc == CURLE_OK) return;
  if (pr.canceled || ctx.Done()) ctx.Check();
  if (rc == CURLE_OPERATION_TIMEDOUT && ctxBinds) throw base::Error(base::ErrDeadlineExceeded);
  if (pr.exchangeTimedOut) throw base::Error("обмен с сервером почты не завершён за 15 с");
  throw base::Error(e.Message(rc));
}

// --- webhook ---

struct URLParts {
  std::string scheme, host, port;
};

// The parts of an absolute http or https address; nullopt for anything else.
std::optional<URLParts> httpURL(const std::string& url, std::string* redacted) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } f{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [u](CURLUPart p, unsigned flags = 0) -> std::string {
    char* s = nullptr;
    if (curl_url_get(u, p, &s, flags) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  };
  URLParts out{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (redacted) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    *redacted = part(CURLUPART_URL);
  }
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  return out;
}

std::size_t discardBody(char*, std::size_t, std::size_t, void* p) {
  // The answer's body is not read: the first byte ends the transfer.
  *static_cast<bool*>(p) = true;
  return 0;
}

// Keeps the Location header of the last response.
std::size_t keepLocation(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* loc = static_cast<std::string*>(p);
  std::string_view line(buf, size * n);
  if (line.rfind("HTTP/", 0) == 0) loc->clear();
  constexpr std::string_view kName = "location:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == kName) *loc = trim(line.substr(kName.size()));
  }
  return size * n;
}

// The Location value resolved against the address it came from.
std::string resolve(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::size_t ignoreUpload(char*, std::size_t, std::size_t, void*) { return 0; }

struct Answer {
  long status = 0;
  std::string location;  // absolute, or empty
};

Answer requestOnce(const base::Context& ctx, base::MonoClock::time_point deadline,
                   const std::string& url, const std::string& redacted, bool post,
                   const std::string& body, const std::string& token,
                   const std::string& trustFile) {
  Easy e;
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  trust(e, trustFile);
  if (post) {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    e.list = curl_slist_append(e.list, "Content-Type: application/json; charset=utf-8");
  } else {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e.h, CURLOPT_READFUNCTION, ignoreUpload);
  }
  // No "Expect: 100-continue" round trip for a small document.
  e.list = curl_slist_append(e.list, "Expect:");
  std::string auth;
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    e.list = curl_slist_append(e.list, auth.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.list);
  std::string location;
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, keepLocation);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &location);
  bool gotBody = false;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &gotBody);
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - base::MonoClock::now()),
                             std::chrono::milliseconds(1));
  const bool ctxBinds = ctx.Remaining() && *ctx.Remaining() <= left;
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, millisWithin(ctx, left));
  Progress pr;
  pr.ctx = &ctx;
  watch(e, pr);
  const CURLcode rc = curl_easy_perform(e.h);
  Answer a;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &a.status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && gotBody && a.status > 0)) {
    const std::string what = (post ? "Post " : "Get ") + base::sprintf("%q", redacted);
    if (pr.canceled || ctx.Done()) throw base::wrap(what, ctx.Err());
    // The caller's deadline set the transfer's limit: it ran out first.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctxBinds) {
      throw base::wrap(what, std::make_exception_ptr(base::Error(base::ErrDeadlineExceeded)));
    }
    throw base::Error(what + ": " + e.Message(rc));
  }
  if (!location.empty()) a.location = resolve(url, location);
  return a;
}

void webhookBlocking(const base::Context& ctx, const std::string& url, const std::string& token,
                     const std::string& body, const std::string& trustFile) {
  ctx.Check();
  std::string redacted;
  std::optional<URLParts> origin = httpURL(url, &redacted);
  if (!origin) throw base::Error("адрес вебхука должен быть адресом http или https");
  const auto deadline = base::MonoClock::now() + kWebhookLimit;
  std::string current = url;
  std::string currentRedacted = redacted;
  bool post = true;
  for (int hops = 0;; ++hops) {
    Answer a = requestOnce(ctx, deadline, current, currentRedacted, post, body, token, trustFile);
    const bool redirect = a.status == 301 || a.status == 302 || a.status == 303 ||
                          a.status == 307 || a.status == 308;
    if (redirect && !a.location.empty()) {
      std::string nextRedacted;
      std::optional<URLParts> next = httpURL(a.location, &nextRedacted);
      // Only the receiver's own origin may have the document and the token
      // again; elsewhere the redirect itself is the answer.
      if (next && next->scheme == origin->scheme && next->host == origin->host &&
          next->port == origin->port) {
        if (hops + 1 >= kMaxRedirects) {
          throw base::Error((post ? "Post " : "Get ") + base::sprintf("%q", nextRedacted) +
                            ": stopped after 10 redirects");
        }
        current = a.location;
        currentRedacted = nextRedacted;
        if (a.status != 307 && a.status != 308) post = false;
        continue;
      }
    }
    if (a.status >= 300 || a.status < 100) throw base::errorf("ответ %d", a.status);
    return;
  }
}

// The message of what fn threw, empty when it returned. The failure stays
// on the thread that made it: only its text crosses to the caller.
template <class F>
std::string failureText(F&& fn) {
  try {
    fn();
  } catch (...) {
    std::string text = base::message(std::current_exception());
    return text.empty() ? "ошибка" : text;
  }
  return {};
}

}  // namespace

std::string textParam(const store::JSONMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.IsString()) return {};
  return it->second.String();
}

double numberParam(const store::JSONMap& params, const std::string& key, double def, double lo,
                   double hi) {
  std::optional<double> v = numberOf(params, key);
  if (!v || std::isnan(*v)) return def;
  return std::clamp(*v, lo, hi);
}

std::string hostPart(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find("]:");
    if (close != std::string::npos) return host.substr(1, close - 1);
    return host;
  }
  const auto colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    return host.substr(0, colon);
  }
  return host;
}

bool isLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

Mail composeMail(const store::Reaction& r, const store::Event& e) {
  const store::JSONMap& p = r.Params;
  refuseLineBreaks(p, {"host", "from", "to", "subject", "user", "pass"});
  const std::string host = textParam(p, "host");
  const std::string to = textParam(p, "to");
  if (host.empty() || to.empty()) throw base::Error(kNoMailTarget);
  Mail m;
  m.host = hostPart(host);
  if (std::optional<double> port = numberOf(p, "port")) {
    const double whole = std::trunc(*port);
    if (!(whole >= 1 && whole <= 65535)) throw base::errorf("неверный порт %v", *port);
    m.port = static_cast<int>(whole);
  }
  m.from = textParam(p, "from");
  if (m.from.empty()) m.from = "korvanta@" + m.host;
  std::string subject = textParam(p, "subject");
  if (subject.empty()) subject = "Корванта: " + e.Type;
  // The default subject carries the event type, which the rule test takes
  // from the rule.
  if (hasControl(subject)) throw base::errorf("недопустимый символ в параметре %s", "subject");
  if (beyondASCII(subject)) subject = "=?UTF-8?B?" + base::Base64Encode(subject) + "?=";
  std::string_view rest = to;
  while (true) {
    const auto comma = rest.find(',');
    m.to.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string body = base::sprintf("Событие: %s\r\nВремя: %s\r\nВажность: %s\r\nПравило: %s\r\n",
                                   e.Type, localStamp(e.TS), e.Severity, r.Name);
  if (e.CameraID) body += "Камера: " + *e.CameraID + "\r\n";
  m.message = "From: " + m.from + "\r\nTo: " + to + "\r\nSubject: " + subject +
              "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  m.user = !textParam(p, "user").empty();
  return m;
}

std::string webhookDocument(const store::Reaction& r, const store::Event& e) {
  // Keys sorted by their bytes, as a map writes them.
  std::map<std::string, nlohmann::ordered_json> members;
  members["событие"] = e.Type;
  members["камера"] = e.CameraID ? nlohmann::ordered_json(*e.CameraID) : nullptr;
  members["время"] = base::FormatRFC3339Nano(e.TS);
  members["важность"] = e.Severity;
  members["подробности"] =
      e.Payload.empty() ? nlohmann::ordered_json(nullptr) : store::JSONMapToJSON(e.Payload);
  members["правило"] = r.Name;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (auto& [k, v] : members) doc[k] = std::move(v);
  return base::json_encode(doc);
}

boost::asio::awaitable<void> sendMail(base::Context ctx, const store::Reaction& r,
                                      const store::Event& e, const std::string& trustFile) {
  Mail m = composeMail(r, e);
  std::string user = textParam(r.Params, "user");
  std::string pass = textParam(r.Params, "pass");
  std::string trustCopy = trustFile;
  auto job = [&] { return failureText([&] { mailBlocking(ctx, m, user, pass, trustCopy); }); };
  const std::string err = co_await base::RunBlocking(job);
  if (!err.empty()) throw base::Error(err);
}

boost::asio::awaitable<void> postWebhook(base::Context ctx, const store::Reaction& r,
                                         const store::Event& e, const std::string& trustFile) {
  std::string url = textParam(r.Params, "url");
  if (url.empty()) throw base::Error(kNoAddress);
  std::string token = textParam(r.Params, "token");
  // A line break would add headers of the author's choosing.
  if (hasControl(url)) throw base::errorf("недопустимый символ в параметре %s", "url");
  if (hasControl(token)) throw base::errorf("недопустимый символ в параметре %s", "token");
  std::string body = webhookDocument(r, e);
  std::string trustCopy = trustFile;
  auto job = [&] { return failureText([&] { webhookBlocking(ctx, url, token, body, trustCopy); }); };
  const std::string err = co_await base::RunBlocking(job);
  if (!err.empty()) throw base::Error(err);
}

boost::asio::awaitable<void> protectSpan(base::Context ctx, store::DB* db,
                                         const store::Reaction& r, const store::Event& e) {
  if (!e.CameraID) throw base::Error(kNoCamera);
  const auto before = static_cast<std::int64_t>(
      std::trunc(numberParam(r.Params, "before_sec", 30, -kMaxSeconds, kMaxSeconds)));
  const auto after = static_cast<std::int64_t>(
      std::trunc(numberParam(r.Params, "after_sec", 60, -kMaxSeconds, kMaxSeconds)));
  const base::Time from = e.TS - std::chrono::seconds(before);
  const base::Time to = e.End.value_or(e.TS) + std::chrono::seconds(after);
  if (!db) throw base::Error("нет базы данных");
  std::string camera = *e.CameraID;
  std::string id = r.ID;
  auto protecting = store::ProtectEventRange(ctx, *db, std::move(camera), std::move(id), from, to);
  co_await std::move(protecting);
}

boost::asio::awaitable<void> gotoPreset(base::Context ctx, PTZ* ptz, const store::Reaction& r,
                                        const store::Event& e) {
  if (!ptz) throw base::Error(kNoPTZ);
  std::string preset = textParam(r.Params, "preset");
  if (preset.empty()) throw base::Error(kNoPreset);
  std::string camera = textParam(r.Params, "camera");
  if (camera.empty() && e.CameraID) camera = *e.CameraID;
  if (camera.empty()) throw base::Error(kNoCamera);
  auto moving = ptz->GotoPreset(ctx, std::move(camera), std::move(preset));
  co_await std::move(moving);
}

}  // namespace korvanta::react
