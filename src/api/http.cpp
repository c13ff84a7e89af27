#include "api/http.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/websocket.h"
#include "base/files.h"

namespace korvanta::api {

const char* const kBodyTooLarge = "http: request body too large";

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

namespace {

// Calls fn(key, value) for each raw pair of the query until it returns true.
template <class F>
void eachQueryPair(std::string_view q, F fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (fn(k, v)) return;
  }
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  eachQueryPair(RawQuery, [&](std::string_view k, std::string_view v) {
    if (QueryUnescape(k) != name) return false;
    out = QueryUnescape(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  eachQueryPair(RawQuery, [&](std::string_view k, std::string_view) {
    found = QueryUnescape(k) == name;
    return found;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  eachQueryPair(RawQuery, [&](std::string_view k, std::string_view v) {
    if (QueryUnescape(k) == name) out.push_back(QueryUnescape(v));
    return false;
  });
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : Header.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = trimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

awaitable<std::string> Request::Body() {
  if (body_) co_return *body_;
  if (bodyTooLarge_) throw base::Error(kBodyTooLarge);
  if (source_ == nullptr) {
    body_.emplace();
    co_return *body_;
  }
  try {
    body_.emplace(co_await source_->ReadAll(bodyLimit_));
  } catch (const base::Error& e) {
    if (e.message() == kBodyTooLarge) bodyTooLarge_ = true;
    throw;
  }
  co_return *body_;
}

void Response::WriteHeader(int code) {
  if (status_ == 0) status_ = code;
}

void Response::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  if (!head_) pending_.append(data);
}

void Response::Write(std::string&& data) {
  if (!pending_.empty() || head_) {
    Write(std::string_view(data));
    return;
  }
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  pending_ = std::move(data);
}

awaitable<void> Response::Flush() {
  if (status_ == 0) status_ = 200;
  if (sink_ != nullptr && !aborted_) co_await sink_->Flush(*this);
}

namespace {

std::int64_t partsSize(const std::vector<BodyPart>& parts) {
  std::int64_t n = 0;
  for (const BodyPart& p : parts) n += p.Text.empty() ? p.Length : static_cast<std::int64_t>(p.Text.size());
  return n;
}

// Appends length bytes of fd from offset to out.
void preadInto(int fd, std::int64_t offset, std::int64_t length, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  std::int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + at + done, static_cast<std::size_t>(length - done),
                        offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error("read: " + base::ErrnoText(errno));
    if (n == 0) throw base::Error("unexpected EOF");
    done += n;
  }
}

}  // namespace

awaitable<void> ResponseSink::SendFile(Response& r, int fd, const std::vector<BodyPart>& parts) {
  for (const BodyPart& p : parts) {
    if (r.Head()) break;
    if (!p.Text.empty()) {
      r.Pending().append(p.Text);
    } else {
      preadInto(fd, p.Offset, p.Length, r.Pending());
    }
    co_await Flush(r);
  }
  co_await Flush(r);
}

awaitable<void> Response::SendFile(int fd, std::vector<BodyPart> parts) {
  if (status_ == 0) status_ = 200;
  const std::int64_t total = partsSize(parts);
  header_.Set("Content-Length", std::to_string(total));
  if (sink_ == nullptr) {
    // No connection (handlers called directly): the body is kept.
    if (!head_) {
      for (const BodyPart& p : parts) {
        if (!p.Text.empty()) {
          pending_.append(p.Text);
        } else {
          preadInto(fd, p.Offset, p.Length, pending_);
        }
      }
    }
    written_ += static_cast<std::uint64_t>(total);
    co_return;
  }
  if (aborted_) throw base::Error("http: соединение прервано");
  co_await sink_->SendFile(*this, fd, parts);
  written_ += static_cast<std::uint64_t>(total);
}

void Response::SetWriteDeadline(std::optional<base::MonoClock::time_point> at) {
  if (sink_ != nullptr) sink_->SetWriteDeadline(at);
}

awaitable<std::shared_ptr<base::WebSocket>> ResponseSink::Upgrade(Response&) {
  throw base::Error("http: соединение не может стать WebSocket");
  co_return nullptr;
}

awaitable<std::shared_ptr<base::WebSocket>> Response::Upgrade() {
  if (sink_ == nullptr || aborted_) throw base::Error("http: соединение не может стать WebSocket");
  co_return co_await sink_->Upgrade(*this);
}

void Response::Abort() {
  aborted_ = true;
  if (sink_ != nullptr) sink_->Abort();
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HTTPDate(base::Time t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Civil c = t.UTC();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[c.weekday % 7], c.day,
                months[(c.month - 1) % 12], c.year, c.hour, c.minute, c.second);
  return buf;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace korvanta::api
