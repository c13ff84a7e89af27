// The WebSocket of an upgraded HTTP connection over Beast, generic over the
// connection's stream (beast::tcp_stream, or an ssl_stream over one). Only
// the HTTP server's own file includes it: it pulls in Beast's WebSocket.
//
// Everything runs on the connection's strand (the socket's executor);
// CloseNow posts there. Every operation keeps the object alive while it
// runs, and the object keeps the connection (owner) alive.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/conn_io.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/websocket.h"

namespace korvanta::api {

// How long the closing handshake may take before the connection is dropped.
inline constexpr base::Duration kWebSocketCloseWait = std::chrono::seconds(5);
// The upgrade reply must be out within this.
inline constexpr base::Duration kWebSocketAcceptWait = std::chrono::seconds(10);

template <class Stream>
class WebSocketConn : public base::WebSocket,
                      public std::enable_shared_from_this<WebSocketConn<Stream>> {
 public:
  // reset, when given, tells (from any thread) that the connection is to
  // end with a reset rather than a close.
  WebSocketConn(std::shared_ptr<void> owner, Stream& stream, boost::asio::ip::tcp::socket& sock,
                const std::atomic<bool>* reset = nullptr)
      : owner_(std::move(owner)),
        ws_(stream),
        sock_(sock),
        reset_(reset),
        writeTimer_(sock.get_executor()),
        closeTimer_(sock.get_executor()) {}

  // Answers the upgrade; throws base::Error when the handshake fails (Beast
  // has answered the client then) and drops the connection.
  boost::asio::awaitable<void> Accept(
      const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace websocket = boost::beast::websocket;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kWebSocketAcceptWait;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws_.set_option(pmd);
    // Messages go out as soon as they are written.
    boost::system::error_code nec;
    sock_.set_option(boost::asio::ip::tcp::no_delay(true), nec);
    auto self = this->shared_from_this();
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) {
      drop();
      throw base::Error("websocket: " + ec.message());
    }
  }

  void SetReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  boost::asio::awaitable<Message> Read(base::Context ctx) override {
    auto self = this->shared_from_this();
    if (closed_) throw base::Error("websocket: соединение закрыто");
    base::Registration reg = ctx.OnDone([self] { self->CloseNow(); });
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    (void)n;
    reg.Reset();
    if (ec) {
      if (ec != boost::beast::websocket::error::closed) drop();
      if (ctx.Done()) std::rethrow_exception(ctx.Err());
      throw base::Error("websocket: " + ec.message());
    }
    Message m;
    m.kind = ws_.got_binary() ? Kind::Binary : Kind::Text;
    m.data = boost::beast::buffers_to_string(buf.data());
    co_return m;
  }

  boost::asio::awaitable<void> Write(Kind kind, std::span<const std::string_view> parts,
                                     base::Duration timeout) override {
    auto self = this->shared_from_this();
    if (closed_) throw base::Error("websocket: соединение закрыто");
    std::vector<boost::asio::const_buffer> bufs;
    bufs.reserve(parts.size());
    for (std::string_view p : parts) bufs.emplace_back(p.data(), p.size());
    ws_.binary(kind == Kind::Binary);
    writeEnd_ = base::detail::DeadlineAfter(timeout);
    writing_ = true;
    if (!watching_) watch(writeEnd_);
    auto [ec, n] = co_await ws_.async_write(bufs, kTuple);
    (void)n;
    writing_ = false;
    if (timedOut_) throw base::Error(ErrWriteTimeout);
    if (ec) {
      drop();
      throw base::Error("websocket: " + ec.message());
    }
  }

  void Hold(bool on) override {
    if (closed_) return;
    const int v = on ? 1 : 0;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

    boost::asio::awaitable<void> Close(int code, std::string_view reason) override {
    auto self = this->shared_from_this();
    if (closing_ || closed_) co_return;
    closing_ = true;
    closeTimer_.expires_after(kWebSocketCloseWait);
    closeTimer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->drop();
    });
    boost::beast::websocket::close_reason cr(static_cast<std::uint16_t>(code));
    const std::string_view cut = reason.substr(0, 123);
    cr.reason.assign(cut.data(), cut.size());
    auto [ec] = co_await ws_.async_close(cr, kTuple);
    (void)ec;
    closeTimer_.cancel();
    drop();
  }

  void CloseNow() override {
    auto self = this->shared_from_this();
    boost::asio::post(sock_.get_executor(), [self] { self->drop(); });
  }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  // One timer bounds every write, so a stream of small writes arms none of
  // its own: armed when a write starts and it is idle, it drops the
  // connection when the write under way is past its end, re-arms for that
  // end when the write is younger, and goes idle between writes.
  void watch(base::MonoClock::time_point at) {
    watching_ = true;
    writeTimer_.expires_at(at);
    writeTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      self->watching_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      if (base::MonoClock::now() >= self->writeEnd_) {
        self->timedOut_ = true;
        self->drop();
        return;
      }
      self->watch(self->writeEnd_);
    });
  }

  // On the strand.
  void drop() {
    if (closed_) return;
    closed_ = true;
    writeTimer_.cancel();
    CloseSocket(sock_, reset_ != nullptr && reset_->load());
  }

  std::shared_ptr<void> owner_;
  boost::beast::websocket::stream<Stream&> ws_;
  boost::asio::ip::tcp::socket& sock_;
  const std::atomic<bool>* reset_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::steady_timer closeTimer_;
  base::MonoClock::time_point writeEnd_{};  // of the write under way
  bool writing_ = false;
  bool watching_ = false;  // writeTimer_ is armed
  bool timedOut_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace korvanta::api
