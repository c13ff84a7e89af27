// Sign-in refusals: an unknown user name against a known user with a wrong
// password. Both must cost one password derivation, so their medians should
// lie within 25 % of each other; the program prints the ratio at the end.
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=55432 user=korvanta dbname=bench" auth_bench
//
// The database is migrated first. The benchmark adds its own user
// korvanta_bench_signin, which it removes at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/sessions.h"
#include "store/users.h"

namespace {

using korvanta::base::Context;
using korvanta::base::RunSync;
using korvanta::store::awaitable;
using korvanta::store::DB;

constexpr const char* kUser = "korvanta_bench_signin";
constexpr const char* kPassword = "bench password 1";
constexpr const char* kWrongPassword = "bench password 2";
constexpr int kIterations = 20;

std::shared_ptr<DB> g_db;
// Median of one sign-in, in milliseconds, per case; 0 when the case failed.
double g_unknownMs = 0;
double g_wrongMs = 0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One refused sign-in; its duration in milliseconds. Any outcome but the
// refusal is an error of the benchmark.
awaitable<double> refusedSignIn(DB* db, std::string name, std::string password) {
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr err;
  try {
    co_await korvanta::store::Authenticate(Context(), *db, std::move(name), std::move(password));
  } catch (...) {
    err = std::current_exception();
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!err) throw std::runtime_error("sign-in was accepted");
  if (!korvanta::base::is(err, korvanta::store::ErrInvalidCredentials)) std::rethrow_exception(err);
  co_return took.count();
}

// Clears the failure counter, so that twenty wrong passwords never lock the
// account and every check takes the password path.
awaitable<void> clearFailures(DB* db) {
  co_await db->Exec(Context(),
                    "UPDATE users SET failed_logins = 0, locked_until = NULL "
                    "WHERE username = $1",
                    std::string(kUser));
}

void run(benchmark::State& state, const char* name, const char* password, bool reset,
         double* medianOut) {
  std::vector<double> times;
  try {
    RunSync([](benchmark::State& st, DB* db, std::string n, std::string pw, bool rs,
               std::vector<double>* out) -> awaitable<void> {
      // Warms the pool's connection and the blocking pool; not counted.
      co_await refusedSignIn(db, n, pw);
      for (auto _ : st) {
        if (rs) {
          st.PauseTiming();
          co_await clearFailures(db);
          st.ResumeTiming();
        }
        out->push_back(co_await refusedSignIn(db, n, pw));
      }
      if (rs) co_await clearFailures(db);
    }(state, g_db.get(), name, password, reset, &times));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  *medianOut = median(times);
  state.counters["median_ms"] = *medianOut;
}

void BM_SignInUnknownUser(benchmark::State& state) {
  run(state, "korvanta_bench_nobody", kPassword, false, &g_unknownMs);
}
BENCHMARK(BM_SignInUnknownUser)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SignInWrongPassword(benchmark::State& state) {
  run(state, kUser, kWrongPassword, true, &g_wrongMs);
}
BENCHMARK(BM_SignInWrongPassword)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

awaitable<void> removeUser(DB* db) {
  co_await db->Exec(Context(), "DELETE FROM users WHERE lower(username) = lower($1)",
                    std::string(kUser));
}

awaitable<void> prepare(DB* db) {
  co_await korvanta::store::Migrate(Context(), *db);
  co_await korvanta::store::EnsureRoles(Context(), *db);
  // A user left over from an aborted run would carry its old counter.
  co_await removeUser(db);
  co_await korvanta::store::CreateUser(Context(), *db, kUser, "Bench", kPassword, "");
}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr,
                 "auth_bench: KORVANTA_BENCH_DSN is not set (a connection string to a database "
                 "the benchmark may migrate and write to); skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  try {
    g_db = RunSync(korvanta::store::Open(Context(), dsn));
    RunSync(prepare(g_db.get()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auth_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  try {
    RunSync(removeUser(g_db.get()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auth_bench: %s\n", e.what());
  }
  g_db->Close();
  benchmark::Shutdown();

  if (g_unknownMs > 0 && g_wrongMs > 0) {
    const double ratio = g_unknownMs / g_wrongMs;
    const double spread = std::max(g_unknownMs, g_wrongMs) / std::min(g_unknownMs, g_wrongMs);
    std::printf(
        "sign-in median: unknown user %.3f ms, wrong password %.3f ms; "
        "unknown/wrong = %.3f (%s 25 %%)\n",
        g_unknownMs, g_wrongMs, ratio, spread <= 1.25 ? "within" : "NOT within");
  }
  return 0;
}
