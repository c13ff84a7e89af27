#include "store/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::store::detail {

namespace {

[[noreturn]] void cannot(std::string_view s, const char* type) {
  throw base::Error(base::sprintf("cannot convert %q to %s", s, type));
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeTime(base::Time t) {
  base::Civil c = t.TruncateMicro().UTC();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d+00", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.nanosecond / 1000);
  return buf;
}

// "2026-03-15 10:00:00.123456+00", with any offset ±hh[:mm[:ss]], a 'T'
// instead of the blank, no offset (read as UTC) or a bare date.
base::Time DecodeTime(std::string_view s) {
  std::size_t pos = 0;
  std::size_t dash = s.find('-', 1);
  if (dash == std::string_view::npos || dash < 4) cannot(s, "time");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!digits(s, pos, dash, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
    cannot(s, "time");
  }
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') cannot(s, "time");
    ++pos;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
      cannot(s, "time");
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (n < 9) {
          nanos = nanos * 10 + (s[pos] - '0');
          ++n;
        }
        ++pos;
      }
      if (n == 0) cannot(s, "time");
      for (; n < 9; ++n) nanos *= 10;
    }
  }
  int offset = 0;
  if (pos < s.size()) {
    int sign = 0;
    if (s[pos] == '+') sign = 1;
    if (s[pos] == '-') sign = -1;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      ++pos;
    } else {
      if (sign == 0) cannot(s, "time");
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!digits(s, pos, 2, oh)) cannot(s, "time");
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, om)) cannot(s, "time");
        if (pos < s.size() && s[pos] == ':') {
          ++pos;
          if (!digits(s, pos, 2, os)) cannot(s, "time");
        }
      }
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 ||
      minute > 59 || second > 60) {
    cannot(s, "time");
  }
  return base::Time::FromUTC(year, month, day, hour, minute, second, nanos) -
         std::chrono::seconds(offset);
}

std::int64_t DecodeInt(std::string_view s, std::int64_t lo, std::int64_t hi, const char* type) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < lo || v > hi) {
    cannot(s, type);
  }
  return v;
}

std::uint64_t DecodeUint(std::string_view s, std::uint64_t hi, const char* type) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > hi) cannot(s, type);
  return v;
}

double DecodeDouble(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) cannot(s, "float64");
  return v;
}

std::string EncodeDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

bool DecodeBool(std::string_view s) {
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  cannot(s, "bool");
}

Bytes DecodeBytea(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
    throw base::Error("cannot decode bytea: only the hex format is supported");
  }
  Bytes out;
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) throw base::Error("cannot decode bytea: invalid hex digit");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string QuoteArrayElement(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  r += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

std::vector<std::optional<std::string>> SplitArray(std::string_view s) {
  auto bad = [&]() -> void { throw base::Error(base::sprintf("cannot decode array %q", s)); };
  std::size_t pos = 0;
  // "[0:2]={...}": bounds other than the default.
  if (!s.empty() && s[0] == '[') {
    pos = s.find('=');
    if (pos == std::string_view::npos) bad();
    ++pos;
  }
  if (pos >= s.size() || s[pos] != '{') bad();
  ++pos;
  std::vector<std::optional<std::string>> out;
  if (pos < s.size() && s[pos] == '}') {
    if (pos + 1 != s.size()) bad();
    return out;
  }
  for (;;) {
    if (pos >= s.size()) bad();
    if (s[pos] == '{') throw base::Error("multi-dimensional arrays are not supported");
    std::string elem;
    bool quoted = false;
    if (s[pos] == '"') {
      quoted = true;
      ++pos;
      for (;;) {
        if (pos >= s.size()) bad();
        char c = s[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= s.size()) bad();
          c = s[pos++];
        }
        elem += c;
      }
    } else {
      while (pos < s.size() && s[pos] != ',' && s[pos] != '}') {
        char c = s[pos++];
        if (c == '\\') {
          if (pos >= s.size()) bad();
          c = s[pos++];
        }
        elem += c;
      }
      if (elem.empty()) bad();
    }
    bool null = !quoted && elem.size() == 4 && (elem == "NULL" || elem == "null");
    if (null) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    if (pos >= s.size()) bad();
    if (s[pos] == ',') {
      ++pos;
      continue;
    }
    if (s[pos] == '}' && pos + 1 == s.size()) break;
    bad();
  }
  return out;
}

void ThrowNullElement() { throw base::Error("cannot scan a NULL array element into a non-optional"); }

}  // namespace korvanta::store::detail
