// The root collector's own work: smartctl on every whole block device of
// the host, and the snapshot file the server reads.
#pragma once

#include <string>

#include "base/context.h"
#include "health/smart.h"

namespace korvanta::health {

// Where the collector looks; tests point both at fixtures.
struct BlockSources {
  std::string classBlock = "/sys/class/block";
  std::string dev = "/dev";
};

// Version 1, now in UTC, and one record per qualifying device in name
// order, at most 128. A listing failure is thrown.
SmartSnapshot CollectSmart(const base::Context& ctx, const BlockSources& src = {});

// Replaces path atomically with the compact JSON (mode 0644, the file
// flushed, the directory not): "SMART snapshot too large" above 1 MiB; any
// failure leaves no temporary file and the previous snapshot in place.
void WriteSmartSnapshot(const std::string& path, const SmartSnapshot& s);

}  // namespace korvanta::health
