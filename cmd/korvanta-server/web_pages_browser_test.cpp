// The interface's pages in headless Chromium against one real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/process.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "config/value.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

using namespace std::chrono_literals;

// The scripts get this environment plus where to put their screenshots.
base::ProcessResult run(std::vector<std::string> argv, const std::string& shots,
                        std::chrono::seconds limit = 180s) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = limit;
  for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
  o.env.push_back("KORVANTA_SCREENSHOTS=" + shots);
  return base::RunProcess(base::Context(), o);
}

// Starting the server is the slow part: the cases share one.
class WebPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Start(""); }
  // tlsMode: stored as web.tls_mode before the server starts (none when empty).
  static void Start(const std::string& tlsMode) {
    s_ = new Shared();
    WithoutUpdateChecks(s_->db.DSN());
    if (!tlsMode.empty()) {
      base::RunSync(store::SetOverride(s_->db.Ctx(), s_->db.DB(), "system", "", "web.tls_mode",
                                       config::Value(tlsMode), std::nullopt));
      s_->scheme = "https";
    }
    s_->port = looptest::freePort();
    s_->server = StartServer(s_->dir.path(), s_->db.DSN(), s_->port);
    ASSERT_TRUE(s_->server->Listening()) << s_->server->Log();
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
    testing::TempDir shots;
    auto r = run(argv, shots.path());
    // Kept for review beside the build, never in the source tree.
    std::error_code ec;
    std::filesystem::create_directories(KORVANTA_SCREENSHOT_DIR, ec);
    for (const auto& f : std::filesystem::directory_iterator(shots.path(), ec)) {
      std::filesystem::copy_file(f.path(), std::filesystem::path(KORVANTA_SCREENSHOT_DIR) / f.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    EXPECT_TRUE(r.Success()) << r.out << r.err;
    EXPECT_TRUE(r.out.rfind("ok", 0) == 0) << r.out << r.err;
    return r.out;
  }

  static testing::SyncConn& SQL() { return s_->db.SQL(); }

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::string password;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    std::string scheme = "http";
    std::string base() const { return scheme + "://127.0.0.1:" + std::to_string(port); }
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
  EXPECT_EQ(*SQL().Value("SELECT count(*) FROM cameras WHERE name LIKE 'Двор%'"), "0");
}

TEST_F(WebPages, ReactionWebhookAndBackupRestore) { Script("reactions.mjs"); }

// Its own server: the certificate changes how that server answers.
class WebTLS : public WebPages {
 protected:
  static void SetUpTestSuite() { Start("self"); }
};

TEST_F(WebTLS, OwnCertificateShowsItsSubject) {
  testing::TempDir dir;
  // Ten days of validity: the page warns about the expiry.
  auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "10",
                   "-subj", "/CN=korvanta-test.local/O=Korvanta Test", "-addext",
                   "subjectAltName=DNS:korvanta-test.local,IP:127.0.0.1"},
                  dir.path(), 60s);
  ASSERT_TRUE(made.Success()) << made.err;
  Script("certificate.mjs", {dir / "cert.pem", dir / "key.pem", "korvanta-test.local"});
}

}  // namespace
}  // namespace korvanta::server
