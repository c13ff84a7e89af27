// Requests per second of GET /api/v1/auth/me with a session and of
// /healthz, served on 127.0.0.1 and driven by kept-alive loopback clients.
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=55432 user=korvanta dbname=bench" api_bench [seconds]
//   [clients]
//
// The database is migrated; the benchmark adds the user "bench" when it is
// missing and a session for it.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/server.h"
#include "auth/token.h"
#include "base/asio.h"
#include "store/migrate.h"
#include "store/sessions.h"
#include "store/users.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace korvanta;

namespace {

double drive(int port, const std::string& target, const std::string& cookie, int clients,
             double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      boost::beast::flat_buffer buf;
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      while (!stop) {
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        if (res.result_int() == 200) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  if (failed > 0) std::fprintf(stderr, "  %ld replies other than 200\n", failed.load());
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr || *dsn == 0) {
    std::fprintf(stderr, "api_bench: KORVANTA_BENCH_DSN is not set\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  base::Context ctx;
  auto db = base::RunSync(store::Open(ctx, dsn));
  base::RunSync(store::Migrate(ctx, *db));
  std::string userID;
  try {
    std::map<std::string, bool, std::less<>> perms{{"system.admin", true}};
    std::string role = base::RunSync(store::SaveRole(ctx, *db, "", "bench-admins", perms));
    userID = base::RunSync(store::CreateUser(ctx, *db, "bench", "", "bench-password", role));
  } catch (...) {
    auto u = base::RunSync(store::Authenticate(ctx, *db, "bench", "bench-password"));
    userID = u.ID;
  }
  auto u = base::RunSync(store::UserAccess(ctx, *db, userID));
  std::int64_t version = 0;
  base::RunSync(
      [](base::Context c, store::DB* d, std::string id, std::int64_t* v) -> store::awaitable<void> {
        (co_await d->QueryRow(c, "SELECT auth_version FROM users WHERE id = $1", id)).Scan(*v);
      }(ctx, db.get(), userID, &version));
  auth::Token tok = auth::NewToken();
  base::RunSync(store::CreateSession(ctx, *db, tok.Digest, userID, version, std::chrono::hours(1),
                                     "127.0.0.1", "api_bench"));

  api::RouterDeps deps;
  deps.pool = db;
  deps.ctx = ctx;
  auto srv = base::RunSync(api::NewRouter(deps));
  srv->Rate().SetRPS(0);  // measure the server, not the limiter
  base::Runtime rt(4);
  api::HttpServer server(srv->Handler());
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  base::Context serveCtx = ctx.WithCancel();
  base::Spawn(rt, server.Serve(serveCtx, acc), "api bench");

  const std::string cookie = "korvanta_session=" + tok.Text;
  std::printf("GET /api/v1/auth/me (session): %.0f requests/s (%d clients, 4 server threads)\n",
              drive(port, "/api/v1/auth/me", cookie, clients, seconds), clients);
  std::printf("GET /healthz:                  %.0f requests/s (%d clients, 4 server threads)\n",
              drive(port, "/healthz", "", clients, seconds), clients);
  serveCtx.Cancel();
  while (server.Connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rt.Stop();
  rt.Join();
  db->Close();
  return 0;
}
