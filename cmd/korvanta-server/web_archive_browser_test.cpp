// The archive page in headless Chromium: one server recording the test
// camera with a half-minute gap, shared by every case of the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/time.h"
#include "exports_e2e_support.h"
#include "loopback_test_support.h"
#include "recorder/check_test.h"
#include "server_process_test.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvanta::testing::Eventually;

constexpr const char* kPassword = "пароль архива";

struct Recording {
  korvanta::testing::StoreDatabase db;
  korvanta::testing::TempDir dir;
  std::optional<korvanta::testing::TestCamera> camera;
  std::unique_ptr<ServerProcess> server;
  std::string base, cam, info, skip, broken;
  std::vector<std::string> dead;

  // Milliseconds since the epoch of a SQL time expression over the camera's segments.
  std::int64_t ms(const std::string& expr) {
    auto v = db.SQL().Value("SELECT coalesce((extract(epoch FROM " + expr +
                                ") * 1000)::bigint, 0)::text FROM segments WHERE camera_id = $1 "
                                "AND role = 'main' AND size_bytes > 0",
                            {cam});
    return v ? std::stoll(*v) : 0;
  }
  std::int64_t recordedAfter(std::int64_t at) {
    auto v = db.SQL().Value(
        "SELECT coalesce((extract(epoch FROM max(ts_end) - greatest(min(ts_start), "
        "to_timestamp($2::float8 / 1000))) * 1000)::bigint, 0)::text FROM segments "
        "WHERE camera_id = $1 AND role = 'main' AND size_bytes > 0 AND ts_end > to_timestamp($2::float8 / 1000)",
        {cam, std::to_string(at)});
    return v ? std::stoll(*v) : 0;
  }

  Recording() {
    if (!fs::exists("/usr/bin/chromium")) {
      skip = "no /usr/bin/chromium";
      return;
    }
    if (!recorder::testing::HaveTools()) {
      skip = "ffmpeg and ffprobe are needed";
      return;
    }
    WithoutUpdateChecks(db.DSN());
    base::RunSync(store::EnsureRoles(db.Ctx(), db.DB()));
    base::RunSync(store::EnsureAdmin(db.Ctx(), db.DB(), "admin", kPassword));
    korvanta::testing::CameraOptions co;
    co.port = looptest::freePort();
    co.background = "0xff808080";  // a lit scene with a moving ball: motion, no sabotage
    camera.emplace(co);
    cam = base::RunSync(store::AddCamera(db.Ctx(), db.DB(), "Двор", "127.0.0.1", {{"main", camera->Url()}}));
    // Four cameras that never answer sort before it and are picked first.
    for (int i = 1; i <= 4; ++i) {
      const std::string url = "rtsp://127.0.0.1:" + std::to_string(looptest::freePort()) + "/none";
      dead.push_back(base::RunSync(
          store::AddCamera(db.Ctx(), db.DB(), "А" + std::to_string(i), "127.0.0.1", {{"main", url}})));
    }
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "stream.reconnect_max_delay_sec",
                                     config::Value(std::int64_t{5}), std::nullopt));
    // No protection quota: the test protects most of a short recording.
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "storage.protected_quota_percent",
                                     config::Value(std::int64_t{0}), std::nullopt));
    fs::create_directories(dir.path() + "/archive");
    const int port = looptest::freePort();
    base = "http://127.0.0.1:" + std::to_string(port);
    server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", dir.path() + "/archive", "-dsn", db.DSN(), "-listen", "127.0.0.1:" + std::to_string(port)});
    if (!Eventually([&] { return server->Log().find("интерфейс слушает") != std::string::npos; }, 60s)) {
      broken = "server did not start: " + server->Log();
      return;
    }
    // Some recording, the camera gone for half a minute, then more.
    if (!Eventually([&] { return ms("max(ts_end)") - ms("min(ts_start)") >= 10000; }, 60s)) {
      broken = "no recording: " + server->Log();
      return;
    }
    camera->Stop();
    const std::int64_t stopped = ms("max(ts_end)");
    std::this_thread::sleep_for(30s);
    camera.emplace(co);
    if (!Eventually([&] { return ms("max(ts_start)") > stopped && recordedAfter(stopped + 1000) >= 24000; }, 90s)) {
      broken = "no recording after the gap: " + server->Log();
      return;
    }
    // The widest hole between consecutive segments is the gap.
    auto gap = db.SQL().Rows(
        "SELECT (extract(epoch FROM ts_end) * 1000)::bigint::text, (extract(epoch FROM next) * 1000)::bigint::text "
        "FROM (SELECT ts_end, lead(ts_start) OVER (ORDER BY ts_start) AS next FROM segments "
        "WHERE camera_id = $1 AND role = 'main' AND size_bytes > 0) s "
        "WHERE next IS NOT NULL ORDER BY next - ts_end DESC LIMIT 1",
        {cam});
    if (gap.empty()) {
      broken = "no gap between segments";
      return;
    }
    const auto gapFrom = std::stoll(*gap[0][0]);
    const auto gapTo = std::stoll(*gap[0][1]);
    nlohmann::json j = {{"camera", cam}, {"gapFrom", gapFrom}, {"gapTo", gapTo}, {"end", ms("max(ts_end)")}, {"dead", dead}};
    info = j.dump();
  }
};

// One recording serves every scenario: each runs its own browser.
class WebArchive : public ::testing::Test {
 protected:
  void TearDown() override {
    // Screenshots for review.
    const fs::path shots = fs::path(KORVANTA_BINARY_DIR) / "screenshots";
    if (!fs::exists(out_.path())) return;
    for (const auto& e : fs::directory_iterator(out_.path())) {
      if (e.path().extension() != ".png") continue;
      fs::create_directories(shots);
      fs::copy_file(e.path(), shots / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  base::ProcessResult script(const std::string& scenario) {
    base::ProcessOptions o;
    o.argv = {KORVANTA_NODE_BIN, std::string(KORVANTA_SOURCE_DIR) + "/web/tests/browser/archive.mjs", rec_->base,
              "admin", kPassword, scenario, rec_->info, out_.path()};
    o.timeout = 180s;
    return base::RunProcess(base::Context(), o);
  }
  void scenario(const std::string& name) {
    SCOPED_TRACE(name);
    auto r = script(name);
    EXPECT_TRUE(r.Success()) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
  // The export downloaded through the link, its manifest, the key shown and
  // the protection count.
  void exportByLink() {
    SCOPED_TRACE("export");
    const auto protectedCount = [&] {
      return std::stoll(*rec_->db.SQL().Value("SELECT count(*)::text FROM segments WHERE protected"));
    };
    const auto before = protectedCount();
    auto r = script("export");
    ASSERT_TRUE(r.Success()) << r.out << r.err;
    ASSERT_TRUE(r.out.ends_with("ok\n")) << r.out;
    const auto said = [&](const std::string& tag) {
      const auto at = r.out.find(tag + " ");
      if (at == std::string::npos) return std::string();
      const auto from = at + tag.size() + 1;
      return r.out.substr(from, r.out.find('\n', at) - from);
    };
    const auto after = protectedCount();
    EXPECT_GT(after, before);
    EXPECT_EQ(std::to_string(after - before), said("protected")) << r.out;

    const std::string file = out_.path() + "/export.mp4";
    auto probe = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name:format=duration", "-of", "default=nw=1", file});
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out << probe.err;
    const auto d = probe.out.find("duration=");
    ASSERT_NE(d, std::string::npos) << probe.out;
    const double seconds = std::stod(probe.out.substr(d + 9));
    // The period starts 1 s after the gap's end and runs past the recording.
    nlohmann::json info = nlohmann::json::parse(rec_->info);
    const double recorded = (rec_->ms("max(ts_end)") - info["gapTo"].get<std::int64_t>() - 1000) / 1000.0;
    EXPECT_GT(seconds, 5);
    EXPECT_LE(seconds, recorded + 2);
    auto verified = runTool({KORVANTA_VERIFY_BIN, "-manifest", file + ".json", "-key", said("key")});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err << r.out;
  }
  static std::unique_ptr<Recording> rec_;
  korvanta::testing::TempDir out_;
};
std::unique_ptr<Recording> WebArchive::rec_;

TEST_F(WebArchive, ScenariosOverARecordingWithAGap) {
  rec_ = std::make_unique<Recording>();
  if (!rec_->skip.empty()) GTEST_SKIP() << rec_->skip;
  ASSERT_EQ(rec_->broken, "");
  scenario("play");
  scenario("fast");
  scenario("timeline");
  // The note the timeline scenario left, trimmed, at the camera.
  EXPECT_EQ(rec_->db.SQL().Value("SELECT count(*)::text FROM events WHERE type = 'note' AND camera_id = $1 "
                                 "AND payload->>'текст' = 'проверка метки'",
                                 {rec_->cam}),
            "1");
  exportByLink();
  scenario("export-dialog");
  scenario("jump");
  rec_.reset();
}

}  // namespace
}  // namespace korvanta::server
