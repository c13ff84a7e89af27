// Shared parts of the benchmarks that run korvanta-server as a child: a
// fresh database in the bench cluster, the server started and signed in,
// and the CPU and memory figures of a process read from /proc.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"

namespace korvanta::bench {

using namespace std::chrono_literals;

// The throw-away databases come from the cluster KORVANTA_BENCH_DSN names
// (scripts/bench starts one), so each benchmark gets an empty database of
// its own; KORVANTA_TESTDB, when set, is used as the tests use it.
inline void UseBenchCluster(const char* prog) {
  if (std::getenv("KORVANTA_TESTDB") != nullptr) return;
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr) {
    std::fprintf(stderr,
                 "%s: KORVANTA_BENCH_DSN is not set (a connection string of a superuser of a "
                 "throw-away cluster, e.g. from scripts/testdb start DIR)\n",
                 prog);
    std::exit(2);
  }
  static std::string dir = [] {
    std::string t = "/tmp/korvanta-benchdsn-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::exit(2);
    return t;
  }();
  std::ofstream(dir + "/dsn") << dsn << "\n";
  std::atexit([] { std::filesystem::remove_all(dir); });
  ::setenv("KORVANTA_TESTDB", dir.c_str(), 1);
}

inline double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Fields 3 (state) to `last` of /proc/PID/stat, in order; fewer when the
// process is gone.
inline std::vector<std::string> StatFieldsOf(pid_t pid, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const auto close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 2));
  for (std::string f; static_cast<int>(fields.size()) < last - 2 && rest >> f;) fields.push_back(f);
  return fields;
}

// User and system CPU seconds of a process (its children not counted).
inline std::pair<double, double> UserSystemCPUOf(pid_t pid) {
  const auto f = StatFieldsOf(pid, 15);  // utime is 14, stime 15
  if (f.size() < 13) return {0, 0};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {std::stod(f[11]) / tick, std::stod(f[12]) / tick};
}

// /proc's directory of each live thread of a process.
inline std::vector<std::filesystem::path> ThreadDirsOf(pid_t pid) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    dirs.push_back(t.path());
  }
  return dirs;
}

// CPU time of a process's live threads so far, in seconds, from the
// kernel's run time of each in nanoseconds: /proc's utime and stime come in
// 10 ms ticks, too coarse for a window in which a player costs some tens of
// ms. A thread that ended takes its time with it.
inline double RunTimeOf(pid_t pid) {
  double ns = 0;
  for (const auto& t : ThreadDirsOf(pid)) {
    std::ifstream in(t / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

// Minor page faults of a process so far (its children not counted).
inline double MinorFaultsOf(pid_t pid) {
  const auto f = StatFieldsOf(pid, 10);  // minflt is 10
  return f.size() < 8 ? 0 : std::stod(f[7]);
}

inline double CPUOf(pid_t pid) {
  const auto [u, s] = UserSystemCPUOf(pid);
  return u + s;
}

// `perf record -g` of pid for the given seconds into file, when
// KORVANTA_BENCH_PERF names a prefix (file is then prefix-name.data);
// otherwise null. The profile costs the process some CPU of its own, so
// figures of a profiled window are for the profile only.
inline std::unique_ptr<base::Child> StartPerf(pid_t pid, int seconds, const std::string& name) {
  const char* prefix = std::getenv("KORVANTA_BENCH_PERF");
  if (prefix == nullptr || *prefix == 0) return nullptr;
  base::ChildOptions po;
  po.argv = {"perf", "record", "-g", "-o", std::string(prefix) + "-" + name + ".data", "-p",
             std::to_string(pid), "--", "sleep", std::to_string(seconds)};
  po.in = base::Stdio::Null;
  po.out = base::Stdio::Null;
  po.err = base::Stdio::Null;
  return base::Child::Start(po);
}

// Context switches of all threads of a process so far (voluntary and
// not): each sleep and wake-up of a thread is one.
inline double SwitchesOf(pid_t pid) {
  double n = 0;
  for (const auto& t : ThreadDirsOf(pid)) {
    std::ifstream in(t / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// Resident set in MiB.
inline double RSSOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Open descriptors of a process.
inline int FilesOf(pid_t pid) {
  int n = 0;
  const std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd | wc -l";
  n = std::atoi(server::looptest::sh(cmd).c_str());
  return n;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs a benchmark's body; a failure is reported with exit status 1 once
// everything it set up is gone.
template <class F>
int Main(const char* prog, F body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    return 1;
  }
}

// KORVANTA_BENCH_WRAP: words of a command the server runs under, which must
// exec the rest (env LD_PRELOAD=... for a heap profiler), so that stopping
// it stops the server; empty when unset.
inline std::vector<std::string> WrapPrefix() {
  std::vector<std::string> words;
  const char* wrap = std::getenv("KORVANTA_BENCH_WRAP");
  if (wrap == nullptr) return words;
  std::istringstream in(wrap);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// korvanta-server on a loopback port with its own data directory, signed in
// as admin. Set-up (cameras, settings) goes into the database before Start.
class Server {
 public:
  explicit Server(const char* prog) { UseBenchCluster(prog); db_.emplace(); }
  ~Server() {
    if (proc_) {
      proc_->Terminate();
      proc_->Wait();
    }
  }

  testing::StoreDatabase& DB() { return *db_; }
  const std::string& Dir() const { return dir_.path(); }
  std::string Archive() const { return dir_.path() + "/archive"; }

  void Start() {
    port_ = server::looptest::freePort();
    server::WithoutUpdateChecks(db_->DSN());
    proc_ = std::make_unique<server::ServerProcess>(
        std::vector<std::string>{"-data", Archive(), "-dsn", db_->DSN(), "-listen",
                                 "127.0.0.1:" + std::to_string(port_)},
        WrapPrefix());
    if (!testing::Eventually(
            [&] { return proc_->Log().find("интерфейс слушает") != std::string::npos; }, 120s)) {
      Fail("the server did not come up");
    }
    std::string password;
    std::ifstream(dir_.path() + "/admin-password") >> password;
    const std::string key = "korvanta_session=";
    std::string out;
    // A server still busy starting its channels may refuse a sign-in.
    for (int attempt = 0; attempt < 30 && out.find(key) == std::string::npos; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(2s);
      out = server::looptest::sh(
          "curl -s -i -X POST -H 'Content-Type: application/json' -d "
          "'{\"username\":\"admin\",\"password\":\"" +
          password + "\"}' " + Base() + "/api/v1/auth/login");
    }
    auto at = out.find(key);
    if (at == std::string::npos) Fail("sign-in failed: " + out);
    at += key.size();
    token_ = out.substr(at, out.find_first_of(";\r\n", at) - at);
  }

  // Waits for a condition of the database, or stops the benchmark.
  void Await(const std::string& what, const std::string& sql, base::Duration bound = 120s) {
    if (!testing::Eventually(
            [&] {
              auto v = db_->SQL().Value(sql);
              return v && *v == "t";
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(bound))) {
      Fail(what);
    }
  }

  // Ends the benchmark; Main catches it, so the server, its data and its
  // database are cleaned up.
  [[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why + "\n" + (proc_ ? proc_->Log() : std::string()));
  }

  int Port() const { return port_; }
  pid_t Pid() const { return proc_->Pid(); }
  const std::string& Token() const { return token_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() { return proc_->Log(); }

 private:
  std::optional<testing::StoreDatabase> db_;
  testing::TempDir dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<server::ServerProcess> proc_;
};

}  // namespace korvanta::bench
