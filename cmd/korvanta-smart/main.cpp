// korvanta-smart: run as root by the service manager, asks smartctl about
// every whole block device and writes the snapshot the server reads.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "base/error.h"
#include "health/collect.h"

int main(int argc, char**) {
  namespace health = korvanta::health;
  namespace base = korvanta::base;
  if (::geteuid() != 0 || argc > 1) {
    std::fputs("Run the korvanta-smart systemd service without arguments\n", stderr);
    return 2;
  }
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(60));
  try {
    health::SmartSnapshot s = health::CollectSmart(ctx);
    health::WriteSmartSnapshot(health::kSnapshotPath, s);
  } catch (...) {
    std::fprintf(stderr, "SMART collection failed: %s\n",
                 base::message(std::current_exception()).c_str());
    return 1;
  }
  return 0;
}
