// Line helpers of the readers of kernel tables and smartctl output.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvanta::health::lines {

// Longer lines of a kernel table are refused.
inline constexpr std::size_t kMaxLine = 64 * 1024;
inline constexpr std::string_view kSpace = " \t\r\n\v\f";

inline std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The runs of s between separators.
inline std::vector<std::string_view> Fields(std::string_view s,
                                            std::string_view separators = kSpace) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    i = s.find_first_not_of(separators, i);
    if (i == std::string_view::npos) break;
    const std::size_t e = s.find_first_of(separators, i);
    out.push_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return out;
}

}  // namespace korvanta::health::lines
