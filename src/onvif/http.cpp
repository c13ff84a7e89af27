#include "onvif/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "onvif/xml.h"

namespace korvanta::onvif {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  std::string host;
  std::string port = "80";
  std::string path = "/";
};

Target parseURL(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (Lower(url.substr(0, scheme.size())) != scheme) {
    throw base::Error(base::sprintf("unsupported protocol scheme in %q", url));
  }
  std::string rest = url.substr(scheme.size());
  Target t;
  std::size_t slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) {
    t.path = rest.substr(slash);
    if (t.path[0] == '?') t.path = "/" + t.path;
  }
  if (hostport.find('@') != std::string::npos) throw base::Error("user information in the address");
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) throw base::Error("missing ']' in host");
    t.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') throw base::Error("invalid port after host");
      t.port = hostport.substr(close + 2);
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    t.host = hostport.substr(0, colon);
    if (colon != std::string::npos) t.port = hostport.substr(colon + 1);
  }
  if (t.host.empty()) throw base::Error("no host in request URL");
  if (t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos ||
      t.port.size() > 5 || std::stoi(t.port) > 65535) {
    throw base::Error(base::sprintf("invalid port %q after host", t.port));
  }
  return t;
}

// The connection of one exchange; only ever touched on its strand.
struct Exchange {
  explicit Exchange(asio::strand<asio::any_io_executor> s) : strand(s), resolver(s), socket(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  bool stopped = false;
  void Stop() {
    stopped = true;
    resolver.cancel();
    boost::system::error_code ec;
    socket.close(ec);
  }
};

awaitable<HttpResponse> exchange(std::shared_ptr<Exchange> x, const HttpRequest& req,
                                 std::size_t limit) {
  Target t = parseURL(req.URL);
  auto results = co_await x->resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  if (x->stopped) throw boost::system::system_error(asio::error::operation_aborted);
  co_await asio::async_connect(x->socket, results, asio::use_awaitable);

  http::request<http::string_body> out{http::string_to_verb(req.Method), t.path, 11};
  if (out.method() == http::verb::unknown) out.method_string(req.Method);
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != "80") host += ":" + t.port;
  out.set(http::field::host, host);
  out.set(http::field::connection, "close");
  for (const auto& [k, v] : req.Header) out.set(k, v);
  out.body() = req.Body;
  out.prepare_payload();
  co_await http::async_write(x->socket, out, asio::use_awaitable);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(64 * 1024);
  p.body_limit(limit);
  HttpResponse res;
  boost::system::error_code ec;
  co_await http::async_read(x->socket, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    res.TooLong = true;
  } else if (ec) {
    throw boost::system::system_error(ec);
  }
  auto& msg = p.get();
  res.Status = static_cast<int>(msg.result_int());
  res.Reason = std::string(msg.reason());
  for (const auto& f : msg) res.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  res.Body = std::move(msg.body());
  boost::system::error_code ignore;
  x->socket.shutdown(tcp::socket::shutdown_both, ignore);
  co_return res;
}

}  // namespace

std::string HttpResponse::HeaderValue(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : Header) {
    if (Lower(k) == want) return v;
  }
  return "";
}

awaitable<HttpResponse> Fetch(HttpRequest req, std::size_t limit) {
  const std::string prefix = req.Method + " " + req.URL;
  base::Context ctx = req.Ctx;
  std::exception_ptr err;
  try {
    ctx.Check();
    auto ex = co_await asio::this_coro::executor;
    auto x = std::make_shared<Exchange>(asio::make_strand(ex));
    base::Registration reg = ctx.OnDone([x] { asio::post(x->strand, [x] { x->Stop(); }); });
    auto run = exchange(x, req, limit);
    HttpResponse res = co_await asio::co_spawn(x->strand, std::move(run), asio::use_awaitable);
    reg.Reset();
    co_return res;
  } catch (...) {
    err = std::current_exception();
  }
  if (ctx.Done()) err = ctx.Err();
  if (const auto* se = base::as<boost::system::system_error>(err)) {
    err = std::make_exception_ptr(base::Error(se->code().message()));
  }
  throw base::wrap(prefix, err);
}

awaitable<HttpResponse> HttpClient::Do(HttpRequest req) const {
  req.Ctx = req.Ctx.WithTimeout(Timeout);
  if (Send) {
    HttpResponse res = co_await Send(std::move(req));
    co_return res;
  }
  HttpResponse res = co_await Fetch(std::move(req), kMaxInput);
  co_return res;
}

}  // namespace korvanta::onvif
