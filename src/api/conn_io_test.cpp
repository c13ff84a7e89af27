#include "api/conn_io.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback pair whose sending side holds little, so a large write meets a
// full socket and goes out in parts.
struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};

  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acc.local_endpoint());
    server = acc.accept();
    server.set_option(asio::socket_base::send_buffer_size(4096));
  }

  // Runs the loop until task has set done, at most for limit.
  template <class F>
  void run(F task, bool& done, std::chrono::seconds limit = 20s) {
    asio::co_spawn(io, std::move(task), asio::detached);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  }
};

// The deadline passes between two steps of a write (one step done, the
// next not yet waiting on the socket), as a write of many steps through a
// TLS stream sees it: no operation for the timer's cancel to reach. The
// step that starts after it must fail all the same, not wait for good on a
// client that reads nothing.
TEST(ConnWriter, DeadlineCutsTheStepThatStartsAfterIt) {
  Pair p;
  asio::io_context& io = p.io;
  tcp::socket& server = p.server;
  tcp::socket& client = p.client;

  ConnWriter::StreamWrite step = [&](asio::const_buffer b) -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer between(io);
    between.expires_after(300ms);
    co_await between.async_wait(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_write(server, b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  };
  auto w = std::make_shared<ConnWriter>(server, false, step);
  w->SetDeadline(base::MonoClock::now() + 50ms);
  const std::string body(8 << 20, 'x');
  bool done = false;
  std::string failure;
  p.run(
      [&]() -> asio::awaitable<void> {
        try {
          co_await w->WriteAll(body);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        done = true;
      },
      done, 5s);
  EXPECT_TRUE(done) << "the write outlived its deadline";
  EXPECT_EQ(failure, ErrWriteTimeout.message());
  w->Detach();
  boost::system::error_code ec;
  server.close(ec);
  client.close(ec);
  io.run_for(100ms);
}

// Every byte of every buffer arrives once and in order, whatever the number
// of buffers (more than one call takes), their sizes (empty ones among
// them) and however slowly the peer reads.
TEST(SendAll, EveryByteArrivesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 7 == 0 ? 0 : 1 + (i * 37) % 3000;
  const std::vector<Case> cases = {
      {"one large buffer", {3 << 20}},
      {"300 buffers, some empty", many},
      {"empty ones only", {0, 0, 0}},
      {"large between small", {5, 1 << 20, 0, 3, 700000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::string> data;
    std::string want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      data.emplace_back(c.sizes[i], '\0');
      for (std::size_t k = 0; k < c.sizes[i]; ++k) data.back()[k] = static_cast<char>('a' + (i + k) % 26);
      want += data.back();
    }
    std::vector<asio::const_buffer> bufs;
    for (const auto& d : data) bufs.push_back(asio::buffer(d));
    std::string got;
    std::thread reader([&] {
      // A late start: the writer finds the socket full before anything is read.
      std::this_thread::sleep_for(100ms);
      char b[1500];
      boost::system::error_code ec;
      while (got.size() < want.size()) {
        const std::size_t n = p.client.read_some(asio::buffer(b), ec);
        if (ec) break;
        got.append(b, n);
      }
    });
    bool done = false;
    boost::system::error_code result = asio::error::would_block;
    p.run(
        [&]() -> asio::awaitable<void> {
          result = co_await SendAll(p.server, bufs);
          done = true;
        },
        done);
    reader.join();
    EXPECT_TRUE(done) << "the write never ended";
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes arrived out of order";
  }
}

// A peer that goes away ends a write waiting for room with an error.
TEST(SendAll, APeerThatGoesAwayEndsTheWrite) {
  Pair p;
  const std::string body(8 << 20, 'x');
  const std::array<asio::const_buffer, 1> bufs = {asio::buffer(body)};
  asio::steady_timer later(p.io);
  later.expires_after(200ms);
  later.async_wait([&](const boost::system::error_code&) {
    p.client.set_option(asio::socket_base::linger(true, 0));
    p.client.close();
  });
  bool done = false;
  boost::system::error_code result;
  p.run(
      [&]() -> asio::awaitable<void> {
        result = co_await SendAll(p.server, bufs);
        done = true;
      },
      done);
  EXPECT_TRUE(done) << "the write outlived its peer";
  EXPECT_TRUE(result) << "a write to a closed peer answered success";
}

// A deadline that passes while the buffers wait for room cuts the write off
// as a time-out.
TEST(ConnWriter, DeadlineCutsBuffersWaitingForRoom) {
  Pair p;
  auto w = std::make_shared<ConnWriter>(p.server, true);
  const std::string body(8 << 20, 'x');
  const std::array<asio::const_buffer, 3> bufs = {asio::buffer("head", 4), asio::buffer(body),
                                                  asio::buffer("\r\n", 2)};
  bool done = false;
  boost::system::error_code result;
  p.run(
      [&]() -> asio::awaitable<void> {
        // Set here, not before the loop runs: on a loaded machine the
        // deadline could pass before the write begins, and no write waits.
        w->SetDeadline(base::MonoClock::now() + 100ms);
        EXPECT_TRUE(w->Begin());
        result = w->End(co_await w->SendBuffers(bufs));
        done = true;
      },
      done, 5s);
  EXPECT_TRUE(done) << "the write outlived its deadline";
  EXPECT_EQ(result, asio::error::timed_out) << result.message();
  w->Detach();
  boost::system::error_code ec;
  p.server.close(ec);
  p.client.close(ec);
  p.io.run_for(100ms);
}

}  // namespace
}  // namespace korvanta::api
