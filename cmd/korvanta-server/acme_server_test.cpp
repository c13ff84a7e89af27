// The mode "letsencrypt" against a real ACME server on loopback: Debian's
// pebble, with its configuration and HTTPS certificate made here, checking
// the server's challenges on the server's own port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_test_support.h"
#include "base/asio.h"
#include "base/process.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "server_process_test.h"
#include "support/check.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace korvanta::server {
namespace {

using namespace looptest;

using testing::Eventually;
using testing::SyncConn;
using testing::TempDir;
using testing::TestDatabase;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// pebble on two loopback ports, validating on httpPort and tlsPort.
class Pebble {
 public:
  Pebble(const std::string& dir, int httpPort, int tlsPort, int validitySeconds) : dir_(dir) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
       "/CN=pebble -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + dir +
       "/pebble.key -out " + dir + "/pebble.crt");
    std::ofstream(dir + "/pebble.json")
        << R"({"pebble": {"listenAddress": "127.0.0.1:)" << acmePort_
        << R"(", "managementListenAddress": "127.0.0.1:)" << mgmtPort_
        << R"(", "certificate": ")" << dir << R"(/pebble.crt", "privateKey": ")" << dir
        << R"(/pebble.key", "httpPort": )" << httpPort << R"(, "tlsPort": )" << tlsPort
        << R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false,)"
        << R"( "certificateValidityPeriod": )" << validitySeconds << "}}";
    base::ChildOptions o;
    o.argv = {"/usr/bin/pebble", "-config", dir + "/pebble.json"};
    // Many nonces refused: the client must retry them.
    o.env = {"PATH=/usr/bin:/bin", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
             "PEBBLE_WFE_NONCEREJECT=30"};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    child_ = base::Child::Start(o);
    reader_ = std::thread([this] { drain(); });
    EXPECT_TRUE(Eventually([&] { return Log().find("ACME directory available") != std::string::npos; }))
        << Log();
    // The root that signs what pebble issues, for checking what we serve.
    sh("curl -s --cacert " + CAFile() + " -o " + Root() + " https://127.0.0.1:" +
       std::to_string(mgmtPort_) + "/roots/0");
  }
  ~Pebble() {
    child_->Kill();
    child_->Wait();
    if (reader_.joinable()) reader_.join();
  }
  std::string Directory() const { return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir"; }
  std::string CAFile() const { return dir_ + "/pebble.crt"; }
  std::string Root() const { return dir_ + "/root.pem"; }
  std::string Log() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void drain() {
    char buf[4096];
    int fds[2] = {child_->StdoutFd(), child_->StderrFd()};
    for (;;) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (fds[0] < 0 && fds[1] < 0) return;
      if (::poll(p, 2, 1000) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          out_.append(buf, static_cast<std::size_t>(n));
        } else {
          fds[i] = -1;
        }
      }
    }
  }

  std::string dir_;
  int acmePort_ = freePort();
  int mgmtPort_ = freePort();
  std::unique_ptr<base::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

class Acme : public ::testing::Test {
 protected:
  void SetUp() override {
    base::RunSync([](std::string dsn) -> boost::asio::awaitable<void> {
      auto db = co_await store::Open(base::Context::Background(), dsn);
      co_await store::Migrate(base::Context::Background(), *db);
      db->Close();
    }(tdb_.DSN()));
    SyncConn c(tdb_.DSN());
    c.Exec(
        "INSERT INTO settings_overrides (scope_kind, param_key, value) VALUES "
        "('system', 'web.tls_mode', '\"letsencrypt\"'), ('system', 'web.tls_domain', "
        "'\"localhost\"'), ('system', 'web.acme_email', '\"ops@kv.test\"')");
  }
  std::unique_ptr<ServerProcess> start(const Pebble& peb) {
    ::setenv("KORVANTA_ACME_DIRECTORY", peb.Directory().c_str(), 1);
    ::setenv("KORVANTA_ACME_CA_FILE", peb.CAFile().c_str(), 1);
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", dir_ / "archive", "-tls-dir", dir_ / "tls", "-dsn", tdb_.DSN(), "-listen",
        addr()});
    ::unsetenv("KORVANTA_ACME_DIRECTORY");
    ::unsetenv("KORVANTA_ACME_CA_FILE");
    EXPECT_TRUE(p->SeenInLog("шифрование=letsencrypt")) << p->Log();
    return p;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // A handshake checked against pebble's root; the peer's certificate.
  std::string verified(const Pebble& peb, const std::string& extra = "-servername localhost") {
    return sh("echo | timeout 10 openssl s_client -connect " + addr() + " " + extra +
              " -verify_return_error -CAfile " + peb.Root() + " -showcerts");
  }
  bool obtained(const Pebble& peb, std::string* out) {
    return Eventually([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *out = verified(peb);
      return out->find("Verify return code: 0 (ok)") != std::string::npos;
    }, std::chrono::seconds(60));
  }

  TestDatabase tdb_;
  TempDir dir_;
  int port_ = freePort();
};

TEST_F(Acme, TLSALPNThroughTheHandshakeSurvivesRestarts) {
  // Nothing answers on pebble's HTTP port: only tls-alpn-01 can pass.
  Pebble peb(dir_.path(), freePort(), port_, 3600);
  auto p = start(peb);
  std::string out;
  ASSERT_TRUE(obtained(peb, &out)) << out << p->Log() << peb.Log();
  EXPECT_NE(out.find("Pebble Intermediate CA"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tls/acme/account.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A client without a server name gets the self-signed pair; the warning
  // comes at most once a minute.
  for (int i = 0; i < 3; ++i) {
    out = sh("echo | timeout 10 openssl s_client -connect " + addr() + " -noservername");
    EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pebble"), std::string::npos) << out;
  }
  EXPECT_EQ(count(p->Log(), "Let's Encrypt не выдал сертификат, отдаём самоподписанный"), 1u)
      << p->Log();

  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"/.well-known/acme-challenge/x", "HTTP/1.1 404"},
      // The router: the web page, or its note in a build without it.
      {"/.well-known/other", "HTTP/1.1 200|HTTP/1.1 503"},
      {"/", "HTTP/1.1 301"},
  };
  for (const Case& c : cases) {
    out = sh("curl -si -H 'Host: localhost' http://" + addr() + c.path);
    const std::string want(c.status);
    const auto bar = want.find('|');
    const bool ok = out.rfind(want.substr(0, bar), 0) == 0 ||
                    (bar != std::string::npos && out.rfind(want.substr(bar + 1), 0) == 0);
    EXPECT_TRUE(ok) << c.path << "\n" << out;
  }

  const std::size_t orders = count(peb.Log(), "POST /order-plz");
  p->Terminate();
  EXPECT_EQ(p->Wait().exit_code, 0);
  p = start(peb);
  out = verified(peb);
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_EQ(count(peb.Log(), "POST /order-plz"), orders);
  EXPECT_EQ(count(p->Log(), "Let's Encrypt не выдал"), 0u) << p->Log();
  p->Terminate();
  EXPECT_EQ(p->Wait().exit_code, 0);
}

std::string serialOf(const std::string& sClientOut) {
  auto at = sClientOut.find("-----BEGIN CERTIFICATE-----");
  auto end = sClientOut.find("-----END CERTIFICATE-----", at);
  if (at == std::string::npos || end == std::string::npos) return "";
  const std::string pem = sClientOut.substr(at, end + 25 - at) + "\n";
  TempDir d;
  std::ofstream(d / "c.pem") << pem;
  return sh("openssl x509 -noout -serial -in " + (d / "c.pem"));
}

TEST_F(Acme, HTTPChallengeThroughTheGateAndRenewalBeforeExpiry) {
  // Nothing answers on pebble's TLS port: only http-01 can pass. The
  // certificate lives 30 s, so renewal is due after 20.
  Pebble peb(dir_.path(), port_, freePort(), 30);
  auto p = start(peb);
  std::string out;
  ASSERT_TRUE(obtained(peb, &out)) << out << p->Log() << peb.Log();
  const std::string first = serialOf(out);
  ASSERT_NE(first, "");
  std::string now = first;
  bool failed = false;
  Eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out = verified(peb);
    if (out.find("Verify return code: 0 (ok)") == std::string::npos) failed = true;
    now = serialOf(out);
    return failed || (now != "" && now != first);
  }, std::chrono::seconds(60));
  EXPECT_FALSE(failed) << out << p->Log();
  EXPECT_NE(now, first) << p->Log();
  p->Terminate();
  EXPECT_EQ(p->Wait().exit_code, 0);
}

}  // namespace
}  // namespace korvanta::server
