// Range-aware serving of a file's first bytes.
#include <cctype>
#include <charconv>
#include <cstring>

#include "api/archive.h"
#include "api/server.h"
#include "base/crypto.h"

namespace korvanta::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number of digits only; false for anything else or overflow.
bool parseDecimal(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

int monthIndex(std::string_view m) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == names[i]) return i + 1;
  }
  return 0;
}

bool twoDigits(std::string_view s, int* out) {
  if (s.size() != 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1])))
    return false;
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// "15:04:05".
bool clock(std::string_view s, int* h, int* m, int* sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && twoDigits(s.substr(0, 2), h) &&
         twoDigits(s.substr(3, 2), m) && twoDigits(s.substr(6, 2), sec) && *h < 24 && *m < 60 &&
         *sec < 61;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) break;
    auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp);
  }
  return out;
}

bool makeTime(int year, int month, int day, int h, int m, int s, base::Time* out) {
  if (month < 1 || day < 1 || day > 31 || year < 1) return false;
  *out = base::Time::FromUTC(year, month, day, h, m, s);
  // A day past the month's end would roll over.
  return out->UTC().day == day;
}

std::int64_t wholeSeconds(base::Time t) { return t.Unix(); }

}  // namespace

bool ParseHTTPDate(std::string_view text, base::Time* out) {
  auto f = fields(trim(text));
  int h = 0, m = 0, s = 0, day = 0;
  std::int64_t year = 0;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    if (!twoDigits(f[1], &day) || f[3].size() != 4 || !parseDecimal(f[3], &year) ||
        !clock(f[4], &h, &m, &s))
      return false;
    return makeTime(static_cast<int>(year), monthIndex(f[2]), day, h, m, s, out);
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  if (f.size() == 4 && f[0].size() > 4 && f[0].back() == ',' && f[3] == "GMT") {
    std::string_view d = f[1];
    int yy = 0;
    if (d.size() != 9 || d[2] != '-' || d[6] != '-' || !twoDigits(d.substr(0, 2), &day) ||
        !twoDigits(d.substr(7, 2), &yy) || !clock(f[2], &h, &m, &s))
      return false;
    return makeTime(yy < 70 ? 2000 + yy : 1900 + yy, monthIndex(d.substr(3, 3)), day, h, m, s,
                    out);
  }
  // "Mon Jan  2 15:04:05 2006"
  if (f.size() == 5 && f[0].size() == 3) {
    std::int64_t d = 0;
    if (!parseDecimal(f[2], &d) || d > 31 || f[4].size() != 4 || !parseDecimal(f[4], &year) ||
        !clock(f[3], &h, &m, &s))
      return false;
    return makeTime(static_cast<int>(year), monthIndex(f[1]), static_cast<int>(d), h, m, s, out);
  }
  return false;
}

RangeRequest ParseByteRanges(std::string_view header, std::int64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  // Another unit is not ours to serve: the whole body.
  if (!header.starts_with(kPrefix)) return out;
  header.remove_prefix(kPrefix.size());
  out.kind = RangeRequest::Partial;
  bool noOverlap = false;
  for (bool more = true; more;) {
    auto comma = header.find(',');
    more = comma != std::string_view::npos;
    std::string_view part = trim(header.substr(0, comma));
    header = more ? header.substr(comma + 1) : std::string_view{};
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return {RangeRequest::Malformed, {}};
    std::string_view first = trim(part.substr(0, dash));
    std::string_view last = trim(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The last n bytes.
      std::int64_t n = 0;
      if (!parseDecimal(last, &n)) return {RangeRequest::Malformed, {}};
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.Start = size - n;
      r.Length = n;
    } else {
      std::int64_t a = 0;
      if (!parseDecimal(first, &a)) return {RangeRequest::Malformed, {}};
      std::int64_t b = size - 1;
      if (!last.empty()) {
        if (!parseDecimal(last, &b) || b < a) return {RangeRequest::Malformed, {}};
      }
      if (a >= size) {
        noOverlap = true;
        continue;
      }
      if (b >= size) b = size - 1;
      r.Start = a;
      r.Length = b - a + 1;
    }
    out.Ranges.push_back(r);
  }
  if (out.Ranges.empty()) {
    // "bytes=" with nothing in it does not parse either.
    return {noOverlap ? RangeRequest::Unsatisfiable : RangeRequest::Malformed, {}};
  }
  return out;
}

awaitable<void> serveFileRanges(Request& r, Response& w, int fd, std::int64_t size,
                                base::Time modtime) {
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  const bool haveTime = !modtime.IsZero();
  const std::int64_t mod = wholeSeconds(modtime);
  auto dateHeader = [&](std::string_view name, std::int64_t* secs) {
    base::Time t;
    if (!r.Header.Has(name) || !ParseHTTPDate(r.Header.Get(name), &t)) return false;
    *secs = wholeSeconds(t);
    return true;
  };

  // Preconditions. The file has no entity tag, so only "*" can match one.
  std::int64_t since = 0;
  if (r.Header.Has("If-Match")) {
    if (trim(r.Header.Get("If-Match")) != "*") {
      writeErrorMsg(w, 412, "условие запроса не выполнено");
      co_return;
    }
  } else if (haveTime && dateHeader("If-Unmodified-Since", &since) && mod > since) {
    writeErrorMsg(w, 412, "условие запроса не выполнено");
    co_return;
  }
  bool notModified = false;
  if (r.Header.Has("If-None-Match")) {
    notModified = trim(r.Header.Get("If-None-Match")) == "*";
  } else if (getOrHead && haveTime && dateHeader("If-Modified-Since", &since)) {
    notModified = mod <= since;
  }
  if (haveTime) w.Header().Set("Last-Modified", HTTPDate(modtime));
  if (notModified && getOrHead) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.WriteHeader(304);
    co_return;
  }

  std::string_view rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && r.Header.Has("If-Range")) {
    // Only a date can name this version; an entity tag never does.
    std::string_view ir = trim(r.Header.Get("If-Range"));
    base::Time t;
    bool same = !ir.starts_with("\"") && !ir.starts_with("W/") && haveTime &&
                ParseHTTPDate(ir, &t) && wholeSeconds(t) == mod;
    if (!same) rangeHeader = {};
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!getOrHead) rangeHeader = {};
  RangeRequest rq = ParseByteRanges(rangeHeader, size);
  const std::string total = std::to_string(size);
  if (rq.kind == RangeRequest::Malformed || rq.kind == RangeRequest::Unsatisfiable) {
    w.Header().Set("Content-Range", "bytes */" + total);
    writeErrorMsg(w, 416,
                  rq.kind == RangeRequest::Malformed ? "неверный диапазон байтов"
                                                     : "диапазон байтов вне файла");
    co_return;
  }
  std::int64_t sum = 0;
  for (const ByteRange& b : rq.Ranges) sum += b.Length;
  // Asking for more than the file in pieces: the file itself is cheaper.
  if (rq.kind == RangeRequest::Whole || sum > size) {
    std::vector<BodyPart> parts{{"", 0, size}};
    co_await w.SendFile(fd, std::move(parts));
    co_return;
  }
  auto contentRange = [&](const ByteRange& b) {
    return "bytes " + std::to_string(b.Start) + "-" + std::to_string(b.Start + b.Length - 1) + "/" +
           total;
  };
  if (rq.Ranges.size() == 1) {
    w.Header().Set("Content-Range", contentRange(rq.Ranges[0]));
    w.WriteHeader(206);
    std::vector<BodyPart> parts{{"", rq.Ranges[0].Start, rq.Ranges[0].Length}};
    co_await w.SendFile(fd, std::move(parts));
    co_return;
  }
  const std::string boundary = base::HexEncode(base::RandomBytes(16));
  const std::string partType(w.Header().Get("Content-Type"));
  std::vector<BodyPart> parts;
  bool first = true;
  for (const ByteRange& b : rq.Ranges) {
    std::string head = first ? "" : "\r\n";
    first = false;
    head += "--" + boundary + "\r\nContent-Range: " + contentRange(b) + "\r\n";
    if (!partType.empty()) head += "Content-Type: " + partType + "\r\n";
    head += "\r\n";
    parts.push_back({std::move(head), 0, 0});
    parts.push_back({"", b.Start, b.Length});
  }
  parts.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.WriteHeader(206);
  co_await w.SendFile(fd, std::move(parts));
}

}  // namespace korvanta::api
