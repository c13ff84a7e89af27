// The one line per measured figure that scripts/bench gathers into its
// table: figure, name, value, unit, anchor name, anchor value, ratio, goal,
// tab-separated; "-" stands for a field without a value.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace korvanta::bench {

inline std::string FigureNumber(double v) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

// anchor empty: no anchor (its value and the ratio print as "-").
inline void PrintFigure(const std::string& name, double value, const std::string& unit,
                        const std::string& anchor, double anchorValue, const std::string& goal) {
  const bool anchored = !anchor.empty() && anchorValue != 0 && !std::isnan(anchorValue);
  std::printf("figure\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), FigureNumber(value).c_str(),
              unit.c_str(), anchor.empty() ? "-" : anchor.c_str(),
              anchored ? FigureNumber(anchorValue).c_str() : "-",
              anchored ? FigureNumber(value / anchorValue).c_str() : "-",
              goal.empty() ? "-" : goal.c_str());
  std::fflush(stdout);
}

}  // namespace korvanta::bench
