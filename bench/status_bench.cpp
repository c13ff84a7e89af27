// The status document and the metrics text of a korvanta-server child
// running 100 channels (all fed by one test camera, 320x180, 25 fps, motion
// detection off) over a
// catalogue of 1,000,000 segment rows of those cameras: latency of
// GET /api/v1/system/status and GET /metrics beside GET /api/v1/auth/me (a
// signed-in request that reads nothing else) from one client, one request
// at a time, in the same run.
//
//   KORVANTA_BENCH_DSN=... build/bin/status_bench [requests of each, 1000 by default] [channels, 100]
// KORVANTA_BENCH_PERF=PREFIX records `perf record -g` of the server through
// the requests into PREFIX-status.data.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "server_bench.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace korvanta::bench;
using server::looptest::dial;

namespace {

// One keep-alive connection, one request at a time.
class Client {
 public:
  Client(int port, std::string token) : port_(port), token_(std::move(token)) { open(); }
  ~Client() { ::close(fd_); }

  // Seconds until the whole answer has come; the status code in *status.
  double Get(const std::string& target, int* status, std::size_t* bytes) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port_) + "\r\nCookie: korvanta_session=" + token_ +
                            "\r\n\r\n";
    const double t0 = Now();
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      open();
      return Get(target, status, bytes);
    }
    std::string got;
    std::size_t headEnd = std::string::npos, want = 0;
    bool chunked = false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = got.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        headEnd += 4;
        const std::string head = lower(got.substr(0, headEnd));
        chunked = head.find("transfer-encoding: chunked") != std::string::npos;
        if (auto at = head.find("content-length: "); at != std::string::npos) {
          want = headEnd + std::stoul(head.substr(at + 16));
        }
      }
      if (!chunked && got.size() >= want) break;
      if (chunked && got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) break;
    }
    const double dt = Now() - t0;
    *status = got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
    *bytes = got.size();
    return dt;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = dial(port_);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int port_;
  std::string token_;
  int fd_ = -1;
};

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The p99 of 300 requests is the third-worst one, and moves by a couple of
  // milliseconds between like runs.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int channels = argc > 2 ? std::atoi(argv[2]) : 100;
  Server srv("status_bench");
  korvanta::testing::CameraOptions co;
  co.width = 320;
  co.height = 180;
  co.bitrate_kbps = 200;
  korvanta::testing::TestCamera camera(co);
  auto& db = srv.DB();
  for (int i = 0; i < channels; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Камера %03d", i);
    const std::string id = base::RunSync(
        store::AddCamera(db.Ctx(), db.DB(), name, "127.0.0.1", {{"main", camera.Url()}}));
    // A motion decoder per camera would load the machine far more than the
    // requests measured here.
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", id, "detect.enabled",
                                     config::Value(false), std::nullopt));
  }
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "api.rate_limit_rps",
                                   config::Value(std::int64_t{1000}), std::nullopt));
  srv.Start();
  srv.Await("the channels never all recorded",
            "SELECT count(DISTINCT camera_id) = " + std::to_string(channels) +
                " FROM segments WHERE frame_count > 0",
            180s);

  // The catalogue: 60 s rows back from an hour ago, as many per camera.
  const double f0 = Now();
  // 10,000 rows of each camera: 1,000,000 for the 100 channels.
  const std::int64_t per = 10000;
  // Row triggers off for the fill (one usage row updated a million times in
  // one transaction walks ever longer version chains), the usage row then
  // set once, as the triggers would have left it.
  db.SQL().Exec("SET session_replication_role = replica");
  db.SQL().Exec(
      "INSERT INTO segments (camera_id, pool_id, role, ts_start, ts_end, path, size_bytes, "
      "frame_count, keyframes) "
      "SELECT c.id, p.id, 'main', t.s, t.s + interval '60 s', "
      "c.id || '/main/bench/' || g || '.m4s', 7500000, 1500, 30 "
      "FROM cameras c, (SELECT id FROM storage_pools ORDER BY priority DESC LIMIT 1) p, "
      "generate_series(1, " + std::to_string(per) + ") g, "
      "LATERAL (SELECT now() - interval '1 hour' - g * interval '60 s' AS s) t");
  db.SQL().Exec("SET session_replication_role = DEFAULT");
  db.SQL().Exec(
      "UPDATE archive_pool_usage u SET total_bytes = t.total FROM (SELECT pool_id, "
      "sum(size_bytes) AS total FROM segments GROUP BY pool_id) t WHERE u.pool_id = t.pool_id");
  // Settled as a catalogue that grew over months would be: vacuumed (the
  // fill would otherwise start an autovacuum of the million rows while the
  // requests are measured) and checkpointed.
  db.SQL().Exec("VACUUM ANALYZE segments");
  db.SQL().Exec("CHECKPOINT");
  std::printf("catalogue: %s segment rows of %d cameras (filled in %.1f s)\n",
              db.SQL().Value("SELECT count(*) FROM segments")->c_str(), channels, Now() - f0);

  Client c(srv.Port(), srv.Token());
  struct Target {
    Target(const char* n, std::string p) : name(n), path(std::move(p)) {}
    const char* name;
    std::string path;
    std::vector<double> took;
    std::size_t bytes = 0;
    int bad = 0;
  } targets[] = {{"GET auth/me (anchor)", "/api/v1/auth/me"},
                 {"GET system/status", "/api/v1/system/status"},
                 {"GET /metrics", "/metrics"}};
  // KORVANTA_BENCH_PERF=PREFIX profiles the server through the requests.
  const auto perf = StartPerf(srv.Pid(), std::max(1, requests / 50), "status");
  // A warm-up round, then the requests interleaved.
  for (int round = -10; round < requests; ++round) {
    for (auto& t : targets) {
      int status = 0;
      std::size_t bytes = 0;
      const double dt = c.Get(t.path, &status, &bytes);
      if (round < 0) continue;
      if (status != 200) ++t.bad;
      t.took.push_back(dt);
      t.bytes = bytes;
    }
    // Below the rate limit of one client.
    std::this_thread::sleep_for(5ms);
  }
  if (perf) perf->Wait();
  for (const auto& t : targets) {
    std::printf("%-22s n %d  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu bytes, %d not 200)\n",
                t.name, requests, Percentile(t.took, 0.5) * 1e3, Percentile(t.took, 0.99) * 1e3,
                *std::max_element(t.took.begin(), t.took.end()) * 1e3, t.bytes, t.bad);
  }
  std::printf("goal: system/status p99 <= 10 ms\n");
  const double anchor = Percentile(targets[0].took, 0.99) * 1e3;
  for (const auto* t : {&targets[1], &targets[2]}) {
    const double p99 = Percentile(t->took, 0.99) * 1e3;
    std::printf("figure\t%s p99 (%d channels)\t%.2f\tms\tauth/me p99\t%.2f\t%.2f\t<= 10 ms\n",
                t->name + 4, channels, p99, anchor, anchor > 0 ? p99 / anchor : 0);
  }
  // The status document's heaviest query by itself: the depth probes of
  // every running camera, as the server asks them.
  std::vector<double> depth;
  const std::string probes =
      "SELECT c.id::text, o.ts_start, n.ts_end FROM (SELECT id FROM cameras) AS c(id) "
      "CROSS JOIN LATERAL (SELECT s.ts_start FROM segments s WHERE s.camera_id = c.id "
      "ORDER BY s.ts_start LIMIT 1) o "
      "CROSS JOIN LATERAL (SELECT s.ts_end FROM segments s WHERE s.camera_id = c.id "
      "ORDER BY s.ts_start DESC, s.ts_end DESC LIMIT 1) n";
  for (int i = 0; i < 50; ++i) {
    const double t0 = Now();
    db.SQL().Rows(probes);
    depth.push_back(Now() - t0);
  }
  std::printf("depth probes of %d cameras over %s partitions, straight from a client: p50 %.2f ms "
              "p99 %.2f ms\n",
              channels,
              db.SQL().Value("SELECT count(*) FROM pg_inherits WHERE inhparent = 'segments'::regclass")
                  ->c_str(),
              Percentile(depth, 0.5) * 1e3, Percentile(depth, 0.99) * 1e3);
  return 0;
}

int main(int argc, char** argv) {
  return Main("status_bench", [&] { return run(argc, argv); });
}
