#include "support/wsclient.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace korvanta::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

struct WSClient::Streams {
  Streams() : ssl(boost::asio::ssl::context::tls_client) {}
  boost::asio::io_context io;
  boost::asio::ssl::context ssl;
  std::optional<beast::websocket::stream<beast::tcp_stream>> plain;
  std::optional<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
};

WSClient::WSClient(int port, const std::string& target, const Options& o)
    : s_(std::make_unique<Streams>()) {
  s_->ssl.set_verify_mode(boost::asio::ssl::verify_none);
  if (o.tls) {
    s_->tls.emplace(s_->io, s_->ssl);
  } else {
    s_->plain.emplace(s_->io);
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
  if (s_->tls) {
    s_->tls->next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                          [&](boost::system::error_code e) {
                                            ec = e;
                                            done = true;
                                          });
    run(done);
    if (ec) return;
    done = false;
    s_->tls->set_option(beast::websocket::stream_base::decorator(decorate));
    s_->tls->async_handshake(res, host, target, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
  } else {
    s_->plain->set_option(beast::websocket::stream_base::decorator(decorate));
    s_->plain->async_handshake(res, host, target, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
  }
  run(done);
  status_ = res.result_int();
  body_ = res.body();
  if (ec && status_ == 101) status_ = 0;
}

WSClient::~WSClient() = default;

WSClient::Options WSClient::With(bool tls, std::string header, std::string value, int rcvbuf) {
  Options o;
  o.tls = tls;
  if (!header.empty()) o.headers.emplace_back(std::move(header), std::move(value));
  o.rcvbuf = rcvbuf;
  return o;
}

namespace {

// The outcome of one operation that run() waits for.
struct Outcome {
  bool done = false;
  boost::system::error_code ec;
  auto Handler() {
    return [this](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    };
  }
};

}  // namespace

bool WSClient::Send(const std::string& data, bool binary) {
  Outcome out;
  auto h = out.Handler();
  if (s_->tls) {
    s_->tls->binary(binary);
    s_->tls->async_write(boost::asio::buffer(data), h);
  } else {
    s_->plain->binary(binary);
    s_->plain->async_write(boost::asio::buffer(data), h);
  }
  run(out.done);
  return !out.ec;
}

std::optional<WSClient::Message> WSClient::Next(std::chrono::milliseconds bound) {
  if (closed_) return std::nullopt;
  beast::flat_buffer buf;
  Outcome out;
  auto h = out.Handler();
  if (s_->tls) {
    s_->tls->async_read(buf, h);
  } else {
    s_->plain->async_read(buf, h);
  }
  if (!run(out.done, bound)) return std::nullopt;
  if (out.ec) {
    closed_ = true;
    closedBy_ = out.ec;
    return std::nullopt;
  }
  Message m;
  m.binary = s_->tls ? s_->tls->got_binary() : s_->plain->got_binary();
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

bool WSClient::WaitClosed(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!closed_ && std::chrono::steady_clock::now() < until) {
    Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  }
  return closed_;
}

int WSClient::CloseCode() const {
  auto r = s_->tls ? s_->tls->reason() : s_->plain->reason();
  return closedBy_ == beast::websocket::error::closed ? static_cast<int>(r.code) : 0;
}

std::string WSClient::CloseReason() const {
  auto r = s_->tls ? s_->tls->reason() : s_->plain->reason();
  return std::string(r.reason.c_str());
}

void WSClient::Drop() {
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

tcp::socket& WSClient::socket() {
  if (s_->tls) return beast::get_lowest_layer(*s_->tls).socket();
  return beast::get_lowest_layer(*s_->plain).socket();
}

bool WSClient::run(bool& done, std::chrono::milliseconds bound) {
  s_->io.restart();
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) {
    s_->io.run_one_for(until - std::chrono::steady_clock::now());
  }
  if (done) return true;
  boost::system::error_code ec;
  socket().cancel(ec);
  s_->io.restart();
  while (!done) s_->io.run_one_for(std::chrono::seconds(1));
  closed_ = true;
  return false;
}

}  // namespace korvanta::testing
