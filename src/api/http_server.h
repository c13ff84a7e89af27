// The HTTP/1.1 server over Beast: one coroutine per connection on a strand
// of its own, the read limits of the system (headers, whole request, idle
// keep-alive), request bodies read only when a handler asks for them.
//
// Pulls in Boost.Asio: include it only where the server is started.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "api/http.h"
#include "base/context.h"
#include "base/time.h"

namespace boost::asio::ssl {
class context;
}
namespace korvanta::base {
class Lanes;
}
namespace korvanta::tlsman {
class Listener;
class Manager;
struct Accepted;
}  // namespace korvanta::tlsman

namespace korvanta::api {

struct ServerLimits {
  base::Duration ReadHeader = std::chrono::seconds(10);   // from the first byte of a request
  base::Duration ReadRequest = std::chrono::seconds(30);  // header and body together
  base::Duration Idle = std::chrono::seconds(60);  // between requests on a kept-alive connection
  std::uint32_t MaxHeaderBytes = 1 << 20;
  // File bodies on plain connections go by sendfile; false reads them in
  // large chunks as on streams that cannot take it.
  bool Sendfile = true;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts until ctx ends or Close is called; every request context is a
  // child of ctx. tls marks the requests as having come over TLS (the
  // listener in front decides that).
  awaitable<void> Serve(base::Context ctx, boost::asio::ip::tcp::acceptor& acceptor,
                        bool tls = false);
  // Accepts from the single-port listener until ctx ends or Close is
  // called; a connection the listener decided is TLS gets its handshake
  // here, under the header limit, and its requests are marked TLS.
  awaitable<void> Serve(base::Context ctx, std::shared_ptr<tlsman::Listener> l,
                        tlsman::Manager& man);
  // Serves one accepted connection until it closes.
  awaitable<void> ServeConn(base::Context ctx, boost::asio::ip::tcp::socket sock, bool tls = false);

  // Spreads the connections accepted from now on over lanes, which must
  // outlive them; without lanes a connection runs on a strand of the
  // acceptor's executor.
  void SpreadOver(base::Lanes* lanes) { lanes_ = lanes; }

  // Stops accepting and closes idle connections; a connection busy with a
  // request closes once its reply is out.
  void Close();
  // Connections open now.
  std::size_t Connections() const;

 public:
  struct Conn;
  struct Listening;
  awaitable<void> acceptLoop(base::Context ctx, boost::asio::ip::tcp::acceptor& acceptor, bool tls);

 private:
  awaitable<void> serveAccepted(base::Context ctx, tlsman::Accepted a,
                                std::shared_ptr<boost::asio::ssl::context> tlsCtx);
  template <class C>
  awaitable<void> serveStream(base::Context ctx, std::shared_ptr<C> c, bool tls);
  template <class C>
  awaitable<void> serveRequests(base::Context ctx, std::shared_ptr<C> c, bool tls);
  void track(const std::shared_ptr<Conn>& c);
  void untrack(const std::shared_ptr<Conn>& c);

  // The executor of a connection accepted on ex.
  boost::asio::any_io_executor connExecutor(const boost::asio::any_io_executor& ex);

  Handler handler_;
  ServerLimits limits_;
  base::Lanes* lanes_ = nullptr;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  // The acceptor being served; a close posted to it finds it gone once
  // Serve has returned.
  std::shared_ptr<Listening> listening_;
  std::shared_ptr<tlsman::Listener> listener_;
};

}  // namespace korvanta::api
