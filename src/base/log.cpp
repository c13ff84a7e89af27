#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace korvanta::base::log {

namespace {

std::atomic<int> g_min{static_cast<int>(Level::Info)};
std::atomic<int> g_fd{2};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t* r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t v;
  char32_t min;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Runes that would make a line ambiguous to read or invisible on screen:
// controls, blanks other than the plain space, format characters, private
// use and non-characters.
bool printableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF))
    return false;
  if (r >= 0xF0000) return false;  // private use planes
  return true;
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    char32_t r = 0;
    std::size_t n = decodeRune(v, i, &r);
    if (n == 0) return true;
    if (r == ' ' || r == '=' || r == '"' || !printableRune(r)) return true;
    i += n;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += quote(v);
  } else {
    out += v;
  }
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::mutex& writeMutex() {
  static std::mutex* mu = new std::mutex();  // outlives static destruction
  return *mu;
}

}  // namespace

void SetDebug(bool on) { SetMinLevel(on ? Level::Debug : Level::Info); }
bool DebugEnabled() { return g_min.load(std::memory_order_relaxed) <= static_cast<int>(Level::Debug); }
void SetMinLevel(Level level) { g_min.store(static_cast<int>(level), std::memory_order_relaxed); }
void SetOutputFd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

std::string FormatTime(Time t) {
  Civil c = t.Local();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", c.year, c.month,
                        c.day, c.hour, c.minute, c.second, c.nanosecond / 1'000'000);
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = c.offset_seconds / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string FormatLineAt(Time t, Level level, std::string_view msg,
                         std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  out += "time=";
  out += FormatTime(t);
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendValue(out, msg);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  return out;
}

std::string FormatLine(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  return FormatLineAt(Time::Now(), level, msg, fields);
}

void Write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (static_cast<int>(level) < g_min.load(std::memory_order_relaxed)) return;
  std::string line = FormatLine(level, msg, fields);
  line += '\n';
  int fd = g_fd.load(std::memory_order_relaxed);
  // The lock keeps lines whole even when a pipe takes a long line in parts.
  std::lock_guard lk(writeMutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace korvanta::base::log
