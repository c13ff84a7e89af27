// Loopback HTTP helpers of the API's database tests: one request per
// connection, and the API server on an ephemeral port.
#pragma once

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/http_server.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/json.h"

namespace korvanta::api::apitest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (boost::beast::iequals(h.first, name)) return true;
    }
    return false;
  }
  nlohmann::ordered_json JSON() const { return base::json_decode(body); }
  // The "error" text of a JSON error body.
  std::string Error() const {
    try {
      return base::json_decode(body)["error"].get<std::string>();
    } catch (const std::exception&) {
      return "(no JSON error) " + body.substr(0, 200);
    }
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own.
inline Reply Do(int port, const std::string& method, const std::string& target, const HeaderList& hs = {},
         const std::string& body = "") {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : hs) req.insert(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(256 << 20);  // archive replies may be large
  if (method == "HEAD") p.skip(true);
  http::read(sock, buf, p);
  Reply r;
  r.status = p.get().result_int();
  r.body = p.get().body();
  for (const auto& f : p.get()) r.headers.emplace_back(f.name_string(), f.value());
  return r;
}

inline HeaderList Cookie(const std::string& token) { return {{"Cookie", "korvanta_session=" + token}}; }
inline HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

inline std::string LoginBody(const std::string& user, const std::string& pw) {
  nlohmann::ordered_json j;
  j["username"] = user;
  j["password"] = pw;
  return base::json_encode(j);
}

// The API server on 127.0.0.1 with an ephemeral port.
class Harness {
 public:
  Harness(std::shared_ptr<store::DB> db, RouterDeps deps) {
    deps.pool = std::move(db);
    deps.ctx = ctx_;
    srv_ = base::RunSync(NewRouter(std::move(deps)));
    rt_ = std::make_unique<base::Runtime>(4);
    http_ = std::make_unique<HttpServer>(srv_->Handler());
    acc_ = std::make_unique<tcp::acceptor>(rt_->io(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    base::Spawn(*rt_, serve(), "api test server");
  }
  ~Harness() {
    ctx_.Cancel();
    while (!stopped_ || http_->Connections() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rt_->Stop();
    rt_->Join();
    acc_.reset();
    http_.reset();
    rt_.reset();
  }
  int Port() const { return port_; }
  Server& Srv() { return *srv_; }

 private:
  awaitable<void> serve() {
    co_await http_->Serve(ctx_, *acc_);
    stopped_ = true;
  }
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<Server> srv_;
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<tcp::acceptor> acc_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// The reply to a bare request head (one that declares a body and sends
// none) on a fresh connection to 127.0.0.1:port.
inline http::response<http::string_body> SendHead(int port, const std::string& head) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(sock, asio::buffer(head));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res;
}

// The reply to req on a fresh connection to 127.0.0.1:port. The server may
// answer before it has read the whole body and stop reading: the rest of
// the write can fail, the reply still arrives.
inline http::response<http::string_body> SendCut(int port,
                                                 const http::request<http::string_body>& req) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::system::error_code wec;
  http::write(sock, req, wec);
  http::response<http::string_body> res;
  boost::beast::flat_buffer buf;
  http::read(sock, buf, res);
  return res;
}

}  // namespace korvanta::api::apitest
