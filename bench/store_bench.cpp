// Round trips of a prepared single-row insert through the connection pool.
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=55432 user=korvanta dbname=korvanta" store_bench
//
// The benchmark writes to its own table korvanta_bench_rows, which it drops
// at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/asio.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/pool.h"

namespace {

using korvanta::base::Context;
using korvanta::base::RunSync;
using korvanta::store::awaitable;
using korvanta::store::DB;

std::shared_ptr<DB> g_db;

void BM_PreparedInsert(benchmark::State& state) {
  const auto camera = korvanta::base::UUID::NewV4();
  // Parameters, not captures: the coroutine outlives the lambda object.
  RunSync([](benchmark::State& st, DB* db, korvanta::base::UUID cam) -> awaitable<void> {
    std::int64_t size = 0;
    for (auto _ : st) {
      co_await db->Exec(Context(),
                        "INSERT INTO korvanta_bench_rows (camera_id, ts_start, size_bytes) "
                        "VALUES ($1, $2, $3)",
                        cam, korvanta::base::Time::Now(), ++size);
    }
  }(state, g_db.get(), camera));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsert)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_QueryRow(benchmark::State& state) {
  RunSync([](benchmark::State& st, DB* db) -> awaitable<void> {
    for (auto _ : st) {
      std::int64_t n = 0;
      (co_await db->QueryRow(Context(), "SELECT $1::bigint + 1", std::int64_t{41})).Scan(n);
      benchmark::DoNotOptimize(n);
    }
  }(state, g_db.get()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryRow)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr,
                 "store_bench: KORVANTA_BENCH_DSN is not set (a connection string to a database "
                 "the benchmark may write to); skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  try {
    g_db = RunSync(korvanta::store::Open(Context(), dsn));
    RunSync(g_db->Exec(Context(),
                       "DROP TABLE IF EXISTS korvanta_bench_rows; "
                       "CREATE TABLE korvanta_bench_rows (id bigint GENERATED ALWAYS AS IDENTITY, "
                       "camera_id uuid NOT NULL, ts_start timestamptz NOT NULL, "
                       "size_bytes bigint NOT NULL)"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  try {
    RunSync(g_db->Exec(Context(), "DROP TABLE IF EXISTS korvanta_bench_rows"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
  }
  g_db->Close();
  benchmark::Shutdown();
  return 0;
}
