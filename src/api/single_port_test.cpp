// HTTPS and plain HTTP on one port: the listener, the HTTP server and the
// plain-HTTP gate together, with openssl and curl as the clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/tls_gate.h"
#include "base/asio.h"
#include "base/error.h"
#include "support/check.h"
#include "support/tempdir.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"

namespace korvanta::api {
namespace {

using boost::asio::ip::tcp;
using testing::Eventually;
using testing::TempDir;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the socket gives within the bound: "" with *closed set at its end.
std::string readSome(int fd, int ms, bool* closed) {
  *closed = false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    *closed = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// The gate and a handler that tells how the request came, on a listener
// over a loopback port.
class SinglePort : public ::testing::Test {
 protected:
  void SetUp() override {
    man_ = std::make_shared<tlsman::Manager>(dir_ / "tls");
    Handler inner = [this](Request& r, Response& w) -> awaitable<void> {
      served_.fetch_add(1);
      w.Header().Set("Content-Type", "text/plain");
      w.Write(r.TLS ? "tls " : "plain ");
      w.Write(r.Path);
      co_return;
    };
    http_ = std::make_shared<HttpServer>(RedirectPlain(man_, inner));
    tcp::acceptor acc(rt_.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    listener_ = tlsman::Listener::Listen(std::move(acc), man_);
    base::Spawn(rt_, [](std::shared_ptr<HttpServer> h, std::shared_ptr<tlsman::Listener> l,
                        std::shared_ptr<tlsman::Manager> m, std::atomic<bool>* done)
                         -> awaitable<void> {
      try {
        co_await h->Serve(base::Context::Background(), l, *m);
      } catch (...) {
      }
      done->store(true);
    }(http_, listener_, man_, &served_done_));
  }
  void TearDown() override {
    http_->Close();
    EXPECT_TRUE(Eventually([&] { return served_done_.load(); }));
    rt_.Stop();
    rt_.Join();
  }
  std::string url(const std::string& scheme, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string sClient(const std::string& args) {
    return sh("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
              " " + args);
  }

  TempDir dir_;
  base::Runtime rt_{2};
  std::shared_ptr<tlsman::Manager> man_;
  std::shared_ptr<HttpServer> http_;
  std::shared_ptr<tlsman::Listener> listener_;
  std::atomic<int> served_{0};
  std::atomic<bool> served_done_{false};
  int port_ = 0;
};

TEST_F(SinglePort, TLSVersionsProtocolsAndTheGate) {
  man_->Configure("self", "kv.test", "");
  std::string out = sClient("-servername kv.test -alpn http/1.1");
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  // No HTTP/2 here: an h2-only client goes on without a protocol.
  out = sClient("-servername kv.test -alpn h2");
  EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  out = sClient("-tls1_2 -servername kv.test");
  EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
  out = sClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cipher is ECDHE"), std::string::npos) << out;

  EXPECT_EQ(sh("curl -sk " + url("https", "/a/b")), "tls /a/b");
  // Plain requests are sent to the same host and port over HTTPS.
  out = sh("curl -si -H 'Host: kv.test:8788' '" + url("http", "/x%20y?y=1") + "'");
  EXPECT_EQ(out.rfind("HTTP/1.1 301", 0), 0u) << out;
  EXPECT_NE(out.find("Location: https://kv.test:8788/x%20y?y=1\r\n"), std::string::npos) << out;
  // Without a Host there is nowhere to send the client.
  out = sh("curl -si -H 'Host:' " + url("http", "/x"));
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
  EXPECT_EQ(out.find("Location"), std::string::npos) << out;
  // The self-signed mode answers challenge paths like any other.
  out = sh("curl -si -H 'Host: kv.test' " + url("http", "/.well-known/acme-challenge/x"));
  EXPECT_EQ(out.rfind("HTTP/1.1 301", 0), 0u) << out;
}

TEST_F(SinglePort, OwnCertificateWithoutItsKeyFailsHandshakes) {
  man_->Configure("own", "", "");
  // No own.crt: the self-signed pair.
  std::string out = sClient("-servername kv.test");
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  std::filesystem::copy_file(dir_ / "tls/self.crt", dir_ / "tls/own.crt");
  out = sClient("-servername kv.test");
  EXPECT_NE(out.find("alert internal error"), std::string::npos) << out;
  EXPECT_EQ(out.find("New, TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(man_->Describe().problem.find("own.key"), std::string::npos);
}

TEST_F(SinglePort, OffReadsNothingAhead) {
  EXPECT_EQ(sh("curl -s " + url("http", "/p")), "plain /p");
  // A ClientHello reaches the HTTP server as plain bytes and is malformed
  // there.
  std::string out = sClient("-servername kv.test");
  EXPECT_NE(out.find("wrong version number"), std::string::npos) << out;
  int fd = dial(port_);
  ASSERT_GE(fd, 0);
  const char hello[] = "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00";
  ASSERT_EQ(::write(fd, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
  bool closed = false;
  std::string reply = readSome(fd, 5000, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  ::close(fd);
}

TEST_F(SinglePort, KeptAliveConnectionIsRedirectedAfterTheSwitch) {
  int fd = dial(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /k HTTP/1.1\r\nHost: kv.test:8788\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  bool closed = false;
  std::string reply = readSome(fd, 5000, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  man_->Configure("self", "kv.test", "");
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  reply = readSome(fd, 5000, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 301", 0), 0u) << reply;
  EXPECT_NE(reply.find("Location: https://kv.test:8788/k\r\n"), std::string::npos) << reply;
  ::close(fd);
}

TEST_F(SinglePort, DecidingSlotsAndSilentClients) {
  man_->Configure("self", "", "");
  std::vector<int> silent;
  for (int i = 0; i < tlsman::Listener::kSlots; ++i) {
    int fd = dial(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return listener_->Pending() == tlsman::Listener::kSlots; }))
      << listener_->Pending();
  // The 129th is closed at once.
  int extra = dial(port_);
  ASSERT_GE(extra, 0);
  bool closed = false;
  readSome(extra, 5000, &closed);
  EXPECT_TRUE(closed);
  ::close(extra);
  // One slot given back: accepted again.
  ::close(silent.back());
  silent.pop_back();
  ASSERT_TRUE(Eventually([&] { return listener_->Pending() < tlsman::Listener::kSlots; }));
  EXPECT_NE(sh("curl -sk " + url("https", "/again")), "");
  // The silent ones are dropped after their first-byte wait, unserved.
  for (int fd : silent) {
    readSome(fd, 15000, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(served_.load(), 1);
}

TEST(Listener, CloseEndsAcceptAndUndecidedConnections) {
  TempDir dir;
  auto man = std::make_shared<tlsman::Manager>(dir / "tls");
  man->Configure("self", "", "");
  base::Runtime rt(2);
  tcp::acceptor acc(rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  auto l = tlsman::Listener::Listen(std::move(acc), man);
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return l->Pending() == 1; }));
  l->Close();
  l->Close();
  bool closed = false;
  readSome(fd, 5000, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  for (int i = 0; i < 2; ++i) {
    std::exception_ptr err;
    base::RunSync([](std::shared_ptr<tlsman::Listener> l, std::exception_ptr* out)
                      -> boost::asio::awaitable<void> {
      try {
        co_await l->Accept();
      } catch (...) {
        *out = std::current_exception();
      }
    }(l, &err));
    EXPECT_TRUE(base::is(err, tlsman::ErrClosed)) << base::message(err);
    EXPECT_EQ(base::message(err), "use of closed network connection");
  }
  EXPECT_LT(dial(port), 0);
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace korvanta::api
