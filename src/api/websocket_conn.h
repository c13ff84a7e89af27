// The WebSocket of an upgraded HTTP connection over Beast, generic over the
// connection's stream (beast::tcp_stream, or an ssl_stream over one). Only
// the HTTP server's own file includes it: it pulls in Beast's WebSocket.
//
// Everything runs on the connection's strand (the socket's executor);
// CloseNow posts there. Every operation keeps the object alive while it
// runs, and the object keeps the connection (owner) alive.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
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

// The layer between a WebSocket and its connection's stream. Everything
// passes through, except that while a batch of whole frames written past
// the WebSocket is under way, the WebSocket's own writes (a pong, a close)
// wait for it, and a batch waits for a frame the WebSocket has begun: so
// frames never interleave on the wire. On the connection's strand only.
template <class Stream>
class FrameGate {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  explicit FrameGate(Stream& s) : s_(&s), idle_(s.get_executor()) {}
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  executor_type get_executor() noexcept { return s_->get_executor(); }
  Stream& next_layer() noexcept { return *s_; }
  const Stream& next_layer() const noexcept { return *s_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& b, Handler&& h) {
    return s_->async_read_some(b, std::forward<Handler>(h));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& b, Handler&& h) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          using H = std::decay_t<decltype(handler)>;
          if (batching_) {
            held_.push_back(std::make_unique<Held<H, ConstBuffers>>(std::move(handler), bufs));
            return;
          }
          pass(bufs, std::move(handler));
        },
        h, b);
  }

  // Writes bufs, whole frames only, past the WebSocket.
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> WriteFrames(const Buffers& bufs) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (inflight_ > 0) {
      idle_.expires_at(boost::asio::steady_timer::time_point::max());
      auto [wec] = co_await idle_.async_wait(tuple);
      (void)wec;
    }
    batching_ = true;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
      // A batch of a few messages is more buffers than one of asio's
      // writes takes.
      ec = co_await SendAll(s_->socket(), bufs);
    } else {
      auto [wec, n] = co_await boost::asio::async_write(*s_, bufs, tuple);
      (void)n;
      ec = wec;
    }
    batching_ = false;
    std::vector<std::unique_ptr<HeldBase>> held;
    held.swap(held_);
    for (auto& w : held) w->run(*this);
    co_return ec;
  }

 private:
  struct HeldBase {
    virtual ~HeldBase() = default;
    virtual void run(FrameGate& g) = 0;
  };
  template <class H, class B>
  struct Held : HeldBase {
    Held(H handler, const B& b) : h(std::move(handler)), bufs(b) {}
    void run(FrameGate& g) override { g.pass(bufs, std::move(h)); }
    H h;
    B bufs;
  };

  template <class B, class H>
  void pass(const B& bufs, H handler) {
    ++inflight_;
    auto ex = boost::asio::get_associated_executor(handler, s_->get_executor());
    s_->async_write_some(
        bufs, boost::asio::bind_executor(
                  ex, [this, h = std::move(handler)](boost::system::error_code ec,
                                                     std::size_t n) mutable {
                    if (--inflight_ == 0) idle_.cancel();
                    std::move(h)(ec, n);
                  }));
  }

  Stream* s_;
  boost::asio::steady_timer idle_;
  bool batching_ = false;
  int inflight_ = 0;  // writes of the WebSocket's own under way
  std::vector<std::unique_ptr<HeldBase>> held_;
};

// The WebSocket's closing handshake ends the stream below the gate.
template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, FrameGate<Stream>& g, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, g.next_layer(), std::forward<Handler>(h));
}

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
    // Messages go out as soon as they are written: the server's connections
    // have TCP_NODELAY from their accept.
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

  boost::asio::awaitable<void> WriteBatch(std::span<const Outgoing> messages,
                                          base::Duration timeout) override {
    auto self = this->shared_from_this();
    if (closed_ || closing_) throw base::Error("websocket: соединение закрыто");
    // Server frames are not masked: a head of 2, 4 or 10 bytes each.
    heads_.resize(messages.size());
    bufs_.clear();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::uint64_t len = 0;
      for (std::string_view p : messages[i].parts) len += p.size();
      std::array<std::uint8_t, 10>& h = heads_[i];
      h[0] = static_cast<std::uint8_t>(0x80 | (messages[i].kind == Kind::Text ? 1 : 2));
      std::size_t n = 2;
      if (len < 126) {
        h[1] = static_cast<std::uint8_t>(len);
      } else if (len <= 0xffff) {
        h[1] = 126;
        h[2] = static_cast<std::uint8_t>(len >> 8);
        h[3] = static_cast<std::uint8_t>(len);
        n = 4;
      } else {
        h[1] = 127;
        for (int k = 0; k < 8; ++k) h[2 + k] = static_cast<std::uint8_t>(len >> (56 - 8 * k));
        n = 10;
      }
      bufs_.emplace_back(h.data(), n);
      for (std::string_view p : messages[i].parts) {
        if (!p.empty()) bufs_.emplace_back(p.data(), p.size());
      }
    }
    writeEnd_ = base::detail::DeadlineAfter(timeout);
    writing_ = true;
    if (!watching_) watch(writeEnd_);
    const boost::system::error_code ec = co_await ws_.next_layer().WriteFrames(bufs_);
    writing_ = false;
    if (timedOut_) throw base::Error(ErrWriteTimeout);
    if (ec) {
      drop();
      throw base::Error("websocket: " + ec.message());
    }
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
  boost::beast::websocket::stream<FrameGate<Stream>> ws_;
  boost::asio::ip::tcp::socket& sock_;
  const std::atomic<bool>* reset_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::steady_timer closeTimer_;
  std::vector<std::array<std::uint8_t, 10>> heads_;  // of a batch's frames
  std::vector<boost::asio::const_buffer> bufs_;
  base::MonoClock::time_point writeEnd_{};  // of the write under way
  bool writing_ = false;
  bool watching_ = false;  // writeTimer_ is armed
  bool timedOut_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace korvanta::api
