// Small computations of the status, metrics, audio and storage handlers,
// kept apart so they can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::api {

// A label value of the metrics text, quotes included: backslash, double
// quote and line feed escaped as the format wants; any other control
// character becomes a blank, since the scraper refuses other escapes.
std::string metricLabel(std::string_view value);

// A level in dBFS to one decimal, halves away from zero.
double roundTenth(double v);

// What a camera's archive grows by: bit rate from the received bytes over
// the span between first and last frame, and the storage it needs per day
// and for its retention days under the recording mode setting.
struct Growth {
  std::int64_t kbps = 0;
  double gbPerDay = 0;
  double needGB = 0;
};
Growth growthOf(std::uint64_t bytes, double spanSec, std::string_view mode, std::int64_t days);
// Bit rate in kbit/s over span seconds, cut toward zero; 0 without a span.
std::int64_t kbpsOf(std::uint64_t bytes, double spanSec);

// A pool path as it is stored: blanks trimmed, cleaned lexically, no
// trailing slash ("" stays "").
std::string poolPath(std::string_view raw);

}  // namespace korvanta::api
