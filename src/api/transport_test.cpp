// The HTTP server's long replies over loopback: file bodies by sendfile and
// by positioned reads, a write deadline moved while a write is blocked,
// and the request's context ending when the client hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "api/archive.h"
#include "api/conn_io.h"
#include "api/http_server.h"
#include "base/asio.h"
#include "base/files.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 serving one handler.
class Loopback {
 public:
  explicit Loopback(Handler h, ServerLimits limits = {}) : http_(std::move(h), limits), rt_(2) {
    acc_ = std::make_unique<tcp::acceptor>(rt_.io(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    base::Spawn(rt_, serve());
  }
  ~Loopback() {
    ctx_.Cancel();
    while (!stopped_ || http_.Connections() > 0) std::this_thread::sleep_for(1ms);
    rt_.Stop();
    rt_.Join();
  }
  int Port() const { return port_; }

  // A connected client socket with the request written.
  tcp::socket Send(asio::io_context& io, const std::string& request) const {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    asio::write(s, asio::buffer(request));
    return s;
  }
  // The whole exchange up to the server's close.
  std::string Exchange(const std::string& request) const {
    asio::io_context io;
    tcp::socket s = Send(io, request);
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply;
  }

 private:
  awaitable<void> serve() {
    co_await http_.Serve(ctx_, *acc_);
    stopped_ = true;
  }
  HttpServer http_;
  base::Runtime rt_;
  std::unique_ptr<tcp::acceptor> acc_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST(FileBody, PartsArriveExactlyBySendfileAndByReads) {
  testing::TempDir dir;
  const std::string data = randomBytes(3 << 20);
  base::WriteFileAtomic(dir / "f", data);
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    std::vector<BodyPart> parts;
  } cases[] = {
      {{{"", 0, static_cast<std::int64_t>(data.size())}}},
      {{{"", 1, 1}}},
      {{{"<", 0, 0}, {"", 1000, 2 << 20}, {">", 0, 0}, {"", 5, 10}, {"!", 0, 0}}},
  };
  for (bool sendfile : {true, false}) {
    for (const Case& c : cases) {
      std::string want;
      for (const BodyPart& p : c.parts) {
        want += p.Text.empty() ? data.substr(static_cast<std::size_t>(p.Offset),
                                             static_cast<std::size_t>(p.Length))
                               : p.Text;
      }
      ServerLimits limits;
      limits.Sendfile = sendfile;
      const std::vector<BodyPart> parts = c.parts;
      Loopback srv(
          [&](Request&, Response& w) -> awaitable<void> {
            w.Header().Set("Content-Type", "application/octet-stream");
            co_await w.SendFile(fd.Get(), parts);
          },
          limits);
      const std::string reply =
          srv.Exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      SCOPED_TRACE(sendfile ? "sendfile" : "reads");
      EXPECT_NE(reply.find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
                std::string::npos);
      EXPECT_TRUE(bodyOf(reply) == want) << bodyOf(reply).size() << " bytes, want " << want.size();
      // HEAD: the same header, no body.
      const std::string head =
          srv.Exchange("HEAD /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
                std::string::npos);
      EXPECT_EQ(bodyOf(head), "");
    }
  }
}

TEST(FileBody, FileShorterThanItsPartsClosesTheConnection) {
  testing::TempDir dir;
  base::WriteFileAtomic(dir / "f", "0123456789");
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::mutex mu;
  std::string failure;
  Loopback srv([&](Request&, Response& w) -> awaitable<void> {
    std::vector<BodyPart> parts{{"", 5, 100}};
    try {
      co_await w.SendFile(fd.Get(), std::move(parts));
    } catch (const std::exception& e) {
      std::lock_guard lk(mu);
      failure = e.what();
    }
  });
  // Kept alive on purpose: only the close tells the client the body is short.
  const std::string reply = srv.Exchange("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(reply), "56789");
  std::lock_guard lk(mu);
  EXPECT_EQ(failure, "unexpected EOF");
}

// A client that asks for a large body and reads nothing: the server's write
// blocks until the context bound by archiveWriteDeadline ends, then fails at
// once, by sendfile and by reads alike.
TEST(WriteDeadline, ContextEndUnblocksAPendingWrite) {
  testing::TempDir dir;
  {
    base::UniqueFd f(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.Get(), 256 << 20), 0);
  }
  base::UniqueFd fd(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  for (bool sendfile : {true, false}) {
    SCOPED_TRACE(sendfile ? "sendfile" : "reads");
    std::mutex mu;
    std::string failure;
    std::atomic<bool> started{false}, finished{false};
    base::Context cut = base::Context::Background().WithCancel();
    ServerLimits limits;
    limits.Sendfile = sendfile;
    Loopback srv(
        [&](Request& r, Response& w) -> awaitable<void> {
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
        },
        limits);
    asio::io_context io;
    tcp::socket client = srv.Send(io, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    int small = 4096;
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(testing::Eventually([&] { return started.load(); }));
    // Long enough for the socket buffers to fill and the write to block.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(finished);
    cut.Cancel();
    ASSERT_TRUE(testing::Eventually([&] { return finished.load(); }));
    std::lock_guard lk(mu);
    EXPECT_EQ(failure, ErrWriteTimeout.message());
  }
}

// A stream's writes share one deadline timer, armed by an earlier write:
// a deadline moved while no write is under way still holds for the next
// one, later (a stalled write lives on and completes) or earlier (it is
// cut).
TEST(WriteDeadline, AStreamWriteKeepsTheDeadlineInForce) {
  struct Case {
    const char* name;
    base::Duration first, then;
    bool clientReads;
  };
  for (const Case& c : {Case{"moved later", 30ms, 60s, true},
                        Case{"moved earlier", 60s, 200ms, false}}) {
    SCOPED_TRACE(c.name);
    constexpr int kChunks = 32;
    const std::string chunk(1 << 20, 'x');
    std::mutex mu;
    std::string failure;
    std::atomic<bool> started{false}, finished{false};
    Loopback srv([&](Request&, Response& w) -> awaitable<void> {
      try {
        w.SetWriteDeadline(base::MonoClock::now() + c.first);
        w.Write("<");
        co_await w.Flush();
        w.SetWriteDeadline(base::MonoClock::now() + c.then);
        started = true;
        for (int i = 0; i < kChunks; ++i) {
          w.Write(chunk);
          co_await w.Flush();
        }
      } catch (const std::exception& e) {
        std::lock_guard lk(mu);
        failure = e.what();
      }
      finished = true;
    });
    asio::io_context io;
    tcp::socket client =
        srv.Send(io, "GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (!c.clientReads) {
      int small = 4096;
      ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_TRUE(testing::Eventually([&] { return started.load(); }));
    // The writes block on the full socket past the first deadline.
    std::this_thread::sleep_for(300ms);
    if (c.clientReads) {
      std::size_t xs = 0;
      std::vector<char> buf(1 << 16);
      boost::system::error_code ec;
      while (!ec) {
        const std::size_t n = client.read_some(asio::buffer(buf), ec);
        xs += static_cast<std::size_t>(std::count(buf.begin(), buf.begin() + n, 'x'));
      }
      EXPECT_EQ(xs, kChunks * chunk.size());
    }
    ASSERT_TRUE(testing::Eventually([&] { return finished.load(); }));
    std::lock_guard lk(mu);
    EXPECT_EQ(failure, c.clientReads ? "" : ErrWriteTimeout.message());
  }
}

TEST(ClientWatch, HangingUpEndsTheContextAndPipelinedRequestsDoNot) {
  std::atomic<int> ended{0}, served{0};
  std::atomic<bool> waiting{false};
  Loopback srv([&](Request& r, Response& w) -> awaitable<void> {
    r.WatchClient();
    waiting = true;
    try {
      co_await base::Sleep(r.Ctx, r.Path == "/short" ? 300ms : 30s);
    } catch (const std::exception&) {
      ++ended;
    }
    ++served;
    w.Write("done");
  });
  {
    asio::io_context io;
    tcp::socket s = srv.Send(io, "GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testing::Eventually([&] { return waiting.load(); }));
    s.close();
    ASSERT_TRUE(testing::Eventually([&] { return ended.load() == 1; }));
  }
  // A second request sent while the first one runs is the client's next
  // request, not a hang-up: both are answered in full.
  const std::string req = "GET /short HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string reply =
      srv.Exchange(req + "GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(served.load(), 3);
  std::size_t n = 0;
  for (auto at = reply.find("done"); at != std::string::npos; at = reply.find("done", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << reply;
}

}  // namespace
}  // namespace korvanta::api
