// HTTPS and plain HTTP on one port: the listener, the HTTP server and the
// plain-HTTP gate together, with openssl and curl as the clients; file
// bodies, write deadlines and the client-close watch under TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/archive.h"
#include "api/conn_io.h"
#include "api/http_server.h"
#include "api/tls_gate.h"
#include "api/websocket.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "support/check.h"
#include "support/sockets.h"
#include "support/tempdir.h"
#include "support/wsclient.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"

namespace korvanta::api {
namespace {

using boost::asio::ip::tcp;
using testing::Eventually;
using testing::TempDir;
using namespace std::chrono_literals;

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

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

using korvanta::testing::dial;

// Whether this process still holds a listening socket on the port. A dial
// cannot tell: once the port is free, a parallel suite may bind and accept.
bool weListenOn(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t n = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (a.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port)
      return true;
  }
  return false;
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
      Handler route;
      {
        std::lock_guard lk(routeMu_);
        route = route_;
      }
      if (route) {
        co_await route(r, w);
        co_return;
      }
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
  // Set before the first request: serves instead of the echo.
  // Set by a test while the server's threads serve: read and set under the lock.
  void setRoute(Handler h) {
    std::lock_guard lk(routeMu_);
    route_ = std::move(h);
  }
  std::mutex routeMu_;
  Handler route_;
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

// File bodies cannot go by sendfile under TLS: they are read in chunks and
// pass through the TLS stream, whole, in parts and on a kept-alive
// connection, over TLS 1.3 and 1.2.
TEST_F(SinglePort, FileBodiesPassThroughTLS) {
  man_->Configure("self", "kv.test", "");
  const std::string data = randomBytes(3 << 20);
  base::WriteFileAtomic(dir_ / "seg", data);
  base::UniqueFd fd(::open((dir_ / "seg").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    std::string path;
    std::vector<BodyPart> parts;
  };
  const std::vector<Case> cases = {
      {"/whole", {{"", 0, static_cast<std::int64_t>(data.size())}}},
      {"/one", {{"", 1, 1}}},
      {"/parts", {{"<", 0, 0}, {"", 1000, 2 << 20}, {">", 0, 0}, {"", 5, 10}, {"!", 0, 0}}},
  };
  // The test's thread learns of a reply's end through curl, which the race
  // checker cannot see: the handler counts its ends, and the test waits
  // for them before its file and cases go.
  std::atomic<int> ended{0};
  setRoute([&](Request& r, Response& w) -> awaitable<void> {
    struct count {
      std::atomic<int>& n;
      ~count() { n.fetch_add(1); }
    } counted{ended};
    for (const Case& c : cases) {
      if (c.path != r.Path) continue;
      std::vector<BodyPart> parts = c.parts;
      w.Header().Set("Content-Type", "application/octet-stream");
      co_await w.SendFile(fd.Get(), std::move(parts));
      co_return;
    }
    w.WriteHeader(404);
  });
  int asked = 0;
  for (const std::string tls : {"--tlsv1.3", "--tlsv1.2 --tls-max 1.2"}) {
    SCOPED_TRACE(tls);
    // All cases in one curl run: one kept-alive connection.
    std::string cmd = "curl -sk " + tls + " -w '%{http_code} %{num_connects}\\n'";
    for (const Case& c : cases) {
      cmd += " -o " + (dir_ / ("got" + c.path.substr(1))) + " " + url("https", c.path);
    }
    const std::string out = sh(cmd);
    asked += static_cast<int>(cases.size());
    EXPECT_EQ(out, "200 1\n200 0\n200 0\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      std::string want;
      for (const BodyPart& p : c.parts) {
        want += p.Text.empty() ? data.substr(static_cast<std::size_t>(p.Offset),
                                             static_cast<std::size_t>(p.Length))
                               : p.Text;
      }
      const std::string got = base::ReadFile((dir_ / ("got" + c.path.substr(1))), 8 << 20);
      EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
    }
    // HEAD: the header with the length, no body.
    const std::string head = sh("curl -skI " + tls + " " + url("https", "/parts"));
    ++asked;
    EXPECT_NE(head.find("Content-Length: " + std::to_string((2 << 20) + 13) + "\r\n"),
              std::string::npos)
        << head;
  }
  EXPECT_TRUE(Eventually([&] { return ended.load() == asked; }));
}

// A TLS client that asks for a large body and reads nothing: the write
// through the TLS stream ends with the time-out once the context bound by
// archiveWriteDeadline ends.
TEST_F(SinglePort, TLSWriteEndsWhenItsContextEnds) {
  man_->Configure("self", "kv.test", "");
  {
    base::UniqueFd f(::open((dir_ / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.Get(), 256 << 20), 0);
  }
  base::UniqueFd fd(::open((dir_ / "big").c_str(), O_RDONLY | O_CLOEXEC));
  std::mutex mu;
  std::string failure;
  std::atomic<bool> started{false}, finished{false};
  base::Context cut = base::Context::Background().WithCancel();
  setRoute([&](Request& r, Response& w) -> awaitable<void> {
    base::Context ctx = r.Ctx.WithTimeout(60s);
    base::Registration link = cut.OnDone([ctx] { ctx.Cancel(); });
    WriteDeadlineRelease release = archiveWriteDeadline(w, ctx);
    started = true;
    std::vector<BodyPart> parts{{"", 0, 256 << 20}};
    try {
      co_await w.SendFile(fd.Get(), std::move(parts));
    } catch (const std::exception& e) {
      std::lock_guard lk(mu);
      failure = e.what();
    }
    finished = true;
  });
  boost::asio::io_context io;
  boost::asio::ssl::context cctx(boost::asio::ssl::context::tls_client);
  cctx.set_verify_mode(boost::asio::ssl::verify_none);
  boost::asio::ssl::stream<tcp::socket> client(io, cctx);
  client.next_layer().open(tcp::v4());
  int small = 4096;
  ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.next_layer().connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  client.handshake(boost::asio::ssl::stream_base::client);
  const std::string req = "GET /big HTTP/1.1\r\nHost: kv.test\r\n\r\n";
  boost::asio::write(client, boost::asio::buffer(req));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  cut.Cancel();
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(failure, ErrWriteTimeout.message());
}

// Under TLS the watch reads through the stream: the client's close (its
// close alert) ends the request's context, and a pipelined request is
// kept and answered, not taken for a close.
TEST_F(SinglePort, TLSClientWatchTellsAHangUpFromTheNextRequest) {
  man_->Configure("self", "kv.test", "");
  std::atomic<int> ended{0}, answered{0};
  std::atomic<bool> waiting{false};
  setRoute([&](Request& r, Response& w) -> awaitable<void> {
    r.WatchClient();
    waiting = true;
    try {
      co_await base::Sleep(r.Ctx, r.Path == "/short" ? 300ms : 30s);
    } catch (const std::exception&) {
      ++ended;
    }
    ++answered;
    w.Write("done");
  });
  {
    // s_client closes its connection when its input ends.
    FILE* p = ::popen(("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                       " -servername kv.test >/dev/null 2>&1")
                          .c_str(),
                      "w");
    ASSERT_NE(p, nullptr);
    std::fputs("GET /long HTTP/1.1\r\nHost: kv.test\r\n\r\n", p);
    std::fflush(p);
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    EXPECT_EQ(ended.load(), 0);
    ::pclose(p);
    ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
  }
  const std::string out =
      sh("printf 'GET /short HTTP/1.1\\r\\nHost: kv.test\\r\\n\\r\\n"
         "GET /short HTTP/1.1\\r\\nHost: kv.test\\r\\nConnection: close\\r\\n\\r\\n' | "
         "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
         std::to_string(port_) + " -servername kv.test");
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(answered.load(), 3);
  std::size_t n = 0;
  for (auto at = out.find("done"); at != std::string::npos; at = out.find("done", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << out;
}

// A WebSocket route for the tests below: text "close" closes with 4000
// "пока", "big N" answers N bytes in three parts, anything else is echoed
// in two parts of one message; the read limit is 1 KiB and each write may
// take writeLimit.
struct EchoSocket {
  base::Duration writeLimit = 10s;
  std::mutex mu;
  std::string failure;  // what ended the session
  std::atomic<bool> ended{false};

  Handler route() {
    return [this](Request& r, Response& w) -> awaitable<void> {
      std::shared_ptr<base::WebSocket> ws;
      try {
        ws = co_await AcceptWebSocket(r, w);
      } catch (const std::exception& e) {
        end(e.what());
        co_return;
      }
      ws->SetReadLimit(1024);
      std::string why = "(closed)";
      try {
        for (;;) {
          base::WebSocket::Message m = co_await ws->Read(r.Ctx);
          if (m.data == "close") {
            co_await ws->Close(4000, "пока");
            break;
          }
          if (m.data.starts_with("big ")) {
            const std::string big(std::stoul(m.data.substr(4)), 'x');
            const std::string_view parts[] = {"<", big, ">"};
            co_await ws->Write(base::WebSocket::Kind::Binary, parts, writeLimit);
            continue;
          }
          const std::string_view parts[] = {std::string_view(m.data).substr(0, 1),
                                            std::string_view(m.data).substr(1)};
          co_await ws->Write(m.kind, parts, writeLimit);
        }
      } catch (const std::exception& e) {
        why = e.what();
      }
      end(why);
    };
  }
  void end(std::string why) {
    std::lock_guard lk(mu);
    failure = std::move(why);
    ended = true;
  }
  std::string Failure() {
    std::lock_guard lk(mu);
    return failure;
  }
};

// Messages both ways, the close with code and reason and a foreign page
// refused before the upgrade, over plain HTTP and over TLS.
TEST_F(SinglePort, WebSocketOverPlainAndTLS) {
  EchoSocket echo;
  setRoute(echo.route());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    if (tls) man_->Configure("self", "kv.test", "");
    echo.ended = false;
    const std::string scheme = tls ? "https" : "http";
    const std::string self = scheme + "://127.0.0.1:" + std::to_string(port_);
    {
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls, "Origin", self));
      ASSERT_EQ(c.Status(), 101) << c.Body();
      ASSERT_TRUE(c.Send("привет"));
      auto m = c.Next();
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->binary);
      EXPECT_EQ(m->data, "привет");
      const std::string bin("\x00\x01\x02", 3);
      ASSERT_TRUE(c.Send(bin, true));
      m = c.Next();
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->binary);
      EXPECT_EQ(m->data, bin);
      ASSERT_TRUE(c.Send("big 300000"));
      m = c.Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "<" + std::string(300000, 'x') + ">");
      ASSERT_TRUE(c.Send("close"));
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_EQ(c.CloseCode(), 4000);
      EXPECT_EQ(c.CloseReason(), "пока");
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_EQ(echo.Failure(), "(closed)");
    }
    {
      echo.ended = false;
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls, "Origin", "https://evil.test"));
      EXPECT_EQ(c.Status(), 403);
      EXPECT_EQ(c.Body(), ErrForeignOrigin.message() + "\n");
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_EQ(echo.Failure(), ErrForeignOrigin.message());
    }
    {
      // No Origin: players and scripts.
      echo.ended = false;
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls));
      ASSERT_EQ(c.Status(), 101) << c.Body();
      ASSERT_TRUE(c.Send("x"));
      EXPECT_TRUE(c.Next());
    }
    ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
  }
}

// What ends a session from the server's side: a message over the read
// limit, the request's context, a client that reads nothing (the write
// time limit), a client that hangs up, and a request that is no upgrade.
TEST_F(SinglePort, WebSocketEnds) {
  EchoSocket echo;
  echo.writeLimit = 1s;
  std::mutex mu;
  base::Context cut = base::Context::Background().WithCancel();
  Handler inner = echo.route();
  setRoute([&](Request& r, Response& w) -> awaitable<void> {
    base::Context c;
    {
      std::lock_guard lk(mu);
      c = cut;
    }
    base::Registration link = c.OnDone([ctx = r.Ctx] { ctx.Cancel(); });
    co_await inner(r, w);
  });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    if (tls) man_->Configure("self", "kv.test", "");
    echo.ended = false;
    {
      SCOPED_TRACE("over the read limit");
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls));
      ASSERT_EQ(c.Status(), 101);
      c.Send(std::string(1025, 'a'));
      EXPECT_TRUE(c.WaitClosed());
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_NE(echo.Failure(), "(closed)");
    }
    {
      SCOPED_TRACE("context ends");
      echo.ended = false;
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls));
      ASSERT_EQ(c.Status(), 101);
      ASSERT_TRUE(c.Send("x"));
      ASSERT_TRUE(c.Next());
      cut.Cancel();
      EXPECT_TRUE(c.WaitClosed());
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_EQ(echo.Failure(), "context canceled");
      std::lock_guard lk(mu);
      cut = base::Context::Background().WithCancel();
    }
    {
      SCOPED_TRACE("client reads nothing");
      echo.ended = false;
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls, "", "", 4096));
      ASSERT_EQ(c.Status(), 101);
      for (int i = 0; i < 4 && !echo.ended; ++i) c.Send("big 1000000");
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_EQ(echo.Failure(), ErrWriteTimeout.message());
    }
    {
      SCOPED_TRACE("client hangs up");
      echo.ended = false;
      testing::WSClient c(port_, "/ws", testing::WSClient::With(tls));
      ASSERT_EQ(c.Status(), 101);
      c.Drop();
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
    }
    {
      SCOPED_TRACE("no upgrade");
      echo.ended = false;
      const std::string out =
          sh("curl -sk -o /dev/null -w '%{http_code}' " + url(tls ? "https" : "http", "/ws"));
      EXPECT_EQ(out, "400");
      ASSERT_TRUE(Eventually([&] { return echo.ended.load(); }));
      EXPECT_NE(echo.Failure(), "(closed)");
    }
  }
}

TEST(Listener, CloseEndsAcceptAndUndecidedConnections) {
  TempDir dir;
  auto man = std::make_shared<tlsman::Manager>(dir / "tls");
  man->Configure("self", "", "");
  base::Runtime rt(2);
  tcp::acceptor acc(rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  auto l = tlsman::Listener::Listen(std::move(acc), man);
  ASSERT_TRUE(weListenOn(port));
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
  // The acceptor is closed on its strand, just after Close returns.
  EXPECT_TRUE(Eventually([&] { return !weListenOn(port); })) << "still listening";
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace korvanta::api
