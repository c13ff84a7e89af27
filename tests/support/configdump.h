// The data of a database's configuration tables as pg_dump writes it, for
// tests that a refused change left everything as it was.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/storedb.h"

namespace korvanta::testing {

// Rows of the tables a configuration backup covers, update times aside
// (they are reset first), as a sorted list of lines: rows move within a
// table when they are rewritten.
inline std::vector<std::string> ConfigDump(StoreDatabase& d) {
  static const char* const tables[] = {"storage_pools",  "schedules", "cameras",
                                       "streams",        "ptz_tours", "settings_overrides",
                                       "config_history", "reactions", "views"};
  d.SQL().Exec(
      "UPDATE cameras SET updated_at = 'epoch'; UPDATE reactions SET updated_at = 'epoch'; "
      "UPDATE settings_overrides SET updated_at = 'epoch'; UPDATE views SET updated_at = 'epoch'");
  base::ProcessOptions opts;
  opts.argv = {"/usr/lib/postgresql/15/bin/pg_dump", "--data-only", "--dbname=" + d.DSN()};
  for (const char* t : tables) opts.argv.push_back(std::string("--table=") + t);
  const base::ProcessResult res = base::RunProcess(d.Ctx(), opts);
  EXPECT_TRUE(res.Success()) << res.err;
  std::vector<std::string> lines;
  std::istringstream in(res.out);
  for (std::string line; std::getline(in, line);) {
    // Comments, blank lines and the dump's random session key say nothing of the data.
    if (line.empty() || line.rfind("--", 0) == 0 || line.rfind("\\", 0) == 0) continue;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace korvanta::testing
