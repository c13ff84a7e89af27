// A WebSocket test client over Beast, plain or TLS (no certificate check),
// for loopback servers. Every wait is bounded; nothing here blocks for
// good. Include it only in tests: it pulls in Beast's WebSocket and SSL.
#pragma once

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::testing {

class WSClient {
 public:
  struct Options {
    bool tls = false;
    std::string host;  // the Host header; default "127.0.0.1:port"
    std::vector<std::pair<std::string, std::string>> headers;  // Origin, Cookie, ...
    int rcvbuf = 0;  // SO_RCVBUF before connecting when above 0
  };
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Connects and asks for the upgrade of target. Status() tells the answer:
  // 101 when open, else the refusal with Body(); 0 when the connection failed.
  WSClient(int port, const std::string& target, const Options& o)
      : ssl_(boost::asio::ssl::context::tls_client) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using boost::asio::ip::tcp;
    ssl_.set_verify_mode(boost::asio::ssl::verify_none);
    if (o.tls) {
      tls_.emplace(io_, ssl_);
    } else {
      plain_.emplace(io_);
    }
    tcp::socket& s = socket();
    s.open(tcp::v4());
    if (o.rcvbuf > 0) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(port)),
              ec);
    if (ec) return;
    const std::string host = o.host.empty() ? "127.0.0.1:" + std::to_string(port) : o.host;
    auto decorate = [o](beast::websocket::request_type& req) {
      for (const auto& [k, v] : o.headers) req.set(k, v);
    };
    http::response<http::string_body> res;
    bool done = false;
    if (tls_) {
      tls_->next_layer().async_handshake(
          boost::asio::ssl::stream_base::client,
          [&](boost::system::error_code e) { ec = e; done = true; });
      run(done);
      if (ec) return;
      done = false;
      tls_->set_option(beast::websocket::stream_base::decorator(decorate));
      tls_->async_handshake(res, host, target, [&](boost::system::error_code e) {
        ec = e;
        done = true;
      });
    } else {
      plain_->set_option(beast::websocket::stream_base::decorator(decorate));
      plain_->async_handshake(res, host, target, [&](boost::system::error_code e) {
        ec = e;
        done = true;
      });
    }
    run(done);
    status_ = res.result_int();
    body_ = res.body();
    if (ec && status_ == 101) status_ = 0;
  }

  // Options of a client: plain or TLS, one header or none, a receive
  // buffer size.
  static Options With(bool tls, std::string header = "", std::string value = "", int rcvbuf = 0) {
    Options o;
    o.tls = tls;
    if (!header.empty()) o.headers.emplace_back(std::move(header), std::move(value));
    o.rcvbuf = rcvbuf;
    return o;
  }

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

  // False when the send failed.
  bool Send(const std::string& data, bool binary = false) {
    bool done = false;
    boost::system::error_code ec;
    auto h = [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    };
    if (tls_) {
      tls_->binary(binary);
      tls_->async_write(boost::asio::buffer(data), h);
    } else {
      plain_->binary(binary);
      plain_->async_write(boost::asio::buffer(data), h);
    }
    run(done);
    return !ec;
  }

  // The next message within the bound; nothing when the connection closed
  // (Closed() tells) or the bound passed.
  std::optional<Message> Next(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (closed_) return std::nullopt;
    boost::beast::flat_buffer buf;
    bool done = false;
    boost::system::error_code ec;
    auto h = [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    };
    if (tls_) {
      tls_->async_read(buf, h);
    } else {
      plain_->async_read(buf, h);
    }
    if (!run(done, bound)) return std::nullopt;
    if (ec) {
      closed_ = true;
      closedBy_ = ec;
      return std::nullopt;
    }
    Message m;
    m.binary = tls_ ? tls_->got_binary() : plain_->got_binary();
    m.data = boost::beast::buffers_to_string(buf.data());
    return m;
  }

  // Reads until the connection closes; true when it did within the bound.
  bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return closed_;
  }

  bool Closed() const { return closed_; }
  // The close frame's code and reason; code 0 when the connection ended
  // without one.
  int CloseCode() const {
    auto r = tls_ ? tls_->reason() : plain_->reason();
    return closedBy_ == boost::beast::websocket::error::closed ? static_cast<int>(r.code) : 0;
  }
  std::string CloseReason() const {
    auto r = tls_ ? tls_->reason() : plain_->reason();
    return std::string(r.reason.c_str());
  }

  // Ends the connection at once, without a closing handshake.
  void Drop() {
    boost::system::error_code ec;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  boost::asio::ip::tcp::socket& socket() {
    if (tls_) return boost::beast::get_lowest_layer(*tls_).socket();
    return boost::beast::get_lowest_layer(*plain_).socket();
  }

 private:
  // Runs the loop until done or the bound; on the bound the pending
  // operation is cancelled (and the connection given up). True when done.
  bool run(bool& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    if (done) return true;
    boost::system::error_code ec;
    socket().cancel(ec);
    io_.restart();
    while (!done) io_.run_one_for(std::chrono::seconds(1));
    closed_ = true;
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> plain_;
  std::optional<boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>
      tls_;
  int status_ = 0;
  std::string body_;
  bool closed_ = false;
  boost::system::error_code closedBy_;
};

}  // namespace korvanta::testing
