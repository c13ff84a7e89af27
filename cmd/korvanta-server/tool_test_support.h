// Test helper: a helper program (node with a browser script, the password
// tool) run to its end, with its input and a bound on its time.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace korvanta::server {

inline base::ProcessResult RunTool(std::vector<std::string> argv, std::string input = "",
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdin_data = std::move(input);
  o.timeout = limit;
  return base::RunProcess(base::Context(), o);
}

}  // namespace korvanta::server
