#include "api/http_server.h"

#include <array>
#include <cstdio>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <type_traits>

#include "api/conn_io.h"
#include "api/websocket_conn.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"

namespace korvanta::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What is read of a body no handler asked for before the connection is
// given up instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// The end of a chunk of a chunked body.
constexpr std::string_view kCRLF = "\r\n";

std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Beast keeps a field's name and value lengths in 16 bits and throws for a
// longer one from inside its read operation, where the exception leaves
// through the event loop instead of the connection's coroutine. Such a
// field is refused as the header limit is, before Beast stores it; this
// covers the trailer of a chunked body too.
class RequestParser final : public http::request_parser<http::string_body> {
  static constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

}  // namespace

// What Close needs of a connection, whatever its stream.
struct HttpServer::Conn : ResponseSink, BodySource {
  virtual void cancelIdle() = 0;
  virtual asio::any_io_executor executor() = 0;
  bool idle = true;  // waiting for a request: Close may drop it
};

namespace {

// One connection over Stream: beast::tcp_stream, or an ssl_stream over one.
template <class Stream>
struct StreamConn : HttpServer::Conn {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  // sendfile: file bodies may go by sendfile (never under TLS, whose bytes
  // must pass through the stream).
  template <class... A>
  explicit StreamConn(bool sendfile, A&&... a)
      : stream(std::forward<A>(a)...), watchDone(lowest().get_executor()) {
    if constexpr (kTLS) {
      ConnWriter::StreamWrite through = [this](asio::const_buffer b)
          -> awaitable<boost::system::error_code> {
        auto [ec, n] = co_await asio::async_write(stream, b, kTuple);
        (void)n;
        co_return ec;
      };
      writer = std::make_shared<ConnWriter>(socket(), false, std::move(through));
    } else {
      writer = std::make_shared<ConnWriter>(socket(), sendfile);
    }
  }
  ~StreamConn() override {
    watch.Stop();
    writer->Detach();
  }

  Stream stream;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  base::MonoClock::time_point requestDeadline{};
  // Replies are written under the writer's deadline: on the bare socket of
  // a plain connection, through the TLS stream of a TLS one.
  std::shared_ptr<ConnWriter> writer;
  // The client-close watch: on the descriptor of a plain connection; a TLS
  // one reads through the stream (see startWatch).
  PeerWatch watch;
  asio::steady_timer watchDone;  // cancelled when a TLS watch ends
  bool watching = false;         // a TLS watch runs
  bool watchStopped = false;     // stopWatch ended it
  bool aborted = false;
  bool broken = false;  // a write failed
  bool expectContinue = false;
  bool chunked = false;
  bool keepAlive = true;
  bool upgraded = false;  // the connection belongs to a WebSocket now
  // Set by Reset from any thread: every close from then on drops what the
  // kernel still holds (a WebSocket's too).
  std::atomic<bool> resetting{false};
  std::weak_ptr<StreamConn> self;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  tcp::socket& socket() { return lowest().socket(); }
  void cancelIdle() override {
    if (idle) lowest().cancel();
  }
  asio::any_io_executor executor() override { return lowest().get_executor(); }

  // Where reply bytes go: the bare socket, or the TLS stream.
  auto& out() {
    if constexpr (kTLS) {
      return stream;
    } else {
      return socket();
    }
  }

  // Ends ctx when the client closes the connection while the reply runs
  // (the request's body has been read). Under TLS the close alert and the
  // next request look alike on the wire, so the watch reads through the
  // stream: bytes that arrive are kept as the next request's, an end of
  // the stream or an error ends ctx.
  void startWatch(std::shared_ptr<StreamConn> self, base::Context ctx) {
    if constexpr (!kTLS) {
      watch.Start(socket(), std::move(ctx));
    } else {
      if (watching) return;
      watching = true;
      watchStopped = false;
      watchDone.expires_at(asio::steady_timer::time_point::max());
      asio::co_spawn(lowest().get_executor(), tlsWatch(std::move(self), std::move(ctx)),
                     asio::detached);
    }
  }

  static awaitable<void> tlsWatch(std::shared_ptr<StreamConn> c, base::Context ctx) {
    auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(4096), kTuple);
    if (!ec) {
      c->buf.commit(n);
    } else if (!c->watchStopped) {
      ctx.Cancel();
    }
    c->watching = false;
    c->watchDone.cancel();
  }

  // After the handler: the watch is over before the connection reads or
  // writes on.
  awaitable<void> stopWatch() {
    if constexpr (!kTLS) {
      watch.Stop();
      co_return;
    } else {
      if (!watching) co_return;
      watchStopped = true;
      boost::system::error_code ec;
      socket().cancel(ec);
      auto [wec] = co_await watchDone.async_wait(kTuple);
      (void)wec;
    }
  }

  // A bounded write of reply bytes; a failure marks the connection broken.
  template <class Write>
  awaitable<boost::system::error_code> timed(Write& write) {
    boost::system::error_code ec = asio::error::timed_out;
    if (writer->Begin()) {
      ec = co_await write();
      ec = writer->End(ec);
    }
    if (ec) broken = true;
    co_return ec;
  }

  [[noreturn]] void fail(const boost::system::error_code& ec) {
    if (writer->TimedOut()) throw base::Error(ErrWriteTimeout);
    throw base::Error(ec.message());
  }

  awaitable<std::string> ReadAll(std::uint64_t limit) override {
    // The parser weighs a declared length against its limit only while
    // reading the header, which had none: a limit set later is checked here.
    if (!parser->is_done()) {
      if (auto len = parser->content_length(); len && *len > limit) {
        keepAlive = false;
        throw base::Error(kBodyTooLarge);
      }
    }
    if (expectContinue) {
      expectContinue = false;
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_at(requestDeadline);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(cont), kTuple);
      (void)n;
      if (ec) throw base::Error(ec.message());
    }
    if (!parser->is_done()) {
      parser->body_limit(limit);
      lowest().expires_at(requestDeadline);
      auto [ec, n] = co_await http::async_read(stream, buf, *parser, kTuple);
      (void)n;
      lowest().expires_never();
      if (ec) {
        keepAlive = false;
        if (ec == http::error::body_limit) throw base::Error(kBodyTooLarge);
        if (ec == http::error::partial_message || ec == asio::error::eof) {
          throw base::Error("unexpected EOF");
        }
        throw base::Error(ec.message());
      }
    }
    co_return std::move(parser->get().body());
  }

  template <class Msg>
  void fillHeader(Msg& msg, const Response& r) {
    for (const auto& [k, v] : r.Header().All()) msg.insert(k, v);
    if (!r.Header().Has("Date")) msg.set(http::field::date, HTTPDate(base::Time::Now()));
  }

  awaitable<void> Flush(Response& r) override {
    if (aborted || broken) co_return;
    if (!r.HeaderSent()) {
      http::response<http::empty_body> msg{static_cast<http::status>(r.Status()), 11};
      fillHeader(msg, r);
      msg.keep_alive(keepAlive);
      if (!r.Head()) {
        msg.erase(http::field::content_length);
        msg.chunked(true);
        chunked = true;
      }
      http::response_serializer<http::empty_body> sr{msg};
      auto write = [&]() -> awaitable<boost::system::error_code> {
        auto [ec, n] = co_await http::async_write_header(out(), sr, kTuple);
        (void)n;
        co_return ec;
      };
      auto ec = co_await timed(write);
      r.MarkHeaderSent();
      if (ec) fail(ec);
    }
    if (chunked && !r.Pending().empty()) {
      auto write = [&]() -> awaitable<boost::system::error_code> {
        if constexpr (!kTLS) {
          // A chunk of a stream goes out without a turn of the event loop
          // when the socket takes it at once.
          // The chunk's size in hex, by hand: a formatted print per
          // picture of a live stream cost more than the rest of its head.
          std::array<char, 24> head{};
          std::size_t at = head.size();
          head[--at] = '\n';
          head[--at] = '\r';
          std::size_t left = r.Pending().size();
          do {
            head[--at] = "0123456789abcdef"[left & 0xf];
            left >>= 4;
          } while (left != 0);
          const std::array<asio::const_buffer, 3> bufs = {
              asio::buffer(head.data() + at, head.size() - at), asio::buffer(r.Pending()),
              asio::buffer(kCRLF)};
          co_return co_await writer->SendBuffers(bufs);
        } else {
          auto [ec, n] = co_await asio::async_write(
              out(), http::make_chunk(asio::buffer(r.Pending())), kTuple);
          (void)n;
          co_return ec;
        }
      };
      auto ec = co_await timed(write);
      r.Pending().clear();
      if (ec) fail(ec);
    }
    r.Pending().clear();
  }

  awaitable<void> SendFile(Response& r, int fd, const std::vector<BodyPart>& parts) override {
    if (aborted || broken || r.HeaderSent()) throw base::Error("http: соединение прервано");
    http::response<http::empty_body> msg{static_cast<http::status>(r.Status()), 11};
    fillHeader(msg, r);
    msg.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> sr{msg};
    auto write = [&]() -> awaitable<boost::system::error_code> {
      auto [ec, n] = co_await http::async_write_header(out(), sr, kTuple);
      (void)n;
      co_return ec;
    };
    auto ec = co_await timed(write);
    r.MarkHeaderSent();
    if (ec) fail(ec);
    if (r.Head()) co_return;
    try {
      for (const BodyPart& p : parts) {
        if (!p.Text.empty()) {
          co_await writer->WriteAll(p.Text);
        } else if (p.Length > 0) {
          co_await writer->SendFile(fd, p.Offset, p.Length);
        }
      }
    } catch (...) {
      // The declared length cannot be met any more.
      broken = true;
      throw;
    }
  }

  // The rest of the reply after the handler returned.
  awaitable<void> finish(Response& r) {
    if (aborted || broken) co_return;
    if (r.HeaderSent()) {
      if (chunked) {
        co_await Flush(r);
        auto write = [&]() -> awaitable<boost::system::error_code> {
          auto [ec, n] = co_await asio::async_write(out(), http::make_chunk_last(), kTuple);
          (void)n;
          co_return ec;
        };
        co_await timed(write);
      }
      co_return;
    }
    const int code = r.Status();
    const bool bodyless = code == 204 || code == 304 || (code >= 100 && code < 200);
    if (r.Head() || bodyless) {
      http::response<http::empty_body> msg{static_cast<http::status>(code), 11};
      fillHeader(msg, r);
      if (!bodyless && !r.Header().Has("Content-Length")) {
        msg.content_length(r.Written());
      }
      msg.keep_alive(keepAlive);
      http::response_serializer<http::empty_body> sr{msg};
      auto write = [&]() -> awaitable<boost::system::error_code> {
        auto [ec, n] = co_await http::async_write_header(out(), sr, kTuple);
        (void)n;
        co_return ec;
      };
      co_await timed(write);
      co_return;
    }
    http::response<http::string_body> msg{static_cast<http::status>(code), 11};
    fillHeader(msg, r);
    if (!r.Pending().empty() && !r.Header().Has("Content-Type")) {
      msg.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    msg.body() = std::move(r.Pending());
    if (!r.Header().Has("Content-Length")) msg.prepare_payload();
    msg.keep_alive(keepAlive);
    auto write = [&]() -> awaitable<boost::system::error_code> {
      auto [ec, n] = co_await http::async_write(out(), msg, kTuple);
      (void)n;
      co_return ec;
    };
    co_await timed(write);
  }

  void SetWriteDeadline(std::optional<base::MonoClock::time_point> at) override {
    writer->SetDeadline(at);
  }

  void Abort() override {
    aborted = true;
    CloseSocket(socket(), resetting.load());
  }

  void Reset() override {
    resetting.store(true);
    auto me = self.lock();
    if (!me) return;
    asio::dispatch(lowest().get_executor(), [me] {
      me->aborted = true;
      // The client watch's duplicate descriptor would keep the socket open.
      me->watch.Stop();
      CloseSocket(me->socket(), true);
    });
  }

  awaitable<std::shared_ptr<base::WebSocket>> Upgrade(Response& r) override {
    if (aborted || broken || upgraded || r.HeaderSent()) {
      throw base::Error("http: соединение не может стать WebSocket");
    }
    // The watch must not read (TLS) or end the context while the socket is
    // the WebSocket's; the WebSocket sees the client's close itself.
    co_await stopWatch();
    upgraded = true;
    r.MarkHeaderSent();
    // Bytes after the upgrade request are not kept: a client sends nothing
    // before it has the server's answer.
    buf.consume(buf.size());
    auto ws = std::make_shared<WebSocketConn<Stream>>(self.lock(), stream, socket(), &resetting);
    co_await ws->Accept(parser->get());
    co_return ws;
  }

  // A refusal made before any handler ran.
  awaitable<void> plainError(http::status code, std::string_view text) {
    http::response<http::string_body> msg{code, 11};
    msg.set(http::field::content_type, "text/plain; charset=utf-8");
    msg.set(http::field::connection, "close");
    msg.body() = std::string(text);
    msg.prepare_payload();
    lowest().expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, msg, kTuple);
  }
};

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() = default;

void HttpServer::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
}

void HttpServer::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::size_t HttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// What Close needs of a running Serve. The accept loop runs on strand, so a
// close posted there never meets the loop touching the acceptor, and it
// leaves the acceptor alone once Serve has let go of it.
struct HttpServer::Listening {
  explicit Listening(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::mutex mu;
  tcp::acceptor* acceptor = nullptr;

  void close() {
    std::lock_guard lock(mu);
    if (acceptor == nullptr) return;
    boost::system::error_code ec;
    acceptor->close(ec);
  }
};

void HttpServer::Close() {
  closing_ = true;
  std::lock_guard lock(mu_);
  if (listening_) {
    asio::post(listening_->strand, [l = listening_] { l->close(); });
  }
  if (listener_) listener_->Close();
  for (const auto& c : conns_) {
    asio::post(c->executor(), [c] { c->cancelIdle(); });
  }
}

awaitable<void> HttpServer::Serve(base::Context ctx, tcp::acceptor& acceptor, bool tls) {
  auto strand = asio::make_strand(acceptor.get_executor());
  auto l = std::make_shared<Listening>(strand);
  {
    std::lock_guard lock(l->mu);
    l->acceptor = &acceptor;
  }
  {
    std::lock_guard lock(mu_);
    listening_ = l;
  }
  base::Registration reg = ctx.OnDone([this] { Close(); });
  std::exception_ptr err;
  try {
    co_await asio::co_spawn(strand, acceptLoop(ctx, acceptor, tls), asio::use_awaitable);
  } catch (...) {
    err = std::current_exception();
  }
  reg.Reset();
  {
    std::lock_guard lock(l->mu);
    l->acceptor = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (listening_ == l) listening_.reset();
  }
  if (err) std::rethrow_exception(err);
}

awaitable<void> HttpServer::acceptLoop(base::Context ctx, tcp::acceptor& acceptor, bool tls) {
  while (!closing_) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (closing_ || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        co_await base::Sleep(ctx, std::chrono::milliseconds(50));
        continue;
      }
      continue;
    }
    asio::co_spawn(connExecutor(acceptor.get_executor()),
                   ServeConn(ctx, tcp::socket(std::move(sock)), tls), asio::detached);
  }
}

namespace {

// Replies go out in few, large writes: Nagle's wait would only hold a
// reply's last partial segment back until the client's delayed ACK (40 ms
// after a header and a file body).
void noDelay(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
}

}  // namespace

asio::any_io_executor HttpServer::connExecutor(const asio::any_io_executor& ex) {
  // A lane has one thread: it needs no strand.
  if (lanes_ != nullptr) return lanes_->Next();
  return asio::make_strand(ex);
}

awaitable<void> HttpServer::ServeConn(base::Context ctx, tcp::socket sock, bool tls) {
  // The socket moves onto this coroutine's executor (its strand or lane).
  auto ex = co_await asio::this_coro::executor;
  tcp::socket own(ex);
  {
    boost::system::error_code ec;
    auto proto = sock.local_endpoint(ec).protocol();
    if (ec) co_return;
    own.assign(proto, sock.release(), ec);
    if (ec) co_return;
    noDelay(own);
  }
  auto c = std::make_shared<StreamConn<beast::tcp_stream>>(!tls && limits_.Sendfile, std::move(own));
  co_await serveStream(ctx, c, tls);
}

awaitable<void> HttpServer::Serve(base::Context ctx, std::shared_ptr<tlsman::Listener> l,
                                  tlsman::Manager& man) {
  // One TLS context for every connection; it shares the manager's.
  SSL_CTX_up_ref(man.TLSConfig());
  auto tlsCtx = std::make_shared<asio::ssl::context>(man.TLSConfig());
  {
    std::lock_guard lock(mu_);
    listener_ = l;
  }
  if (closing_) l->Close();  // closed before serving began
  base::Registration reg = ctx.OnDone([this] { Close(); });
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<tlsman::Accepted> a;
    try {
      a.emplace(co_await l->Accept());
    } catch (...) {
      if (closing_ || base::is(std::current_exception(), tlsman::ErrClosed)) break;
      throw;
    }
    asio::co_spawn(connExecutor(ex), serveAccepted(ctx, std::move(*a), tlsCtx), asio::detached);
  }
  reg.Reset();
  std::lock_guard lock(mu_);
  listener_.reset();
}

awaitable<void> HttpServer::serveAccepted(base::Context ctx, tlsman::Accepted a,
                                          std::shared_ptr<asio::ssl::context> tlsCtx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket own(ex);
  {
    boost::system::error_code ec;
    auto proto = a.sock.local_endpoint(ec).protocol();
    if (ec) co_return;
    own.assign(proto, a.sock.release(), ec);
    if (ec) co_return;
    noDelay(own);
  }
  if (!a.tls) {
    auto c = std::make_shared<StreamConn<beast::tcp_stream>>(limits_.Sendfile, std::move(own));
    // The byte the listener read to decide is the request's first.
    asio::buffer_copy(c->buf.prepare(a.head.size()), asio::buffer(a.head));
    c->buf.commit(a.head.size());
    co_await serveStream(ctx, c, false);
    co_return;
  }
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  auto c = std::make_shared<StreamConn<TLSStream>>(false, std::move(own), *tlsCtx);
  boost::system::error_code ec;
  {
    track(c);
    // Forgotten however the handshake ends, its frame destroyed included.
    struct Untrack {
      HttpServer* srv;
      std::shared_ptr<Conn> c;
      ~Untrack() { srv->untrack(c); }
    } during{this, c};
    // The handshake counts against the header limit of the first request.
    c->lowest().expires_after(limits_.ReadHeader);
    auto [hec, used] = co_await c->stream.async_handshake(asio::ssl::stream_base::server,
                                                          asio::buffer(a.head), kTuple);
    (void)used;
    ec = hec;
  }
  if (ec) {
    boost::system::error_code e;
    c->socket().close(e);
    co_return;
  }
  c->lowest().expires_never();
  co_await serveStream(ctx, c, true);
}

template <class C>
awaitable<void> HttpServer::serveRequests(base::Context ctx, std::shared_ptr<C> c, bool tls) {
  const std::string peer = peerText(c->socket());
  bool first = true;
  while (!closing_ && !ctx.Done()) {
    c->idle = true;
    if (c->buf.size() == 0) {
      c->lowest().expires_after(first ? limits_.ReadHeader : limits_.Idle);
      auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(4096), kTuple);
      if (ec) break;
      c->buf.commit(n);
    }
    first = false;
    c->idle = false;
    const auto start = base::MonoClock::now();
    c->requestDeadline = start + limits_.ReadRequest;
    c->parser.emplace();
    c->parser->body_limit(boost::none);
    c->parser->header_limit(limits_.MaxHeaderBytes);
    c->lowest().expires_at(std::min(start + limits_.ReadHeader, c->requestDeadline));
    auto [ec, n] = co_await http::async_read_header(c->stream, c->buf, *c->parser, kTuple);
    (void)n;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await c->plainError(http::status::request_header_fields_too_large,
                               "431 Request Header Fields Too Large");
      } else if (ec != asio::error::eof && ec != beast::error::timeout &&
                 ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset) {
        co_await c->plainError(http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    c->lowest().expires_never();
    auto& h = c->parser->get();

    Request req;
    req.Method = std::string(h.method_string());
    req.Target = std::string(h.target());
    auto q = req.Target.find('?');
    req.Path = req.Target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
    for (const auto& f : h) req.Header.Add(f.name_string(), f.value());
    req.Peer = peer;
    req.TLS = tls;
    if (auto len = c->parser->content_length()) req.ContentLength = *len;
    req.SetBodySource(c.get());
    c->expectContinue = h[http::field::expect] == "100-continue";
    c->keepAlive = h.keep_alive();
    c->chunked = false;
    c->writer->Reset();
    c->aborted = false;

    base::Context reqCtx = ctx.WithCancel();
    req.Ctx = reqCtx;
    req.SetClientWatch([c, reqCtx] {
      if (c->parser->is_done()) c->startWatch(c, reqCtx);
    });
    Response res(c.get(), req.Method == "HEAD");
    std::exception_ptr failure;
    try {
      co_await handler_(req, res);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await c->stopWatch();
    reqCtx.Cancel();
    if (failure) {
      base::log::Error("http: обработчик завершился ошибкой",
                       {{"path", req.Path}, {"err", base::message(failure)}});
      if (res.HeaderSent()) {
        c->Abort();
      } else {
        res = Response(c.get(), req.Method == "HEAD");
        res.Header().Set("Content-Type", "application/json; charset=utf-8");
        res.WriteHeader(500);
        res.Write("{\"error\":\"внутренняя ошибка сервера\"}\n");
      }
    }
    if (c->upgraded) break;
    if (req.BodyTooLarge()) c->keepAlive = false;
    if (!c->parser->is_done() && !c->aborted) {
      // A body nobody read: small ones are skipped, larger ones end the
      // connection after the reply.
      if (c->expectContinue || !req.ContentLength || *req.ContentLength > kDrainLimit) {
        c->keepAlive = false;
      }
    }
    if (c->aborted || c->resetting) break;
    co_await c->finish(res);
    if (c->broken || !c->keepAlive) break;
    if (!c->parser->is_done()) {
      c->parser->body_limit(kDrainLimit);
      c->lowest().expires_at(c->requestDeadline);
      auto [dec, dn] = co_await http::async_read(c->stream, c->buf, *c->parser, kTuple);
      (void)dn;
      if (dec) break;
    }
  }
}

template <class C>
awaitable<void> HttpServer::serveStream(base::Context ctx, std::shared_ptr<C> c, bool tls) {
  track(c);
  // However the coroutine ends, the connection is closed and forgotten:
  // also when its frame is destroyed while suspended (an operation whose
  // handler threw), where no code after the await runs.
  struct Forget {
    HttpServer* srv;
    std::shared_ptr<C> c;
    ~Forget() {
      CloseSocket(c->socket(), c->resetting.load());
      srv->untrack(c);
    }
  } forget{this, c};
  c->self = c;
  std::exception_ptr failure;
  try {
    co_await serveRequests(ctx, c, tls);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Whatever the state of the reply, nothing more can be trusted on it.
    base::log::Warn("http: соединение закрыто после ошибки", {{"err", base::message(failure)}});
    c->broken = true;
  }
  boost::system::error_code ec;
  if (!c->aborted && !c->upgraded && !c->resetting) {
    // Closing with unread input resets the connection, and the reset can
    // destroy the reply before the client reads it (a refused body): end
    // our side first and drain what the client still sends, briefly.
    c->socket().shutdown(tcp::socket::shutdown_send, ec);
    c->lowest().expires_after(std::chrono::milliseconds(500));
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      auto [rec, n] = co_await c->lowest().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  // A stream ended by its session's end is reset (see Reset); Forget
  // closes and untracks.
}

}  // namespace korvanta::api
