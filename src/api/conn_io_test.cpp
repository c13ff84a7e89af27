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
#include <string>

namespace korvanta::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The deadline passes between two steps of a write (one step done, the
// next not yet waiting on the socket), as a write of many steps through a
// TLS stream sees it: no operation for the timer's cancel to reach. The
// step that starts after it must fail all the same, not wait for good on a
// client that reads nothing.
TEST(ConnWriter, DeadlineCutsTheStepThatStartsAfterIt) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  server.set_option(asio::socket_base::send_buffer_size(4096));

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
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await w->WriteAll(body);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        done = true;
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  EXPECT_TRUE(done) << "the write outlived its deadline";
  EXPECT_EQ(failure, ErrWriteTimeout.message());
  w->Detach();
  boost::system::error_code ec;
  server.close(ec);
  client.close(ec);
  io.run_for(100ms);
}

}  // namespace
}  // namespace korvanta::api
