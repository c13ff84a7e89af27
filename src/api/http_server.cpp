#include "api/http_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/conn_io.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"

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

std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

struct HttpServer::Conn : ResponseSink, BodySource {
  Conn(tcp::socket s, bool sendfile)
      : stream(std::move(s)),
        writer(std::make_shared<ConnWriter>(stream.socket(), sendfile)) {}
  ~Conn() override {
    watch.Stop();
    writer->Detach();
  }

  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  base::MonoClock::time_point requestDeadline{};
  // Replies are written on the bare socket under the writer's deadline.
  std::shared_ptr<ConnWriter> writer;
  PeerWatch watch;
  bool idle = true;  // waiting for a request: Close may drop it
  bool aborted = false;
  bool broken = false;  // a write failed
  bool expectContinue = false;
  bool chunked = false;
  bool keepAlive = true;

  // A bounded write on the socket; a failure marks the connection broken.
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
      stream.expires_at(requestDeadline);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(cont), kTuple);
      (void)n;
      if (ec) throw base::Error(ec.message());
    }
    if (!parser->is_done()) {
      parser->body_limit(limit);
      stream.expires_at(requestDeadline);
      auto [ec, n] = co_await http::async_read(stream, buf, *parser, kTuple);
      (void)n;
      stream.expires_never();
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
        auto [ec, n] = co_await http::async_write_header(stream.socket(), sr, kTuple);
        (void)n;
        co_return ec;
      };
      auto ec = co_await timed(write);
      r.MarkHeaderSent();
      if (ec) fail(ec);
    }
    if (chunked && !r.Pending().empty()) {
      auto write = [&]() -> awaitable<boost::system::error_code> {
        auto [ec, n] = co_await asio::async_write(
            stream.socket(), http::make_chunk(asio::buffer(r.Pending())), kTuple);
        (void)n;
        co_return ec;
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
      auto [ec, n] = co_await http::async_write_header(stream.socket(), sr, kTuple);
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
          auto [ec, n] = co_await asio::async_write(stream.socket(), http::make_chunk_last(), kTuple);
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
        auto [ec, n] = co_await http::async_write_header(stream.socket(), sr, kTuple);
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
      auto [ec, n] = co_await http::async_write(stream.socket(), msg, kTuple);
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
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  // A refusal made before any handler ran.
  awaitable<void> plainError(http::status code, std::string_view text) {
    http::response<http::string_body> msg{code, 11};
    msg.set(http::field::content_type, "text/plain; charset=utf-8");
    msg.set(http::field::connection, "close");
    msg.body() = std::string(text);
    msg.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, msg, kTuple);
  }
};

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
  for (const auto& c : conns_) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) c->stream.cancel();
    });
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
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, ServeConn(ctx, tcp::socket(std::move(sock)), tls), asio::detached);
  }
}

awaitable<void> HttpServer::ServeConn(base::Context ctx, tcp::socket sock, bool tls) {
  // The socket moves onto this coroutine's strand.
  auto ex = co_await asio::this_coro::executor;
  tcp::socket own(ex);
  {
    boost::system::error_code ec;
    auto proto = sock.local_endpoint(ec).protocol();
    if (ec) co_return;
    own.assign(proto, sock.release(), ec);
    if (ec) co_return;
  }
  auto c = std::make_shared<Conn>(std::move(own), !tls && limits_.Sendfile);
  track(c);
  const std::string peer = peerText(c->stream.socket());
  bool first = true;
  while (!closing_ && !ctx.Done()) {
    c->idle = true;
    if (c->buf.size() == 0) {
      c->stream.expires_after(first ? limits_.ReadHeader : limits_.Idle);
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
    c->stream.expires_at(std::min(start + limits_.ReadHeader, c->requestDeadline));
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
    c->stream.expires_never();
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
    req.SetClientWatch([c = c.get(), reqCtx] {
      if (c->parser->is_done()) c->watch.Start(c->stream.socket(), reqCtx);
    });
    Response res(c.get(), req.Method == "HEAD");
    std::exception_ptr failure;
    try {
      co_await handler_(req, res);
    } catch (...) {
      failure = std::current_exception();
    }
    c->watch.Stop();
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
    if (req.BodyTooLarge()) c->keepAlive = false;
    if (!c->parser->is_done() && !c->aborted) {
      // A body nobody read: small ones are skipped, larger ones end the
      // connection after the reply.
      if (c->expectContinue || !req.ContentLength || *req.ContentLength > kDrainLimit) {
        c->keepAlive = false;
      }
    }
    if (c->aborted) break;
    co_await c->finish(res);
    if (c->broken || !c->keepAlive) break;
    if (!c->parser->is_done()) {
      c->parser->body_limit(kDrainLimit);
      c->stream.expires_at(c->requestDeadline);
      auto [dec, dn] = co_await http::async_read(c->stream, c->buf, *c->parser, kTuple);
      (void)dn;
      if (dec) break;
    }
  }
  boost::system::error_code ec;
  if (!c->aborted) {
    // Closing with unread input resets the connection, and the reset can
    // destroy the reply before the client reads it (a refused body): end
    // our side first and drain what the client still sends, briefly.
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  untrack(c);
}

}  // namespace korvanta::api
