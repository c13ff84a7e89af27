// The live page in headless Chromium against the real server recording the
// test camera (four camera rows on four paths of one camera process).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/process.h"
#include "config/value.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "tool_test_support.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shotsDir() {
  fs::path p = fs::path(KORVANTA_BINARY_DIR) / "screenshots";
  fs::create_directories(p);
  return p.string();
}

TEST(WebLiveBrowser, GridsPlayAndRecover) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  testing::StoreDatabase db;
  testing::TempDir dir;
  WithoutUpdateChecks(db.DSN());
  testing::CameraOptions co;
  co.gop = 50;
  co.audio = true;
  co.also_paths = {"/cam2", "/cam3", "/cam4"};
  testing::TestCamera camera(co);
  const std::string url = camera.Url();
  const std::string root = url.substr(0, url.rfind("/cam"));
  std::string ids;
  const char* names[] = {"Вход", "Двор", "Склад", "Цех"};
  const char* paths[] = {"/cam", "/cam2", "/cam3", "/cam4"};
  for (int i = 0; i < 4; ++i) {
    auto id = base::RunSync(store::AddCamera(db.Ctx(), db.DB(), names[i], "127.0.0.1",
                                             {{"main", root + paths[i]}}));
    ids += (i ? "," : "") + id;
  }
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "recording.audio_enabled",
                                   config::Value(true), std::nullopt));

  const int port = looptest::freePort();
  const std::vector<std::string> args = {"-data", dir.path() + "/archive", "-dsn", db.DSN(),
                                         "-listen", "127.0.0.1:" + std::to_string(port)};
  auto server = std::make_unique<ServerProcess>(args);
  ASSERT_TRUE(testing::Eventually(
      [&] { return server->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
      << server->Log();
  // The channels deliver frames before the browser asks for them.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return *db.SQL().Value("SELECT count(DISTINCT camera_id) FROM segments WHERE frame_count > 0") ==
               "4";
      },
      60s))
      << server->Log();
  // A user who may only manage users (after the first start made admin).
  db.SQL().Exec("INSERT INTO roles (name, permissions) VALUES ('Кадры', '{\"users.manage\": true}')");
  db.SQL().Exec("INSERT INTO users (username, password_hash) VALUES ('clerk', '-')");
  db.SQL().Exec("INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r "
                "WHERE u.username = 'clerk' AND r.name = 'Кадры'");
  auto pw = RunTool({KORVANTA_PASSWD_BIN, "-dsn", db.DSN(), "-user", "clerk"}, "пароль кадров\n");
  ASSERT_TRUE(pw.Success()) << pw.err;

  std::string admin;
  std::ifstream(dir.path() + "/admin-password") >> admin;
  ASSERT_FALSE(admin.empty());

  const std::string handshake = dir.path() + "/handshake";
  fs::create_directories(handshake);
  auto browser = std::async(std::launch::async, [&] {
    return RunTool({KORVANTA_NODE_BIN,
                    std::string(KORVANTA_SOURCE_DIR) + "/web/tests/browser/live.mjs",
                    "http://127.0.0.1:" + std::to_string(port), admin, "clerk", "пароль кадров",
                    ids, shotsDir(), handshake},
                   "", std::chrono::seconds(300));
  });
  // The script asks for one server restart midway.
  while (browser.wait_for(200ms) != std::future_status::ready) {
    if (!fs::exists(handshake + "/restart") || fs::exists(handshake + "/restarted")) continue;
    server->Terminate();
    server->Wait();
    server = std::make_unique<ServerProcess>(args);
    EXPECT_TRUE(testing::Eventually(
        [&] { return server->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
        << server->Log();
    std::ofstream(handshake + "/restarted") << "";
  }
  auto r = browser.get();
  EXPECT_TRUE(r.Success()) << r.out << r.err << "\nserver:\n" << server->Log().substr(0, 20000);
  EXPECT_EQ(r.out, "ok\n") << r.err;
  if (!r.err.empty()) std::cout << r.err;
}

}  // namespace
}  // namespace korvanta::server
