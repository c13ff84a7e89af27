// Page load to the first decoded frame on loopback, 1 and 4 cells beside
// the camera's 2 s keyframe interval (goal: at most 1 s, the pre-roll is
// used), and the gzip size of script plus stylesheet (goal: at most 150 kB).
//
//   scripts/testdb start /tmp/kdb
//   KORVANTA_TESTDB=/tmp/kdb build/bin/web_live_bench [rounds]
//
// Under scripts/bench the cluster of KORVANTA_BENCH_DSN is used; either way
// the run takes a fresh database of its own. Other arguments are ignored.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "config/value.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "store/cameras.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::string rounds = "5";
  if (argc > 1 && std::string(argv[1]).find_first_not_of("0123456789") == std::string::npos) {
    rounds = argv[1];
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    std::puts("web_live_bench: no /usr/bin/chromium, skipped");
    return 0;
  }
  testing::TempDir dir;
  const char* cluster = std::getenv("KORVANTA_TESTDB");
  const char* bench = std::getenv("KORVANTA_BENCH_DSN");
  if ((!cluster || !*cluster) && bench && *bench) {
    std::ofstream(dir.path() + "/dsn") << bench;
    ::setenv("KORVANTA_TESTDB", dir.path().c_str(), 1);
  }
  testing::StoreDatabase db;
  server::WithoutUpdateChecks(db.DSN());
  testing::CameraOptions co;
  co.gop = 50;
  co.also_paths = {"/cam2", "/cam3", "/cam4"};
  testing::TestCamera camera(co);
  const std::string url = camera.Url();
  const std::string root = url.substr(0, url.rfind("/cam"));
  std::string ids;
  const char* paths[] = {"/cam", "/cam2", "/cam3", "/cam4"};
  for (int i = 0; i < 4; ++i) {
    auto id = base::RunSync(store::AddCamera(db.Ctx(), db.DB(), "Камера " + std::to_string(i + 1),
                                             "127.0.0.1", {{"main", root + paths[i]}}));
    ids += (i ? "," : "") + id;
  }
  const int port = server::looptest::freePort();
  server::ServerProcess server({"-data", dir.path() + "/archive", "-dsn", db.DSN(), "-listen",
                                "127.0.0.1:" + std::to_string(port)});
  if (!testing::Eventually(
          [&] {
            return *db.SQL().Value(
                       "SELECT count(DISTINCT camera_id) FROM segments WHERE frame_count > 0") == "4";
          },
          60s)) {
    std::fprintf(stderr, "channels did not start\n%s", server.Log().c_str());
    return 1;
  }
  std::string admin;
  std::ifstream(dir.path() + "/admin-password") >> admin;
  base::ProcessOptions o;
  o.argv = {KORVANTA_NODE_BIN, std::string(KORVANTA_SOURCE_DIR) + "/web/bench/live_bench.mjs",
            "http://127.0.0.1:" + std::to_string(port), admin, ids, rounds};
  o.timeout = 600s;
  auto r = base::RunProcess(base::Context(), o);
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stderr);
  return r.Success() ? 0 : 1;
}
