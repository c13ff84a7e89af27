#include "api/figures.h"

#include <cmath>

#include "base/files.h"

namespace korvanta::api {

std::string metricLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

double roundTenth(double v) { return std::round(v * 10) / 10; }

std::int64_t kbpsOf(std::uint64_t bytes, double spanSec) {
  if (!(spanSec > 0)) return 0;
  return static_cast<std::int64_t>(8.0 * static_cast<double>(bytes) / spanSec / 1000);
}

Growth growthOf(std::uint64_t bytes, double spanSec, std::string_view mode, std::int64_t days) {
  Growth g;
  g.kbps = kbpsOf(bytes, spanSec);
  double f = 1;
  if (mode == "off") {
    f = 0;
  } else if (mode == "motion" || mode == "event") {
    f = 0.25;
  }
  g.gbPerDay = f * (static_cast<double>(g.kbps) * 86400 * 0.125 / 1000000);
  g.needGB = static_cast<double>(days) * g.gbPerDay;
  return g;
}

std::string poolPath(std::string_view raw) {
  const char* blanks = " \t\n\r\v\f";
  const auto b = raw.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = raw.find_last_not_of(blanks);
  std::string path = base::CleanPath(raw.substr(b, e - b + 1));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace korvanta::api
