#include "schedule/schedule.h"

#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::schedule {

std::string_view Mode::Title() const {
  switch (c) {
    case 'c':
      return "непрерывно";
    case 'm':
      return "по детекции";
    case 'e':
      return "по событию";
    default:
      return "не писать";
  }
}

std::string_view Title(Mode m) { return m.Title(); }

std::size_t SlotIndex(const base::Civil& c) {
  const int day = ((c.weekday % 7) + 7 + 6) % 7;
  int minutes = c.hour * 60 + c.minute;
  if (minutes < 0) minutes = 0;
  if (minutes >= 24 * 60) minutes = 24 * 60 - 1;
  return static_cast<std::size_t>(day) * kSlotsPerDay + static_cast<std::size_t>(minutes / 15);
}

Mode Grid::At(const base::Civil& c) const {
  if (!Valid()) return kOff;
  return Mode(bytes_[SlotIndex(c)]);
}

Mode Grid::At(base::Time t) const {
  if (!Valid()) return kOff;
  return At(t.Local());
}

Grid Parse(std::string_view text) {
  if (text.size() != kGridSize) {
    throw base::errorf("длина расписания %d, ожидалось %d", text.size(), kGridSize);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch != '-' && ch != 'c' && ch != 'e' && ch != 'm') {
      throw base::errorf("недопустимый режим %q в позиции %d", ch, i);
    }
  }
  return Grid(std::string(text));
}

Cursor::Cursor(Calendar calendar, Clock clock)
    : calendar_(std::move(calendar)), clock_(std::move(clock)) {}

base::Civil Cursor::local(base::Time t) const { return calendar_ ? calendar_(t) : t.Local(); }

base::Time Cursor::now() const { return clock_ ? clock_() : base::Time::Now(); }

Mode Cursor::At(const Grid& g, base::Time t) {
  if (!g.Valid()) return kOff;
  if (t.Before(from_) || !t.Before(to_)) refresh(t);
  return g.Slot(index_);
}

void Cursor::refresh(base::Time t) {
  const base::Civil c = local(t);
  index_ = SlotIndex(c);
  const base::Duration into = std::chrono::minutes(c.minute % 15) + std::chrono::seconds(c.second) +
                              std::chrono::nanoseconds(c.nanosecond);
  const base::Time start = t - into;
  const base::Time end = start + std::chrono::minutes(15);
  // The slot lasts the whole quarter-hour only when the zone's offset stays
  // the same through it; zones change offset on slot boundaries, but a
  // historic or odd one may not, and then only this instant is known.
  const base::Civil first = local(start);
  const base::Civil last = local(end - base::Duration(1));
  if (into >= base::Duration(0) && into < std::chrono::minutes(15) &&
      first.offset_seconds == c.offset_seconds && last.offset_seconds == c.offset_seconds &&
      SlotIndex(first) == index_ && SlotIndex(last) == index_) {
    from_ = start;
    to_ = end;
  } else {
    from_ = t;
    to_ = t + base::Duration(1);
  }
}

}  // namespace korvanta::schedule
