// The server's one port in its certificate modes, as operators reach it:
// openssl s_client and curl against the real program and database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// The whole reply to request on a fresh connection, until the server
// closes it; over TLS when ctx is given. Empty when no connection came up.
std::string exchange(int port, const std::string& request, SSL_CTX* ctx) {
  int fd = dial(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  if (ctx == nullptr) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  } else {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      (void)SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
  }
  ::close(fd);
  return out;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A header line longer than the parser can keep is answered 431 and its
// connection closed, on plain and TLS connections of the one port; nothing
// is left open and the server stops at once and cleanly afterwards.
TEST_F(TLSServer, OverlongHeaderLinesAreRefusedAndLeaveNothingOpen) {
  auto p = start();  // makes the schema
  stop(p);
  setSetting(tdb_.DSN(), "web.tls_mode", "\"self\"");
  p = start();
  ASSERT_TRUE(Eventually([&] {
    return sh("curl -sk -m 5 https://" + addr() + "/healthz").find("\"status\":\"ok\"") !=
           std::string::npos;
  }));
  const std::size_t before = openDescriptors(p->Pid());
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                              std::string(70000, '0') + "\r\n\r\n";
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  for (SSL_CTX* ctx : {static_cast<SSL_CTX*>(nullptr), tls}) {
    SCOPED_TRACE(ctx == nullptr ? "plain" : "TLS");
    int answered = 0;
    for (int i = 0; i < 150; ++i) {
      if (exchange(port_, request, ctx).starts_with("HTTP/1.1 431")) ++answered;
    }
    EXPECT_EQ(answered, 150);
  }
  SSL_CTX_free(tls);
  std::size_t now = 0;
  EXPECT_TRUE(Eventually([&] {
    now = openDescriptors(p->Pid());
    return now <= before;
  })) << now << " descriptors open, " << before << " before";
  p->Terminate();
  EXPECT_EQ(p->Wait().exit_code, 0) << p->Log();
  const std::string log = p->Log();
  EXPECT_EQ(log.find("необработанная ошибка"), std::string::npos) << log;
  EXPECT_EQ(log.find("запросы не завершились"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvanta::server
