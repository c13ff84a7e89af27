// Requests per second of GET /api/v1/auth/me (each request a session
// lookup) and of /healthz, from a korvanta-server child pinned to two cores,
// beside nginx answering a small static file on the same two cores. The
// load comes from wrk on the other cores (the bench cluster's database runs
// there too): 64 kept-alive connections by default, the requests spread
// over as many users, each with a session of its own (as many browsers
// would be), so the per-user rate limit is not what is measured. Rounds of
// the three alternate; the figures are the rounds' medians.
//
//   KORVANTA_BENCH_DSN=... build/bin/api_bench [seconds, 5] [connections, 64] [rounds, 3]
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/token.h"
#include "base/crypto.h"
#include "base/files.h"
#include "server_bench.h"
#include "store/settings.h"

using namespace korvanta;
using namespace korvanta::bench;

namespace {

cpu_set_t cpus(int from, int to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  return set;
}

void pin(const cpu_set_t& set) {
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity");
}

// Moves the bench cluster's processes (its postmaster, whose backends
// inherit the mask, and those running now) to set: the comparison is of the
// two servers on their cores, not of the database the scheduler puts
// beside them. False when the cluster is not a local one.
bool pinDatabase(testing::StoreDatabase& db, const cpu_set_t& set) {
  const auto dir = db.SQL().Value("SHOW data_directory");
  if (!dir) return false;
  std::ifstream pidFile(*dir + "/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return false;
  if (::sched_setaffinity(postmaster, sizeof set, &set) != 0) return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == postmaster) ::sched_setaffinity(std::stoi(name), sizeof set, &set);
  }
  return true;
}

struct Load {
  double rps = 0;
  long other = 0;  // answers other than 2xx and 3xx
  std::string p99;
};

// wrk against 127.0.0.1:port with the Lua script given, on cores 2 and up.
Load wrk(int port, const std::string& path, const std::string& script, int conns, int seconds,
         int cores) {
  const int threads = std::max(1, std::min(4, cores - 2));
  const std::string cmd = "taskset -c 2-" + std::to_string(cores - 1) + " wrk --latency -t" +
                          std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                          std::to_string(seconds) + "s" +
                          (script.empty() ? "" : " -s " + script) + " http://127.0.0.1:" +
                          std::to_string(port) + path + " 2>&1";
  const std::string out = server::looptest::sh(cmd);
  // The word after a label of wrk's report, "" when it is missing.
  auto after = [&](const std::string& label) -> std::string {
    const auto at = out.find(label);
    if (at == std::string::npos) return "";
    const auto b = out.find_first_not_of(" \t", at + label.size());
    if (b == std::string::npos) return "";
    return out.substr(b, out.find_first_of(" \t\r\n", b) - b);
  };
  Load l;
  const std::string rps = after("Requests/sec:");
  if (rps.empty()) throw std::runtime_error("wrk: " + out);
  l.rps = std::stod(rps);
  const std::string other = after("Non-2xx or 3xx responses:");
  if (!other.empty()) l.other = std::stol(other);
  l.p99 = after(" 99%");
  return l;
}

void figure(const char* name, double v, const char* unit, const char* anchor, double a,
            const char* goal) {
  std::printf("figure\t%s\t%.0f\t%s\t%s\t%.0f\t%.3f\t%s\n", name, v, unit, anchor, a,
              a > 0 ? v / a : 0, goal);
}

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 4) {
    std::fprintf(stderr, "api_bench: needs 4 cores at least (2 for the servers, the rest for the load)\n");
    return 2;
  }
  if (!base::LookPath("wrk") || !base::LookPath("nginx")) {
    std::fprintf(stderr, "api_bench: wrk and nginx are needed (scripts/setup)\n");
    return 2;
  }
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  Server srv("api_bench");
  auto& db = srv.DB();

  // Above the rate any one user sends here.
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "api.rate_limit_rps",
                                   config::Value(std::int64_t{1000}), std::nullopt));
  // nginx and the server inherit the two cores; the bench moves off them.
  const std::string dir = srv.Dir() + "/nginx";
  base::MkdirAll(dir, 0755);
  ::chmod(srv.Dir().c_str(), 0755);  // nginx's workers read it as another user
  std::ofstream(dir + "/small.json") << "{\"ok\":true,\"user\":{\"id\":\"bench\"}}\n";
  const int nginxPort = server::looptest::freePort();
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/error.log;\nevents { worker_connections 1024; }\n"
      << "http { access_log off; keepalive_requests 1000000;\n"
      << "  client_body_temp_path " << dir << "/t1; proxy_temp_path " << dir << "/t2;\n"
      << "  fastcgi_temp_path " << dir << "/t3; uwsgi_temp_path " << dir << "/t4;\n"
      << "  scgi_temp_path " << dir << "/t5;\n"
      << "  server { listen 127.0.0.1:" << nginxPort << "; root " << dir << "; } }\n";
  const bool dbMoved = pinDatabase(db, cpus(2, cores - 1));
  pin(cpus(0, 1));
  std::unique_ptr<base::Child> nginx;
  {
    base::ChildOptions co;
    co.argv = {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    co.in = base::Stdio::Null;
    co.out = base::Stdio::Null;
    nginx = base::Child::Start(co);
  }
  srv.Start();
  pin(cpus(2, cores - 1));
  // A user and a session per connection (after the start, which makes
  // the administrator only in an empty database).
  const std::string role = *db.SQL().Value(
      "INSERT INTO roles (name, permissions) VALUES ('bench', '{\"live.view\": true}') "
      "RETURNING id");
  std::string tokens;
  for (int i = 0; i < conns; ++i) {
    const std::string id = *db.SQL().Value(
        "INSERT INTO users (username, password_hash) VALUES ($1, 'x') RETURNING id",
        {"bench" + std::to_string(i)});
    db.SQL().Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id, role});
    const auth::Token t = auth::NewToken();
    db.SQL().Exec(
        "INSERT INTO sessions (token_hash, user_id, expires_at) "
        "VALUES ($1, $2, now() + interval '1 day')",
        {"\\x" + base::HexEncode(t.Digest), id});
    tokens += (i ? ",\"" : "\"") + t.Text + "\"";
  }
  const std::string script = srv.Dir() + "/me.lua";
  std::ofstream(script) << "local tokens = {" << tokens << "}\nlocal i = 0\n"
                        << "request = function()\n  i = i + 1\n"
                        << "  return wrk.format(\"GET\", nil, {[\"Cookie\"] = "
                           "\"korvanta_session=\" .. tokens[i % #tokens + 1]})\nend\n";

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("server pid %d and nginx on cores 0-1, wrk%s on cores 2-%d, %d connections, %d s a run\n",
              srv.Pid(), dbMoved ? " and the database" : "", cores - 1, conns, seconds);

  wrk(srv.Port(), "/api/v1/auth/me", script, conns, 1, cores);  // warm-up
  std::vector<double> mes, healths, ngs;
  long other = 0;
  for (int round = 1; round <= rounds; ++round) {
    const Load me = wrk(srv.Port(), "/api/v1/auth/me", script, conns, seconds, cores);
    const Load health = wrk(srv.Port(), "/healthz", "", conns, seconds, cores);
    const Load ng = wrk(nginxPort, "/small.json", "", conns, seconds, cores);
    std::printf("round %d\n", round);
    std::printf("  GET /api/v1/auth/me  %9.0f requests/s  p99 %-8s (%ld not 2xx)\n", me.rps,
                me.p99.c_str(), me.other);
    std::printf("  GET /healthz         %9.0f requests/s  p99 %-8s (%ld not 2xx)\n", health.rps,
                health.p99.c_str(), health.other);
    std::printf("  nginx, small file    %9.0f requests/s  p99 %-8s (%ld not 2xx)\n", ng.rps,
                ng.p99.c_str(), ng.other);
    std::printf("  auth/me / nginx %.3f\n", ng.rps > 0 ? me.rps / ng.rps : 0);
    mes.push_back(me.rps);
    healths.push_back(health.rps);
    ngs.push_back(ng.rps);
    other += me.other + health.other;
  }
  ::sched_setaffinity(0, sizeof all, &all);
  nginx.reset();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("goal: auth/me >= 5000 requests/s\n");
  figure("auth/me requests/s (2 cores)", median(mes), "1/s", "nginx small file", median(ngs),
         ">= 5000/s");
  figure("healthz requests/s (2 cores)", median(healths), "1/s", "nginx small file", median(ngs),
         "-");
  if (other > 0) {
    std::fprintf(stderr, "api_bench: %ld answers other than 2xx\n", other);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return Main("api_bench", [&] { return run(argc, argv); });
}
