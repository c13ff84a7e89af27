// Reconciliation passes over a large pool, beside `find <pool> -name
// '*.m4s' | wc -l` on the same tree in the same run:
//   idle:    every file catalogued, nothing to do (goal: at most 3x the find)
//   markers: files recorded by the segmenter whose rows are gone, recovered
//            from their commit markers
//
//   KORVANTA_BENCH_DSN=... build/bin/reconcile_bench [files] [recovered]
//
// The DSN names an empty database (it is migrated). Defaults: 100000 idle
// files over 10 cameras, 1000 recovered files.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/process.h"
#include "reconcile/reconcile.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/pools.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using namespace korvanta;
using namespace std::chrono_literals;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - t0);
}

// CPU seconds of this process so far (user and system).
double cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double findTime(const std::string& pool) {
  base::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "find '" + pool + "' -name '*.m4s' | wc -l"};
  base::ProcessResult r;
  const double t = timed([&] { r = base::RunProcess(base::Context(), o); });
  std::printf("  find counted %s", r.out.c_str());
  return t;
}

void silent(base::log::Level, std::string_view, std::initializer_list<base::log::Field>) {}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("KORVANTA_BENCH_DSN");
  if (!dsn || !*dsn) {
    std::fprintf(stderr, "KORVANTA_BENCH_DSN names the database to use\n");
    return 2;
  }
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  const long recovered = argc > 2 ? std::atol(argv[2]) : 1000;
  const int cameras = 10;
  base::Context ctx;
  auto db = base::RunSync(store::Open(ctx, dsn));
  base::RunSync(store::Migrate(ctx, *db));
  base::RunSync(store::EnsurePartitions(ctx, *db, 2, 1));
  korvanta::testing::SyncConn sql(dsn);

  korvanta::testing::TempDir dir;
  const std::string pool = dir.path() + "/pool";
  fs::create_directories(pool);
  const std::string pool_id = base::RunSync(store::CreatePool(ctx, *db, "bench", pool, 50));

  // Idle tree: small files in the recorder's layout, one a minute, all catalogued.
  const base::Time t0 = (base::Time::Now() - 20 * 24h).Truncate(1h);
  std::vector<std::string> cams;
  for (int c = 0; c < cameras; ++c) {
    cams.push_back(*sql.Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id",
                              {"bench-" + std::to_string(c)}));
  }
  const double made = timed([&] {
    for (int c = 0; c < cameras; ++c) {
      std::string values;
      long in_batch = 0;
      const auto flush = [&] {
        if (values.empty()) return;
        sql.Exec("INSERT INTO segments (camera_id, pool_id, role, ts_start, ts_end, path, "
                 "size_bytes, frame_count, keyframes) VALUES " + values);
        values.clear();
        in_batch = 0;
      };
      for (long i = 0; i < files / cameras; ++i) {
        const base::Time t = t0 + std::chrono::minutes(i);
        const std::string rel = recorder::SegmentPath(cams[c], "main", t);
        const fs::path p = fs::path(pool) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        if (!values.empty()) values += ",";
        values += "('" + cams[c] + "','" + pool_id + "','main','" + base::FormatRFC3339Nano(t) +
                  "','" + base::FormatRFC3339Nano(t + 60s) + "','" + rel + "',1,1500,60)";
        if (++in_batch == 5000) flush();
      }
      flush();
    }
  });
  std::printf("idle tree: %ld files, %d cameras, made in %.1f s\n", files, cameras, made);
  // Warm the page cache for both alike.
  findTime(pool);
  const double find_idle = findTime(pool);
  reconcile::Result idle;
  double pass_idle = 1e9, pass_cpu = 0, first = 0;
  for (int i = 0; i < 3; ++i) {  // the best of three, as find had its warm cache
    const double c0 = cpu();
    const double t = timed([&] {
      idle = base::RunSync(reconcile::Run(ctx, db, pool, reconcile::Logger(silent)));
    });
    if (i == 0) first = t;
    if (t < pass_idle) {
      pass_idle = t;
      pass_cpu = cpu() - c0;
    }
  }
  std::printf("first idle pass: %.3f s\n", first);
  std::printf("idle pass: %.3f s, %.3f s CPU here (files %lld, recovered %lld); find: %.3f s; "
              "ratio %.2f (goal <= 3)\n",
              pass_idle, pass_cpu, static_cast<long long>(idle.FilesFound),
              static_cast<long long>(idle.Recovered), find_idle, pass_idle / find_idle);

  // Recovery from markers: real files of one group each from the segmenter.
  if (recovered > 0) {
    korvanta::testing::TempDir media;
    const auto clip = recorder::testing::MakeClip(media.path(), "320x240", 25, 25);
    const std::string cam =
        *sql.Value("INSERT INTO cameras (name, host) VALUES ('bench-rec', 'h') RETURNING id");
    recorder::Config c;
    c.Root = pool;
    c.PoolID = pool_id;
    c.CameraID = cam;
    const double wrote = timed([&] {
      for (long i = 0; i < recovered; ++i) {
        recorder::Segmenter s({}, c);
        for (const auto& f :
             recorder::testing::Frames(clip, 0, 25, t0 + std::chrono::minutes(i), 40ms)) {
          s.Write(f);
        }
        s.Close();
      }
    });
    // Old enough to count as closed.
    for (const auto& e : fs::recursive_directory_iterator(pool + "/" + cam)) {
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
    }
    std::printf("recovery tree: %ld more files written in %.1f s\n", recovered, wrote);
    const double find_rec = findTime(pool);
    reconcile::Result rec;
    const double pass_rec = timed([&] {
      rec = base::RunSync(reconcile::Run(ctx, db, pool, reconcile::Logger(silent)));
    });
    std::printf("recovery pass: %.3f s (recovered %lld, deferred %lld); find: %.3f s\n", pass_rec,
                static_cast<long long>(rec.Recovered), static_cast<long long>(rec.Deferred),
                find_rec);
  }
  db->Close();
  return 0;
}
