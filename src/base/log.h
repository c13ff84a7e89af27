// The process-wide structured logger: one text line per record on standard
// error, key=value pairs beginning with time, level and msg.
//
//   time=2026-12-15T06:01:02.345+03:00 level=INFO msg="запуск сервера «Корванта»" camera=…
//
// Values are quoted (Go-style escapes) when empty or when they hold a blank,
// '=', '"' or a character that is not printable. One write per line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"

namespace korvanta::base::log {

enum class Level { Debug, Info, Warn, Error };

// One key=value pair; the value is formatted as %v (an exception gives its
// message).
struct Field {
  Field(std::string_view k, const Arg& a) : key(k), value(a.v()) {}
  std::string_view key;
  std::string value;
};

void SetDebug(bool on);  // the same as SetMinLevel(Debug or Info)
// Records below this level are dropped (default Info).
void SetMinLevel(Level level);
bool DebugEnabled();
// Where lines go (default 2, standard error). For tests.
void SetOutputFd(int fd);

void Write(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void Debug(std::string_view msg, std::initializer_list<Field> f = {}) { if (DebugEnabled()) Write(Level::Debug, msg, f); }
inline void Info(std::string_view msg, std::initializer_list<Field> f = {}) { Write(Level::Info, msg, f); }
inline void Warn(std::string_view msg, std::initializer_list<Field> f = {}) { Write(Level::Warn, msg, f); }
inline void Error(std::string_view msg, std::initializer_list<Field> f = {}) { Write(Level::Error, msg, f); }

// The formatted line for a record, without writing it and without the
// final line feed (tests, and the same rules for other writers).
std::string FormatLine(Level level, std::string_view msg, std::initializer_list<Field> fields);
// The same for a record made at t.
std::string FormatLineAt(Time t, Level level, std::string_view msg,
                         std::initializer_list<Field> fields);
// t in local time with milliseconds: "2026-12-15T06:01:02.345+03:00", "Z"
// for a zero offset.
std::string FormatTime(Time t);

}  // namespace korvanta::base::log
