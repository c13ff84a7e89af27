// The server's one port in its certificate modes, as operators reach it:
// openssl s_client and curl against the real program and database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_test_support.h"
#include "base/files.h"
#include "server_process_test.h"
#include "support/check.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace korvanta::server {
namespace {

using namespace looptest;

namespace fs = std::filesystem;
using testing::Eventually;
using testing::SyncConn;
using testing::TempDir;
using testing::TestDatabase;

void setSetting(const std::string& dsn, const std::string& key, const std::string& jsonValue) {
  SyncConn c(dsn);
  c.Exec(
      "INSERT INTO settings_overrides (scope_kind, param_key, value) VALUES ('system', $1, $2) "
      "ON CONFLICT (scope_kind, scope_id, param_key) DO UPDATE SET value = EXCLUDED.value",
      {key, jsonValue});
}

class TLSServer : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start() {
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", dir_ / "archive", "-tls-dir", tls_, "-dsn", tdb_.DSN(), "-listen", addr()});
    EXPECT_TRUE(p->SeenInLog("интерфейс слушает")) << p->Log();
    return p;
  }
  void stop(std::unique_ptr<ServerProcess>& p) {
    p->Terminate();
    EXPECT_EQ(p->Wait().exit_code, 0) << p->Log();
    p.reset();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string sClient(const std::string& args) {
    return sh("echo | timeout 10 openssl s_client -connect " + addr() + " " + args);
  }
  std::string login(const std::string& scheme) {
    const std::string password = base::ReadFile(dir_ / "admin-password");
    return sh("curl -sik -X POST -d '{\"username\":\"admin\",\"password\":\"" +
              password.substr(0, password.size() - 1) + "\"}' " + scheme + "://" + addr() +
              "/api/v1/auth/login");
  }

  TestDatabase tdb_;
  TempDir dir_;
  std::string tls_ = dir_ / "tls";
  int port_ = freePort();
};

TEST_F(TLSServer, OffThenSelfSignedAfterRestart) {
  auto p = start();
  EXPECT_NE(p->Log().find("шифрование=off"), std::string::npos);
  std::string out = sClient("-servername kv.test");
  EXPECT_NE(out.find("wrong version number"), std::string::npos) << out;
  out = login("http");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("Set-Cookie: korvanta_session="), std::string::npos) << out;
  EXPECT_EQ(out.find("Secure"), std::string::npos) << out;
  stop(p);

  setSetting(tdb_.DSN(), "web.tls_mode", "\"self\"");
  setSetting(tdb_.DSN(), "web.tls_domain", "\"kv.test\"");
  p = start();
  EXPECT_NE(p->Log().find("шифрование=self"), std::string::npos) << p->Log();
  out = sClient("-servername kv.test -alpn http/1.1");
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  out = sh("curl -si -H 'Host: kv.test:8788' 'http://" + addr() + "/x%20y?y=1'");
  EXPECT_NE(out.find("Location: https://kv.test:8788/x%20y?y=1\r\n"), std::string::npos) << out;
  out = login("https");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("; Secure"), std::string::npos) << out;
  const std::string text = sh("openssl x509 -noout -text -in " + tls_ + "/self.crt");
  EXPECT_NE(text.find("DNS:kv.test"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;

  // Replaced while running by a certificate on its key with 29 days left:
  // the next handshake brings a new one on the same key.
  const std::string pubBefore = sh("openssl pkey -in " + tls_ + "/self.key -pubout");
  sh("openssl req -x509 -new -key " + tls_ + "/self.key -subj /CN=short -addext subjectAltName=DNS:kv.test -days 29 -out " + tls_ +
     "/self.crt");
  out = sClient("-servername kv.test");
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  EXPECT_TRUE(p->SeenInLog("причина=\"истекает ")) << p->Log();
  EXPECT_EQ(sh("openssl x509 -noout -subject -in " + tls_ + "/self.crt").find("short"),
            std::string::npos);
  EXPECT_EQ(sh("openssl x509 -in " + tls_ + "/self.crt -noout -pubkey"), pubBefore);
  stop(p);
}

TEST_F(TLSServer, OutOfDescriptorsLeavesItServing) {
  auto p = start();
  // Lowered while it runs to 64, or a little above what it has open when
  // that is more: the connections the HTTP server holds exhaust it.
  std::size_t open = 0;
  const std::string fds = "/proc/" + std::to_string(p->Pid()) + "/fd";
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fds)) ++open;
  const std::string limit = std::to_string(std::max<std::size_t>(64, open + 16));
  sh("prlimit --pid " + std::to_string(p->Pid()) + " --nofile=" + limit + ":" + limit);
  std::vector<int> conns;
  for (int i = 0; i < 200; ++i) {
    int fd = dial(port_);
    if (fd >= 0) conns.push_back(fd);
  }
  EXPECT_TRUE(p->SeenInLog("соединения временно не принимаются")) << p->Log();
  for (int fd : conns) ::close(fd);
  std::string out;
  EXPECT_TRUE(Eventually([&] {
    out = sh("curl -s -m 5 http://" + addr() + "/healthz");
    return out.find("\"status\":\"ok\"") != std::string::npos;
  }, std::chrono::seconds(30))) << out;
  stop(p);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
}  // namespace korvanta::server
