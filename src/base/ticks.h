// Media clock ticks as spans and instants, for readers of files from
// outside: a value that does not fit is answered as none, never converted
// out of range.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "base/time.h"

namespace korvanta::base {

// ticks / scale seconds as nanoseconds, exactly, truncated toward zero;
// none for a scale of 0 or a span past what a Duration holds. Exact, not in
// double precision: a double may round the start of a sample below the end
// of the one before it (201 ticks of 3600 at 90 kHz gave 8.039999999 s),
// and a reader that never goes back then drops that sample.
inline std::optional<Duration> TicksToDuration(std::uint64_t ticks, std::uint32_t scale) {
  if (scale == 0) return std::nullopt;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t secs = ticks / scale;
  // Below 2^32 ticks times 10^9 stays below 2^62.
  const std::uint64_t rest = ticks % scale * kSecond / scale;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (secs > kMax / kSecond || secs * kSecond > kMax - rest) return std::nullopt;
  return Duration(static_cast<std::int64_t>(secs * kSecond + rest));
}

// t + d, none when the sum leaves the range of an instant.
inline std::optional<Time> AddChecked(Time t, Duration d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.UnixNano(), d.count(), &out)) return std::nullopt;
  return Time::FromUnixNano(out);
}

// t + d, held at the earliest or latest instant instead of overflowing.
inline Time AddSaturated(Time t, Duration d) {
  if (auto r = AddChecked(t, d)) return *r;
  return Time::FromUnixNano(d.count() < 0 ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max());
}

}  // namespace korvanta::base
