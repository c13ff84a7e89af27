// The interface's pages in headless Chromium against one real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/process.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

using namespace std::chrono_literals;

base::ProcessResult run(std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = limit;
  return base::RunProcess(base::Context(), o);
}

// Starting the server is the slow part: the cases share one.
class WebPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    WithoutUpdateChecks(s_->db.DSN());
    s_->port = looptest::freePort();
    s_->server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", s_->dir.path() + "/archive", "-dsn", s_->db.DSN(), "-listen",
        "127.0.0.1:" + std::to_string(s_->port)});
    ASSERT_TRUE(testing::Eventually(
        [] { return s_->server->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
        << s_->server->Log();
    // The first administrator's password lies beside the archive.
    std::ifstream(s_->dir.path() + "/admin-password") >> s_->password;
  }
  static void TearDownTestSuite() {
    s_->server->Terminate();
    s_->server->Wait();
    delete s_;
  }
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
    ASSERT_FALSE(s_->password.empty()) << s_->server->Log();
  }

  // Runs web/tests/browser/<name> with the base address, the administrator's
  // password and more; the script prints "ok" when every check passed.
  static std::string Script(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {KORVANTA_NODE_BIN,
                                     std::string(KORVANTA_SOURCE_DIR) + "/web/tests/browser/" + name,
                                     s_->base(), s_->password};
    argv.insert(argv.end(), more.begin(), more.end());
    auto r = run(argv);
    EXPECT_TRUE(r.Success()) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("ok", 0), 0u) << r.out << r.err;
    return r.out;
  }

  static testing::SyncConn& SQL() { return s_->db.SQL(); }

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::string password;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  };
  static Shared* s_;
};

WebPages::Shared* WebPages::s_ = nullptr;

TEST_F(WebPages, EventsPagingAcknowledgementAndArchiveJump) {
  Script("events.mjs");
  // The acknowledgement reached the journal row.
  EXPECT_EQ(*SQL().Value("SELECT count(*) FROM events WHERE ack_at IS NOT NULL"), "1");
}

TEST_F(WebPages, UsersAccessResetAndRefusal) { Script("users.mjs"); }

TEST_F(WebPages, SettingsRetentionRowAndSchedule) {
  Script("settings.mjs");
  EXPECT_EQ(*SQL().Value("SELECT count(*) FROM settings_overrides WHERE param_key = 'recording.retention_days'"), "0");
}

TEST_F(WebPages, CamerasAddRenameZonesAndDelete) {
  testing::CameraOptions co;
  co.user = "operator";
  co.password = "Ключ-7e1f";
  testing::TestCamera camera(co);
  Script("cameras.mjs", {camera.UrlWithoutCredentials(), co.user, co.password});
  EXPECT_EQ(*SQL().Value("SELECT count(*) FROM cameras"), "0");
}

}  // namespace
}  // namespace korvanta::server
