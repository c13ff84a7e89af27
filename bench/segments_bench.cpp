// The segment catalogue at 1,000,000 rows: the per-pool and retention
// queries, and PublishSegment from 100 recording cameras.
//
//   KORVANTA_BENCH_DSN="host=127.0.0.1 port=5432 user=postgres dbname=bench" segments_bench
//
// The database is migrated and filled once (100 cameras, 10,000 segments
// each over 60 days, 80 cameras on pool "bench-a", 20 on "bench-b"); later
// runs reuse the rows. KORVANTA_BENCH_NO_POOL_INDEX=1 drops the per-pool
// index first, to compare the queries without it; otherwise it is put back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/format.h"
#include "base/time.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/segments.h"

namespace {

using korvanta::base::Context;
using korvanta::base::RunSync;
using korvanta::base::Time;
using korvanta::store::awaitable;
using korvanta::store::DB;

constexpr int kCameras = 100;
constexpr int kPerCamera = 10000;

std::shared_ptr<DB> g_db;
std::string g_poolA, g_poolB;
std::vector<std::string> g_cameras;  // the first 80 record to pool A

std::string text(const std::string& sql) {
  std::string v;
  (RunSync(g_db->QueryRow(Context(), sql))).Scan(v);
  return v;
}

void fill() {
  Context ctx;
  RunSync(korvanta::store::Migrate(ctx, *g_db));
  RunSync(korvanta::store::EnsurePartitions(ctx, *g_db, 3, 1));
  RunSync(g_db->Exec(ctx,
                     "INSERT INTO storage_pools (name, path) VALUES ('bench-a', '/bench/a'), "
                     "('bench-b', '/bench/b') ON CONFLICT DO NOTHING"));
  g_poolA = text("SELECT id::text FROM storage_pools WHERE name = 'bench-a'");
  g_poolB = text("SELECT id::text FROM storage_pools WHERE name = 'bench-b'");
  const int have = std::stoi(text("SELECT count(*)::text FROM cameras WHERE host = 'bench'"));
  if (have < kCameras) {
    RunSync(g_db->Exec(ctx, korvanta::base::sprintf(
                                "INSERT INTO cameras (name, host) SELECT 'bench ' || i, 'bench' "
                                "FROM generate_series(%d, %d) i",
                                have + 1, kCameras)));
  }
  korvanta::store::Rows rows = RunSync(
      g_db->Query(ctx, "SELECT id::text FROM cameras WHERE host = 'bench' ORDER BY name"));
  while (rows.Next()) {
    std::string id;
    rows.Scan(id);
    g_cameras.push_back(id);
  }
  const std::int64_t segs = std::stoll(text("SELECT count(*)::text FROM segments"));
  if (segs < static_cast<std::int64_t>(kCameras) * kPerCamera) {
    std::fprintf(stderr, "segments_bench: filling the catalogue, once\n");
    // Triggers off for the fill (a superuser's session); the usage totals
    // are computed afterwards.
    RunSync([](Context c) -> awaitable<void> {
      korvanta::store::Conn conn = co_await g_db->Acquire(c);
      co_await conn.Exec(c, "SET session_replication_role = replica");
      co_await conn.Exec(
          c, korvanta::base::sprintf(
                 "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes, "
                 "frame_count, keyframes, protected, active) "
                 "SELECT c.id, CASE WHEN c.n <= 80 THEN '%s'::uuid ELSE '%s'::uuid END, "
                 "now() - interval '60 days' + i * interval '518 seconds', "
                 "now() - interval '60 days' + i * interval '518 seconds' + interval '500 seconds', "
                 "c.id::text || '/' || i || '.m4s', 4000000, 12500, 250, i %% 97 = 0, i = %d "
                 "FROM (SELECT id, row_number() OVER (ORDER BY name) AS n FROM cameras "
                 "WHERE host = 'bench') c CROSS JOIN generate_series(0, %d) i",
                 g_poolA, g_poolB, kPerCamera - 1, kPerCamera - 1));
      co_await conn.Exec(c, "SET session_replication_role = DEFAULT");
      co_await conn.Exec(c,
                         "INSERT INTO archive_pool_usage (pool_id, total_bytes, protected_bytes) "
                         "SELECT pool_id, sum(size_bytes), "
                         "COALESCE(sum(size_bytes) FILTER (WHERE protected), 0) "
                         "FROM segments GROUP BY pool_id ON CONFLICT (pool_id) DO UPDATE SET "
                         "total_bytes = EXCLUDED.total_bytes, "
                         "protected_bytes = EXCLUDED.protected_bytes");
    }(ctx));
  }
  const char* off = std::getenv("KORVANTA_BENCH_NO_POOL_INDEX");
  if (off != nullptr && std::string(off) == "1") {
    RunSync(g_db->Exec(ctx, "DROP INDEX IF EXISTS segments_pool_camera_time_idx"));
  } else {
    RunSync(g_db->Exec(ctx,
                       "CREATE INDEX IF NOT EXISTS segments_pool_camera_time_idx "
                       "ON segments (pool_id, camera_id, ts_start) INCLUDE (size_bytes)"));
  }
  RunSync(g_db->Exec(ctx, "VACUUM ANALYZE segments"));
}

template <class F>
void loop(benchmark::State& state, F body) {
  for (auto _ : state) RunSync(body());
  state.SetItemsProcessed(state.iterations());
}

// Pool B holds a fifth of the rows; pool A the rest.
const std::string& poolOf(benchmark::State& state) { return state.range(0) == 0 ? g_poolA : g_poolB; }
const std::string& cameraOf(benchmark::State& state) {
  return state.range(0) == 0 ? g_cameras.front() : g_cameras.back();
}

void BM_OldestSegments(benchmark::State& state) {
  const std::string pool = poolOf(state);
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::OldestSegments(Context(), *g_db, pool, 200);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_OldestSegments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoolUsage(benchmark::State& state) {
  const std::string pool = poolOf(state);
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::PoolUsage(Context(), *g_db, pool);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_PoolUsage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentIndex(benchmark::State& state) {
  const std::string pool = poolOf(state), cam = cameraOf(state);
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::SegmentIndex(Context(), *g_db, cam, pool);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_SegmentIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ActiveSegmentPaths(benchmark::State& state) {
  const std::string pool = poolOf(state), cam = cameraOf(state);
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::ActiveSegmentPaths(Context(), *g_db, cam, pool);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_ActiveSegmentPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentsOlderThan(benchmark::State& state) {
  const std::string cam = cameraOf(state);
  const Time before = Time::Now() - std::chrono::hours(24 * 30);
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::SegmentsOlderThan(Context(), *g_db, cam, before, 200);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_SegmentsOlderThan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSegmentsLastHour(benchmark::State& state) {
  const std::string cam = cameraOf(state);
  const Time now = Time::Now();
  loop(state, [&]() -> awaitable<void> {
    auto v = co_await korvanta::store::ListSegments(Context(), *g_db, cam,
                                                    now - std::chrono::hours(1), now, 500);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_ListSegmentsLastHour)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One writer, as the publisher has: every commit of every camera is one
// PublishSegment growing that camera's active segment. The cameras need
// kCameras / commit interval (2 s) = 50 statements a second.
void BM_PublishSegment(benchmark::State& state) {
  std::vector<korvanta::store::SegmentRecord> open(kCameras);
  const Time start = Time::Now().TruncateMicro();
  for (int i = 0; i < kCameras; ++i) {
    auto& r = open[i];
    r.CameraID = g_cameras[i];
    r.PoolID = i < 80 ? g_poolA : g_poolB;
    r.Start = start;
    r.End = start;
    r.Path = r.CameraID + "/bench-" + std::to_string(start.UnixMicro()) + ".m4s";
    r.Active = true;
    r.Audio = {{0, 1000}};
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  std::size_t next = 0;
  for (auto _ : state) {
    auto& r = open[next++ % open.size()];
    r.Bytes += 1'000'000;
    r.End = r.End + std::chrono::seconds(2);
    r.Frames += 50;
    r.Keyframes += 1;
    r.Audio.back().second += 2000;
    const auto t = korvanta::base::MonoClock::now();
    RunSync(korvanta::store::PublishSegment(Context(), *g_db, r));
    latencies.push_back(
        std::chrono::duration<double, std::milli>(korvanta::base::MonoClock::now() - t).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["statements_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["needed_per_s"] = kCameras / 2.0;
  // The bench's own rows go again, so reruns start from the same catalogue.
  RunSync(g_db->Exec(Context(), "DELETE FROM segments WHERE path LIKE '%/bench-%'"));
}
BENCHMARK(BM_PublishSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr,
                 "segments_bench: KORVANTA_BENCH_DSN is not set (a connection string to a "
                 "database the benchmark may fill with 1,000,000 segment rows); skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  try {
    g_db = RunSync(korvanta::store::Open(Context(), dsn));
    fill();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "segments_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_db->Close();
  return 0;
}
