// Seek to the first decoded frame on the archive page in headless Chromium,
// with 1 and 4 tiles playing a recording of the test camera over loopback,
// beside curl fetching the same initialisation and 1 s piece.
//
//   scripts/testdb start DIR; KORVANTA_TESTDB=DIR build/bin/archive_seek_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "exports_e2e_support.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "store/cameras.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace korvanta::server;
using namespace std::chrono_literals;

int main() {
  if (!std::getenv("KORVANTA_TESTDB")) {
    std::fprintf(stderr, "archive_seek_bench: set KORVANTA_TESTDB to a cluster of scripts/testdb\n");
    return 1;
  }
  constexpr const char* kPassword = "пароль замера";
  korvanta::testing::StoreDatabase db;
  korvanta::testing::TempDir dir;
  WithoutUpdateChecks(db.DSN());
  base::RunSync(store::EnsureRoles(db.Ctx(), db.DB()));
  base::RunSync(store::EnsureAdmin(db.Ctx(), db.DB(), "admin", kPassword));
  korvanta::testing::CameraOptions co;
  co.width = 1280;
  co.height = 720;
  co.bitrate_kbps = 2000;
  co.also_paths = {"/cam2", "/cam3", "/cam4"};
  korvanta::testing::TestCamera camera(co);
  std::vector<std::string> ids, names;
  for (int i = 1; i <= 4; ++i) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.Port()) + (i == 1 ? "/cam" : "/cam" + std::to_string(i));
    names.push_back("Камера " + std::to_string(i));
    ids.push_back(base::RunSync(store::AddCamera(db.Ctx(), db.DB(), names.back(), "127.0.0.1", {{"main", url}})));
  }
  const int port = looptest::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess server({"-data", dir.path() + "/archive", "-dsn", db.DSN(), "-listen", "127.0.0.1:" + std::to_string(port)});
  auto ms = [&](const std::string& expr) {
    auto v = db.SQL().Value("SELECT coalesce((extract(epoch FROM " + expr +
                            ") * 1000)::bigint, 0)::text FROM segments WHERE role = 'main' AND size_bytes > 0 AND camera_id = $1",
                            {ids[3]});
    return v ? std::stoll(*v) : 0LL;
  };
  if (!korvanta::testing::Eventually([&] { return ms("max(ts_end)") - ms("min(ts_start)") >= 70000; }, 150s)) {
    std::fprintf(stderr, "no recording\n%s", server.Log().c_str());
    return 1;
  }
  const long long start = ms("min(ts_start)");
  // Far apart, so each seek lands outside what the tiles buffered.
  std::vector<long long> moments = {start + 50000, start + 10000, start + 30000, start + 60000, start + 20000};
  const std::string token = signIn(base, "admin", kPassword);
  const std::string seg = *db.SQL().Value(
      "SELECT id::text FROM segments WHERE camera_id = $1 AND role = 'main' ORDER BY ts_start LIMIT 1", {ids[0]});

  // curl: the initialisation, then a 1 s piece at each moment.
  std::vector<double> fetches;
  for (long long t : moments) {
    const std::string at = base::FormatRFC3339Nano(base::Time::FromUnixNano(t * 1000000));
    double total = 0;
    for (const std::string& path : {"/api/v1/archive/" + ids[0] + "/init.mp4?segment=" + seg,
                                    "/api/v1/archive/" + ids[0] + "/segment/" + seg + "?from=" + at + "&span=1"}) {
      auto r = runTool({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "-H", "Authorization: Bearer " + token,
                        "-g", base + path});
      total += std::stod(r.out);
    }
    fetches.push_back(total * 1000);
  }
  std::printf("curl init + 1 s piece, ms:");
  for (double f : fetches) std::printf(" %.0f", f);
  std::printf("\n");

  for (int tiles : {1, 4}) {
    nlohmann::json info = {{"tiles", tiles}, {"names", names}, {"moments", moments}};
    base::ProcessOptions o;
    o.argv = {KORVANTA_NODE_BIN, std::string(KORVANTA_SOURCE_DIR) + "/web/tests/browser/archive.mjs", base, "admin",
              kPassword, "bench", info.dump(), dir.path()};
    o.timeout = 300s;
    auto r = base::RunProcess(base::Context(), o);
    std::printf("seek to first decoded frame, %s", r.out.c_str());
    if (!r.Success()) std::fprintf(stderr, "%s", r.err.c_str());
  }
  return 0;
}
