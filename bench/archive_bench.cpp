// Archive reading on loopback, each figure beside a reference measured in
// the same run:
//   (a) GET /api/v1/archive/{id}/segments for one camera and one day with
//       1,000,000 rows in the catalogue: p50/p99 per request, beside the
//       same query through pgbench;
//   (b) 1, 16 and 64 clients downloading one segment file of the size of 60 s
//       of a 4 Mbit/s camera (30 MiB), beside nginx (sendfile on, as many
//       workers as the server has threads) serving the same file.
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=55432 user=korvanta dbname=bench" archive_bench [seconds]
//
// The database is migrated; the rows are added once (a camera of its own).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/server.h"
#include "auth/token.h"
#include "base/asio.h"
#include "base/files.h"
#include "base/process.h"
#include "figure_line.h"
#include "store/migrate.h"
#include "store/pools.h"
#include "store/sessions.h"
#include "store/users.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvanta;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCam = "b0b0b0b0-0000-4000-8000-00000000a001";
constexpr int kRows = 1'000'000;
constexpr std::int64_t kFileBytes = 30 << 20;
constexpr int kServerThreads = 4;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99)};
}

// One kept-alive connection: request, then the header and the body read
// into a reused buffer. Answers the body's size, -1 on a failure.
class Client {
 public:
  explicit Client(int port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    buf_.resize(1 << 20);
  }
  double lastHead = 0;  // seconds from the request to the reply's header
  double lastBody = 0;  // seconds from the header to the body's last byte
  std::int64_t Get(const std::string& request, int* status) {
    boost::system::error_code ec;
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(sock_, asio::buffer(request), ec);
    if (ec) return -1;
    std::size_t end = asio::read_until(sock_, asio::dynamic_buffer(head_), "\r\n\r\n", ec);
    if (ec) return -1;
    lastHead = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string header = head_.substr(0, end);
    head_.erase(0, end);
    *status = std::atoi(header.c_str() + 9);
    std::int64_t len = 0;
    if (auto at = header.find("Content-Length: "); at != std::string::npos) {
      len = std::atoll(header.c_str() + at + 16);
    }
    std::int64_t left = len - static_cast<std::int64_t>(head_.size());
    head_.clear();
    while (left > 0) {
      std::size_t n = sock_.read_some(asio::buffer(buf_.data(), std::min<std::size_t>(buf_.size(), static_cast<std::size_t>(left))), ec);
      if (ec) return -1;
      left -= static_cast<std::int64_t>(n);
    }
    lastBody = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - lastHead;
    return len;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::string head_;
  std::vector<char> buf_;
};

// MiB/s of clients downloading target for the given time.
double downloads(int port, const std::string& request, int clients, double seconds,
                 std::vector<double>* heads = nullptr, std::vector<double>* bodies = nullptr) {
  std::mutex headsMu;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> bytes{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      Client c(port);
      while (!stop) {
        int status = 0;
        std::int64_t n = c.Get(request, &status);
        if (n < 0 || status != 200) {
          ++failed;
          return;
        }
        bytes += n;
        if (heads != nullptr) {
          std::lock_guard lk(headsMu);
          heads->push_back(c.lastHead);
          if (bodies != nullptr) bodies->push_back(c.lastBody);
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "  %ld failed downloads\n", static_cast<long>(failed.load()));
  return static_cast<double>(bytes) / took / (1 << 20);
}

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr || *dsn == 0) {
    std::fprintf(stderr, "archive_bench: KORVANTA_BENCH_DSN is not set\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  base::Context ctx;
  auto db = base::RunSync(store::Open(ctx, dsn));
  base::RunSync(store::Migrate(ctx, *db));
  base::RunSync(store::EnsurePartitions(ctx, *db, 1, 1));

  char tmpl[] = "/tmp/korvanta-archive-bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);  // nginx's workers read it as another user
  const std::string poolDir = dir + "/pool";
  base::MkdirAll(poolDir + "/" + kCam + "/main");
  std::string poolID;
  try {
    poolID = base::RunSync(store::CreatePool(ctx, *db, "bench-" + std::to_string(::getpid()), poolDir, 1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_bench: %s\n", e.what());
    return 1;
  }

  std::string userID;
  try {
    std::map<std::string, bool, std::less<>> perms{{"system.admin", true}};
    std::string role = base::RunSync(store::SaveRole(ctx, *db, "", "bench-admins", perms));
    userID = base::RunSync(store::CreateUser(ctx, *db, "bench", "", "bench-password", role));
  } catch (...) {
    userID = base::RunSync(store::Authenticate(ctx, *db, "bench", "bench-password")).ID;
  }
  std::int64_t version = 0;
  std::int64_t have = 0;
  const base::Time day = base::Time::Now().Truncate(24h);
  base::RunSync([](base::Context c, store::DB* d, std::string id, std::int64_t* v,
                   std::int64_t* n) -> store::awaitable<void> {
    (co_await d->QueryRow(c, "SELECT auth_version FROM users WHERE id = $1", id)).Scan(*v);
    (co_await d->QueryRow(c, "SELECT count(*) FROM segments WHERE camera_id = $1::uuid",
                          std::string(kCam)))
        .Scan(*n);
  }(ctx, db.get(), userID, &version, &have));
  auth::Token tok = auth::NewToken();
  base::RunSync(store::CreateSession(ctx, *db, tok.Digest, userID, version, 1h, "127.0.0.1",
                                     "archive_bench"));

  // (a) one camera-day of rows, 86.4 ms apart.
  if (have < kRows) {
    std::fprintf(stderr, "archive_bench: adding %d rows, once\n", kRows);
    base::RunSync([](base::Context c, store::DB* d, std::string pool, base::Time t0) -> store::awaitable<void> {
      // Triggers off for the fill (a superuser's session): the usage totals
      // play no part here.
      store::Conn conn = co_await d->Acquire(c);
      co_await conn.Exec(c, "SET session_replication_role = replica");
      co_await conn.Exec(c,
                       "INSERT INTO segments (camera_id, pool_id, role, ts_start, ts_end, path, "
                       "size_bytes, frame_count, keyframes) "
                       "SELECT $1::uuid, $2::uuid, 'main', $3::timestamptz + i * interval '86.4 ms', "
                       "$3::timestamptz + i * interval '86.4 ms' + interval '80 ms', "
                       "$1 || '/main/' || i || '.m4s', 1000, 2, 1 FROM generate_series(0, $4 - 1) i",
                       std::string(kCam), pool, t0, kRows);
      co_await conn.Exec(c, "SET session_replication_role = DEFAULT");
      co_await conn.Exec(c, "ANALYZE segments");
    }(ctx, db.get(), poolID, day));
  }
  // (b) the file and its row.
  const std::string rel = std::string(kCam) + "/main/big.m4s";
  {
    std::string data(static_cast<std::size_t>(kFileBytes), '\0');
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t x = gen();
      std::memcpy(&data[i], &x, 8);
    }
    base::WriteFileAtomic(poolDir + "/" + rel, data);
  }
  std::int64_t segID = 0;
  base::RunSync([](base::Context c, store::DB* d, std::string pool, std::string path, base::Time t0,
                   std::int64_t* id) -> store::awaitable<void> {
    (co_await d->QueryRow(c,
                          "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) "
                          "VALUES ($1::uuid, $2::uuid, $3, $3::timestamptz + interval '60 s', $4, $5) "
                          "RETURNING id",
                          std::string(kCam), pool, t0 + 1us, path, kFileBytes))
        .Scan(*id);
  }(ctx, db.get(), poolID, rel, day, &segID));

  api::RouterDeps deps;
  deps.pool = db;
  deps.ctx = ctx;
  auto srv = base::RunSync(api::NewRouter(deps));
  srv->Rate().SetRPS(0);
  // As the server runs: connections on lanes of one thread each.
  base::Lanes lanes(kServerThreads);
  base::Runtime rt(kServerThreads);
  api::HttpServer server(srv->Handler());
  server.SpreadOver(&lanes);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  base::Context serveCtx = ctx.WithCancel();
  base::Spawn(rt, server.Serve(serveCtx, acc), "archive bench");
  const std::string auth = "Authorization: Bearer " + tok.Text + "\r\n";

  // (a) through the API, one client, sequential requests.
  {
    const std::string from = base::FormatRFC3339(day), to = base::FormatRFC3339(day + 24h);
    const std::string req = "GET /api/v1/archive/" + std::string(kCam) + "/segments?from=" + from +
                            "&to=" + to + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    Client c(port);
    std::vector<double> ms;
    int status = 0;
    for (int i = 0; i < 50; ++i) c.Get(req, &status);  // warm up
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      const auto t = std::chrono::steady_clock::now();
      if (c.Get(req, &status) < 0 || status != 200) {
        std::fprintf(stderr, "segments: status %d\n", status);
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    const Percentiles api = percentiles(ms);
    // The same statement through pgbench.
    const std::string script = dir + "/segments.sql";
    std::ofstream(script) << "SELECT id, ts_start, ts_end, size_bytes FROM segments WHERE camera_id = '"
                          << kCam << "'::uuid AND ts_start < '" << to << "' AND ts_end > '" << from
                          << "' ORDER BY ts_start LIMIT 500;\n";
    base::ProcessOptions o;
    o.argv = {"pgbench", "-n", "-f", script, "-c", "1", "-T", std::to_string(static_cast<int>(seconds)),
              "-l", "--log-prefix=" + dir + "/pgbench", dsn};
    o.timeout = std::chrono::seconds(static_cast<int>(seconds) + 60);
    auto r = base::RunProcess(ctx, o);
    std::vector<double> pg;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.path().filename().string().starts_with("pgbench")) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        long client = 0, tx = 0, us = 0;
        if (ls >> client >> tx >> us) pg.push_back(static_cast<double>(us) / 1000.0);
      }
    }
    if (!r.Success() || pg.empty()) std::fprintf(stderr, "pgbench failed: %s\n", r.err.c_str());
    const Percentiles ref = percentiles(pg);
    std::printf("GET segments (1 day, 500 of %d rows): p50 %.2f ms, p99 %.2f ms (%zu requests)\n",
                kRows, api.p50, api.p99, ms.size());
    std::printf("pgbench, the same query:             p50 %.2f ms, p99 %.2f ms (%zu queries)\n",
                ref.p50, ref.p99, pg.size());
    bench::PrintFigure("archive_segments_list_p50", api.p50, "ms", "pgbench_same_query_p50", ref.p50, "");
    bench::PrintFigure("archive_segments_list_p99", api.p99, "ms", "pgbench_same_query_p99", ref.p99, "");
  }

  // (b) against nginx with sendfile.
  const int nginxPort = freePort();
  const std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << "daemon off;\nworker_processes " << kServerThreads << ";\npid " << dir
                      << "/nginx.pid;\nerror_log " << dir << "/nginx-error.log;\n"
                      << "events { worker_connections 1024; }\n"
                      << "http { sendfile on; tcp_nopush on; access_log off; keepalive_requests 100000;\n"
                      << "  client_body_temp_path " << dir << "/t1; proxy_temp_path " << dir << "/t2;\n"
                      << "  fastcgi_temp_path " << dir << "/t3; uwsgi_temp_path " << dir << "/t4;\n"
                      << "  scgi_temp_path " << dir << "/t5;\n"
                      << "  server { listen 127.0.0.1:" << nginxPort << "; root " << poolDir << "; } }\n";
  base::ChildOptions co;
  co.argv = {"nginx", "-p", dir, "-e", dir + "/nginx-error.log", "-c", conf};
  co.in = base::Stdio::Null;
  co.out = base::Stdio::Null;
  std::unique_ptr<base::Child> nginx;
  try {
    nginx = base::Child::Start(co);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nginx: %s\n", e.what());
  }
  bool up = false;
  for (int i = 0; nginx && i < 200 && !up; ++i) {
    try {
      Client probe(nginxPort);
      up = true;
    } catch (...) {
      std::this_thread::sleep_for(25ms);
    }
  }
  const std::string ours = "GET /api/v1/archive/" + std::string(kCam) + "/segment/" +
                           std::to_string(segID) + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const std::string theirs = "GET /" + rel + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int clients : {1, 16, 64}) {
    std::vector<double> headsA, headsB, bodiesA, bodiesB;
    const double a = downloads(port, ours, clients, seconds, &headsA, &bodiesA);
    const double b = up ? downloads(nginxPort, theirs, clients, seconds, &headsB, &bodiesB) : 0;
    if (clients == 1) {
      // What a single stream waits on: before its first byte, for the body,
      // and between replies (the rest of the time per download).
      std::printf("first reply header after the request, one client: median %.2f ms, nginx %.2f ms\n",
                  percentiles(headsA).p50 * 1e3, percentiles(headsB).p50 * 1e3);
      std::printf("body after the header, one client: median %.2f ms, p99 %.2f ms, nginx %.2f ms, p99 %.2f ms\n",
                  percentiles(bodiesA).p50 * 1e3, percentiles(bodiesA).p99 * 1e3,
                  percentiles(bodiesB).p50 * 1e3, percentiles(bodiesB).p99 * 1e3);
      std::printf("header p99, one client: %.2f ms, nginx %.2f ms\n",
                  percentiles(headsA).p99 * 1e3, percentiles(headsB).p99 * 1e3);
      std::printf("downloads, one client: %zu, nginx %zu\n", headsA.size(), headsB.size());
    }
    std::printf("download %2d clients: %8.0f MiB/s, nginx %8.0f MiB/s (%.2fx)\n", clients, a, b,
                b > 0 ? a / b : 0);
    bench::PrintFigure("archive_download_" + std::to_string(clients) + "_clients", a, "MiB/s",
                       "nginx_sendfile_" + std::to_string(clients) + "_clients", b, ">= 0.9");
  }
  nginx.reset();
  serveCtx.Cancel();
  while (server.Connections() > 0) std::this_thread::sleep_for(5ms);
  rt.Stop();
  rt.Join();
  base::RunSync([](base::Context c, store::DB* d, std::int64_t id) -> store::awaitable<void> {
    co_await d->Exec(c, "DELETE FROM segments WHERE id = $1", id);
  }(ctx, db.get(), segID));
  db->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
