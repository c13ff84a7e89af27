// The weekly recording grid: for every quarter-hour of the week, how a
// camera records. 672 mode bytes, Monday first, read in local time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace korvanta::schedule {

// One mode byte: '-' off, 'c' continuous, 'm' motion, 'e' event. Converts
// to and from char so it compares and switches like one.
struct Mode {
  char c = '-';
  constexpr Mode() = default;
  constexpr Mode(char ch) : c(ch) {}             // NOLINT(google-explicit-constructor)
  constexpr operator char() const { return c; }  // NOLINT(google-explicit-constructor)
  // "не писать", "непрерывно", "по детекции", "по событию"; any other byte
  // reads "не писать".
  std::string_view Title() const;
};

inline constexpr Mode kOff{'-'};
inline constexpr Mode kContinuous{'c'};
inline constexpr Mode kMotion{'m'};
inline constexpr Mode kEvent{'e'};

std::string_view Title(Mode m);

inline constexpr std::size_t kSlotsPerDay = 96;
inline constexpr std::size_t kDays = 7;
inline constexpr std::size_t kGridSize = kDays * kSlotsPerDay;  // 672

// The byte of a calendar moment: day (Monday 0 .. Sunday 6) × 96 plus the
// quarter-hour of the day; seconds are ignored.
std::size_t SlotIndex(const base::Civil& c);

// A week of modes, copied by value. It may hold any bytes; one that is not
// 672 long is not valid and reads "-" at every moment.
class Grid {
 public:
  Grid() = default;
  // The bytes as they are, unchecked (Parse checks).
  explicit Grid(std::string bytes) : bytes_(std::move(bytes)) {}
  // Every slot the same mode.
  static Grid Filled(Mode m) { return Grid(std::string(kGridSize, m.c)); }

  const std::string& String() const { return bytes_; }
  bool Valid() const { return bytes_.size() == kGridSize; }
  // The mode in force at t in the process's local time zone.
  Mode At(base::Time t) const;
  // The mode of a calendar moment (its own zone).
  Mode At(const base::Civil& c) const;
  // The byte at an index below 672; "-" for an invalid grid.
  Mode Slot(std::size_t index) const {
    return Valid() && index < kGridSize ? Mode(bytes_[index]) : kOff;
  }

  friend bool operator==(const Grid&, const Grid&) = default;

 private:
  std::string bytes_;
};

// Exactly 672 bytes of "-", "c", "e", "m". Throws base::Error "длина
// расписания %d, ожидалось %d" or "недопустимый режим %q в позиции %d".
Grid Parse(std::string_view text);

// Asked per frame, Grid::At would convert every frame time to a calendar.
// A cursor remembers the quarter-hour slot of the last moment and the
// instants it lasts, and converts again only when a moment falls outside.
// Not safe for concurrent use: its owner serialises the calls (the gate's
// lock does).
class Cursor {
 public:
  // The local calendar of an instant (default: Time::Local).
  using Calendar = std::function<base::Civil(base::Time)>;
  // The current instant (default: Time::Now).
  using Clock = std::function<base::Time()>;

  Cursor() = default;
  explicit Cursor(Calendar calendar, Clock clock = {});

  // The same answer as g.At(t).
  Mode At(const Grid& g, base::Time t);
  // The mode in force now.
  Mode AtNow(const Grid& g) { return At(g, now()); }
  // Forgets the cached slot (after the time zone changed).
  void Reset() { from_ = to_ = base::Time(); }

  // The slot cached now and the instants it covers, [From, To) (tests).
  std::size_t Index() const { return index_; }
  base::Time From() const { return from_; }
  base::Time To() const { return to_; }

 private:
  base::Civil local(base::Time t) const;
  base::Time now() const;
  void refresh(base::Time t);

  Calendar calendar_;
  Clock clock_;
  std::size_t index_ = 0;
  base::Time from_, to_;  // empty range: nothing cached
};

}  // namespace korvanta::schedule
