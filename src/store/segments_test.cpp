#include "store/segments.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/uuid.h"
#include "store/settings.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using namespace std::chrono_literals;
using testing::Failure;

class Segments : public ::testing::Test {
 protected:
  std::string pool(const std::string& name, int priority = 50) {
    return *sdb_.SQL().Value(
        "INSERT INTO storage_pools (name, path, priority) VALUES ($1, $2, $3::int) RETURNING id",
        {name, "/srv/" + name, std::to_string(priority)});
  }
  std::string camera(std::optional<std::string> poolID = {}) {
    return *sdb_.SQL().Value(
        "INSERT INTO cameras (name, host, pool_id) VALUES ('c', 'h', $1) RETURNING id", {poolID});
  }
  SegmentRecord rec(const std::string& cam, const std::string& poolID, const std::string& path,
                    int startSec, int endSec, std::int64_t bytes, bool active) {
    SegmentRecord r;
    r.CameraID = cam;
    r.PoolID = poolID;
    r.Path = cam + "/" + path;
    r.Start = t0_ + std::chrono::seconds(startSec);
    r.End = t0_ + std::chrono::seconds(endSec);
    r.Bytes = bytes;
    r.Frames = static_cast<int>(bytes / 10);
    r.Keyframes = static_cast<int>(bytes / 100);
    r.Active = active;
    return r;
  }
  void publish(const SegmentRecord& r) { base::RunSync(PublishSegment(ctx(), db(), r)); }
  bool insert(const SegmentRecord& r) { return base::RunSync(InsertSegment(ctx(), db(), r)); }
  // "pool end-second bytes frames active" of the camera's rows, by start.
  std::vector<std::string> rows(const std::string& cam) {
    std::vector<std::string> out;
    for (const auto& r : sdb_.SQL().Rows(
             "SELECT pool_id::text, extract(epoch from ts_end - $2::timestamptz)::int::text, "
             "size_bytes::text, frame_count::text, active::text "
             "FROM segments WHERE camera_id = $1 ORDER BY ts_start, path",
             {cam, base::FormatRFC3339Nano(t0_)})) {
      out.push_back((*r[0] == pa_ ? "A" : *r[0] == pb_ ? "B" : *r[0]) + " " + *r[1] + " " +
                    *r[2] + " " + *r[3] + " " + *r[4]);
    }
    return out;
  }
  std::int64_t id(const std::string& cam, const std::string& path) {
    return std::stoll(*sdb_.SQL().Value(
        "SELECT id::text FROM segments WHERE camera_id = $1 AND path = $2", {cam, cam + "/" + path}));
  }
  void SetUp() override {
    pa_ = pool("a", 60);
    pb_ = pool("b", 40);
  }
  DB& db() { return sdb_.DB(); }
  const base::Context& ctx() { return sdb_.Ctx(); }

  testing::StoreDatabase sdb_;
  base::Time t0_ = base::Time::Now().Truncate(1s) - 2h;
  std::string pa_, pb_;
};

TEST_F(Segments, PublishGivesTheRowThePublishRulesSay) {
  // Each step builds its record for the case's own camera.
  auto step = [](const char* pool, int end, std::int64_t bytes, bool active) {
    return std::make_tuple(std::string(pool), end, bytes, active);
  };
  struct Spec {
    const char* name;
    std::vector<std::tuple<std::string, int, std::int64_t, bool>> steps;
    std::vector<std::string> want;
    bool cameraExists = true;
    bool poolExists = true;
  };
  const std::vector<Spec> cases = {
      {"twice identical", {step("A", 10, 1000, true), step("A", 10, 1000, true)},
       {"A 10 1000 100 true"}},
      {"active then final larger", {step("A", 10, 1000, true), step("A", 20, 2000, false)},
       {"A 20 2000 200 false"}},
      {"final is never changed", {step("A", 20, 2000, false), step("A", 30, 3000, true),
                                  step("A", 40, 4000, false)},
       {"A 20 2000 200 false"}},
      {"stale report: fewer bytes", {step("A", 20, 2000, true), step("A", 30, 1500, true)},
       {"A 20 2000 200 true"}},
      {"shrinking report: earlier end", {step("A", 20, 2000, true), step("A", 15, 2500, true)},
       {"A 20 2000 200 true"}},
      {"another pool never moves the row", {step("A", 10, 1000, true), step("B", 20, 2000, true)},
       {"A 10 1000 100 true"}},
      {"missing camera writes nothing", {step("A", 10, 1000, true)}, {}, false},
      {"missing pool writes nothing", {step("X", 10, 1000, true)}, {}, true, false},
  };
  const std::string gone = "6a0a2f60-1111-4222-8333-944455556666";
  for (const Spec& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cam = c.cameraExists ? camera() : base::UUID::NewV4().ToString();
    for (const auto& [p, end, bytes, active] : c.steps) {
      const std::string poolID = p == "A" ? pa_ : p == "B" ? pb_ : gone;
      EXPECT_EQ(Failure(PublishSegment(ctx(), db(), rec(cam, poolID, "s.m4s", 0, end, bytes, active))),
                nullptr);
    }
    EXPECT_EQ(rows(cam), c.want);
    if (!c.cameraExists) {
      // Reconciliation's insert does not ask for the camera.
      EXPECT_TRUE(insert(rec(cam, pa_, "s.m4s", 0, 10, 1000, false)));
      EXPECT_EQ(rows(cam), std::vector<std::string>{"A 10 1000 100 false"});
    }
  }
}

TEST_F(Segments, InsertOfAnExistingFileIsFalseAndUsageFollowsRows) {
  const std::string cam = camera();
  EXPECT_TRUE(insert(rec(cam, pa_, "s.m4s", 0, 10, 1000, true)));
  EXPECT_FALSE(insert(rec(cam, pa_, "s.m4s", 0, 20, 5000, false)));
  publish(rec(cam, pa_, "s.m4s", 0, 20, 3000, false));
  publish(rec(cam, pb_, "t.m4s", 30, 40, 700, false));
  EXPECT_EQ(rows(cam), (std::vector<std::string>{"A 20 3000 300 false", "B 40 700 70 false"}));
  EXPECT_EQ(base::RunSync(PoolUsage(ctx(), db(), pa_)), 3000);
  EXPECT_EQ(base::RunSync(PoolUsage(ctx(), db(), base::UUID::NewV4().ToString())), 0);
  EXPECT_EQ(*sdb_.SQL().Value("SELECT total_bytes::text FROM archive_pool_usage WHERE pool_id = $1",
                              {pa_}),
            "3000");
  const auto sizes = base::RunSync(PoolSizes(ctx(), db()));
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{pa_, 3000}, {pb_, 700}}));
  const auto depth = base::RunSync(ArchiveDepth(ctx(), db()));
  ASSERT_EQ(depth.count(cam), 1u);
  EXPECT_EQ(depth.at(cam).Oldest, t0_);
  EXPECT_EQ(depth.at(cam).Newest, t0_ + 40s);
  EXPECT_EQ(depth.at(cam).Bytes, 3700);
  // The probes agree with the pass over every row; a camera without rows
  // and an id that is no UUID have no entry.
  publish(rec(cam, pa_, "u.m4s", 40, 45, 10, false));
  publish(rec(cam, pb_, "v.m4s", 40, 50, 10, false));
  const auto probed = base::RunSync(
      ArchiveDepthOf(ctx(), db(), {cam, camera(), "c1", base::UUID::NewV4().ToString()}));
  ASSERT_EQ(probed.size(), 1u);
  ASSERT_EQ(probed.count(cam), 1u);
  EXPECT_EQ(probed.at(cam).Oldest, t0_);
  EXPECT_EQ(probed.at(cam).Newest, t0_ + 50s);
  EXPECT_EQ(probed.at(cam).Newest, base::RunSync(ArchiveDepth(ctx(), db())).at(cam).Newest);
}

TEST_F(Segments, AudioRangesAreStoredFlatOrNull) {
  const std::string cam = camera();
  SegmentRecord with = rec(cam, pa_, "a.m4s", 0, 10, 100, false);
  with.Audio = {{0, 1500}, {4000, 9000}};
  publish(with);
  publish(rec(cam, pa_, "b.m4s", 20, 30, 100, false));
  const auto got = sdb_.SQL().Rows(
      "SELECT path, audio_ms::text FROM segments WHERE camera_id = $1 ORDER BY path", {cam});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][1], "{0,1500,4000,9000}");
  EXPECT_EQ(got[1][1], std::nullopt);
  EXPECT_EQ(audioArray({}), std::nullopt);
  EXPECT_EQ(audioArray({{-5'000'000'000, 5'000'000'000}}),
            (std::vector<std::int32_t>{INT32_MIN, INT32_MAX}));
}

TEST_F(Segments, AvailabilityMergesAcrossTheGap) {
  struct Case {
    const char* name;
    int secondStartMs;  // the first segment covers 0..300 s
    std::vector<std::pair<int, int>> want;  // seconds from t0
  };
  const std::vector<Case> cases = {
      {"1.5 s apart is one span", 301500, {{0, 600}}},
      {"2 s apart is one span", 302000, {{0, 600}}},
      {"2.5 s apart is two spans", 302500, {{0, 300}, {302, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cam = camera();
    publish(rec(cam, pa_, "1.m4s", 0, 300, 100, false));
    SegmentRecord second = rec(cam, pa_, "2.m4s", 0, 600, 100, false);
    second.Start = t0_ + std::chrono::milliseconds(c.secondStartMs);
    publish(second);
    const ArchiveSpans got =
        base::RunSync(ArchiveAvailability(ctx(), db(), cam, t0_ - 1h, t0_ + 1h, 2s));
    ASSERT_EQ(got.Video.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.Video[i].Start.Unix() - t0_.Unix(), c.want[i].first);
      EXPECT_EQ(got.Video[i].End.Unix() - t0_.Unix(), c.want[i].second);
    }
    EXPECT_TRUE(got.Audio.empty());
  }

  // Audio: pairs from each row's start; an empty pair and an odd value add
  // nothing; spans are not clipped to the asked range.
  const std::string cam = camera();
  SegmentRecord a = rec(cam, pa_, "1.m4s", 0, 10, 100, false);
  a.Audio = {{0, 1500}, {4000, 9000}, {9500, 9500}};
  publish(a);
  sdb_.SQL().Exec("UPDATE segments SET audio_ms = audio_ms || 9900 WHERE camera_id = $1", {cam});
  SegmentRecord b = rec(cam, pa_, "2.m4s", 10, 20, 100, false);
  b.Audio = {{500, 2000}};
  publish(b);
  const ArchiveSpans got = base::RunSync(ArchiveAvailability(ctx(), db(), cam, t0_ + 1s, t0_ + 15s, 2s));
  ASSERT_EQ(got.Video.size(), 1u);
  EXPECT_EQ(got.Video[0], (Availability{t0_, t0_ + 20s}));
  ASSERT_EQ(got.Audio.size(), 2u);
  EXPECT_EQ(got.Audio[0], (Availability{t0_, t0_ + 1500ms}));
  EXPECT_EQ(got.Audio[1], (Availability{t0_ + 4s, t0_ + 12s}));
}

TEST_F(Segments, ListingsOverlapAndLimit) {
  const std::string cam = camera();
  // 600 one-second rows and one "sub" row.
  sdb_.SQL().Exec(
      "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) "
      "SELECT $1, $2, $3::timestamptz + i * interval '1 second', "
      "$3::timestamptz + (i + 1) * interval '1 second', $4 || '/' || i, 10 "
      "FROM generate_series(0, 599) i",
      {cam, pa_, base::FormatRFC3339Nano(t0_), cam});
  SegmentRecord sub = rec(cam, pa_, "sub.m4s", 0, 5, 10, false);
  sub.Role = "sub";
  publish(sub);

  struct Case {
    int limit;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{{0, 500}, {-1, 500}, {5000, 500}, {2000, 601}, {10, 10}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(base::RunSync(ListSegments(ctx(), db(), cam, t0_, t0_ + 1h, c.limit)).size(), c.want);
    EXPECT_EQ(base::RunSync(PlaybackSegments(ctx(), db(), cam, t0_, t0_ + 1h, c.limit)).size(),
              std::min<std::size_t>(c.want, 600));
  }
  // [2 s, 4 s) overlaps the rows starting at 2 and 3 and the sub row; the
  // rows ending at 2 and starting at 4 only touch it.
  const auto list = base::RunSync(ListSegments(ctx(), db(), cam, t0_ + 2s, t0_ + 4s, 100));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Start, t0_);  // the sub row
  EXPECT_EQ(list[1].Start, t0_ + 2s);
  EXPECT_EQ(list[2].Start, t0_ + 3s);
  EXPECT_EQ(list[2].Bytes, 10);
  const auto play = base::RunSync(PlaybackSegments(ctx(), db(), cam, t0_ + 2s, t0_ + 4s, 100));
  ASSERT_EQ(play.size(), 2u);
  EXPECT_EQ(play[0].Role, "main");
  EXPECT_EQ(play[0].PoolPath, "/srv/a");
  EXPECT_EQ(play[0].Path, cam + "/2");

  EXPECT_EQ(base::RunSync(NextSegmentStart(ctx(), db(), cam, t0_ + 1500ms)), t0_ + 2s);
  EXPECT_EQ(base::RunSync(NextSegmentStart(ctx(), db(), cam, t0_ + 1h)), std::nullopt);

  const std::int64_t first = id(cam, "0");
  const SegmentFile f = base::RunSync(GetSegmentFile(ctx(), db(), first));
  EXPECT_EQ(f.CameraID, cam);
  EXPECT_EQ(f.PoolPath, "/srv/a");
  EXPECT_EQ(f.VolumeID, "");
  EXPECT_EQ(f.Start, t0_);
  EXPECT_EQ(f.End, t0_ + 1s);
  EXPECT_TRUE(base::is(Failure(GetSegmentFile(ctx(), db(), 987654321)), ErrNoRows));
  sdb_.SQL().Exec("UPDATE segments SET pool_id = $1 WHERE id = $2",
                  {pb_, std::to_string(first)});
  sdb_.SQL().Exec("DELETE FROM storage_pools WHERE id = $1", {pb_});
  EXPECT_TRUE(base::is(Failure(GetSegmentFile(ctx(), db(), first)), ErrNoRows));
}

TEST_F(Segments, ReconciliationReadsAndRowDeletion) {
  const std::string cam = camera();
  publish(rec(cam, pa_, "1.m4s", 0, 10, 100, false));
  publish(rec(cam, pa_, "2.m4s", 10, 20, 100, true));
  publish(rec(cam, pb_, "3.m4s", 20, 30, 100, true));
  const auto index = base::RunSync(SegmentIndex(ctx(), db(), cam, pa_));
  EXPECT_EQ(index, (std::map<std::string, base::Time>{{cam + "/1.m4s", t0_},
                                                      {cam + "/2.m4s", t0_ + 10s}}));
  EXPECT_EQ(base::RunSync(ActiveSegmentPaths(ctx(), db(), cam, pa_)),
            std::set<std::string>{cam + "/2.m4s"});
  const std::string other = camera();
  EXPECT_EQ(base::RunSync(CameraIDs(ctx(), db())), (std::set<std::string>{cam, other}));

  // Wrong start or path deletes nothing.
  base::RunSync(DeleteSegmentRow(ctx(), db(), cam, cam + "/1.m4s", t0_ + 1s));
  base::RunSync(DeleteSegmentRow(ctx(), db(), cam, cam + "/2.m4s", t0_));
  EXPECT_EQ(rows(cam).size(), 3u);
  base::RunSync(DeleteSegmentRow(ctx(), db(), cam, cam + "/1.m4s", t0_));
  EXPECT_EQ(rows(cam).size(), 2u);
}

TEST_F(Segments, CameraPoolPathFallsBackInOrder) {
  const std::string pc = pool("c", 90);
  const std::string cam = camera(pb_);
  // No rows: the assigned pool.
  EXPECT_EQ(base::RunSync(CameraPoolPath(ctx(), db(), cam)), "/srv/b");
  publish(rec(cam, pa_, "old.m4s", 0, 10, 100, false));
  publish(rec(cam, pc, "new.m4s", 20, 30, 100, false));
  EXPECT_EQ(base::RunSync(CameraPoolPath(ctx(), db(), cam)), "/srv/c");
  // The newest row's pool is gone: the assigned pool, not an older row's.
  sdb_.SQL().Exec("DELETE FROM storage_pools WHERE id = $1", {pc});
  EXPECT_EQ(base::RunSync(CameraPoolPath(ctx(), db(), cam)), "/srv/b");
  // Nothing assigned either: the pool of highest priority.
  sdb_.SQL().Exec("UPDATE cameras SET pool_id = NULL WHERE id = $1", {cam});
  EXPECT_EQ(base::RunSync(CameraPoolPath(ctx(), db(), cam)), "/srv/a");
}

TEST_F(Segments, RetentionCandidatesSkipProtectedActiveAndLeased) {
  const std::string cam = camera();
  for (int i = 0; i < 6; ++i) {
    publish(rec(cam, pa_, std::to_string(i), i * 10, i * 10 + 10, 100, i == 5));
  }
  sdb_.SQL().Exec("UPDATE segments SET protected = true WHERE path = $1", {cam + "/1"});
  auto lease = [&](const std::string& path, const char* expires) {
    sdb_.SQL().Exec(
        std::string("INSERT INTO export_leases (job_id, segment_id, ts_start, expires_at) "
                    "SELECT gen_random_uuid(), id, ts_start, ") +
            expires + " FROM segments WHERE path = $1",
        {cam + "/" + path});
  };
  lease("2", "now() + interval '1 hour'");
  lease("3", "now() - interval '1 second'");  // expired: a candidate again

  auto paths = [&](const std::vector<SegmentToDelete>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.Path.substr(cam.size() + 1));
    return out;
  };
  const auto older = base::RunSync(SegmentsOlderThan(ctx(), db(), cam, t0_ + 1h, 100));
  EXPECT_EQ(paths(older), (std::vector<std::string>{"0", "3", "4"}));
  EXPECT_EQ(older[0].PoolPath, "/srv/a");
  EXPECT_EQ(older[0].Bytes, 100);
  EXPECT_FALSE(older[0].Protected);
  EXPECT_EQ(older[0].Start, t0_);
  // The end must lie before the moment.
  EXPECT_EQ(paths(base::RunSync(SegmentsOlderThan(ctx(), db(), cam, t0_ + 41s, 100))),
            (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(paths(base::RunSync(SegmentsOlderThan(ctx(), db(), cam, t0_ + 1h, 1))),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(paths(base::RunSync(OldestSegments(ctx(), db(), pa_, 100))),
            (std::vector<std::string>{"0", "3", "4"}));
}

TEST_F(Segments, OldestSegmentsFollowsPolicyAndPriority) {
  auto setting = [&](const std::string& kind, const std::string& scope, const std::string& key,
                     const std::string& json) {
    sdb_.SQL().Exec(
        "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) "
        "VALUES ($1, $2, $3, $4::jsonb)",
        {kind, scope, key, json});
  };
  const std::string low = camera(), high = camera(), depthOnly = camera(), plain = camera();
  setting("camera", low, "camera.priority", "10");
  setting("camera", high, "camera.priority", "90");
  setting("camera", depthOnly, "recording.retention_policy", "\"depth\"");
  setting("camera", depthOnly, "camera.priority", "0");
  const std::string deleted = base::UUID::NewV4().ToString();  // no camera row any more
  int n = 0;
  for (const std::string& cam : {high, low, depthOnly, plain, deleted}) {
    for (int i = 0; i < 2; ++i, ++n) publish(rec(cam, pa_, std::to_string(i), n * 10, n * 10 + 5, 100, false));
  }
  for (int i = 0; i < 2; ++i, ++n) insert(rec(deleted, pa_, std::to_string(i), n * 10, n * 10 + 5, 100, false));
  publish(rec(plain, pb_, "elsewhere", 0, 5, 100, false));

  auto who = [&](int limit) {
    std::vector<std::string> out;
    for (const auto& d : base::RunSync(OldestSegments(ctx(), db(), pa_, limit))) {
      const std::string cam = d.Path.substr(0, d.Path.find('/'));
      out.push_back((cam == low ? "low" : cam == high ? "high" : cam == plain ? "plain" :
                     cam == deleted ? "deleted" : "depth") + d.Path.substr(d.Path.find('/')));
    }
    return out;
  };
  // System defaults: policy "both", priority 50. The deleted camera's rows
  // (inserted, with no overrides) count with the system values.
  EXPECT_EQ(who(100), (std::vector<std::string>{"low/0", "low/1", "plain/0", "plain/1",
                                                "deleted/0", "deleted/1", "high/0", "high/1"}));
  EXPECT_EQ(who(3), (std::vector<std::string>{"low/0", "low/1", "plain/0"}));

  // System "depth": only cameras that override it with "size" or "both".
  setting("system", std::string(kSystemScopeID), "recording.retention_policy", "\"depth\"");
  setting("camera", high, "recording.retention_policy", "\"size\"");
  EXPECT_EQ(who(100), (std::vector<std::string>{"high/0", "high/1"}));
}

TEST_F(Segments, PublishWaitsForTheCameraLockUnderAnyTextOfTheId) {
  const std::string cam = camera();
  std::string upper = cam;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  testing::SyncConn holder(sdb_.DSN());
  holder.Exec("BEGIN");
  holder.Exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 714238))", {cam});
  SegmentRecord r = rec(upper, pa_, "s.m4s", 0, 10, 100, false);
  r.Path = cam + "/s.m4s";
  std::exception_ptr err;
  std::thread writer([&] { err = Failure(PublishSegment(ctx(), db(), r)); });
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = *sdb_.SQL().Value(
                  "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                  "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") ==
              "1";
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waiting);
  EXPECT_EQ(rows(cam).size(), 0u);
  holder.Exec("COMMIT");
  writer.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(rows(cam).size(), 1u);
}

TEST_F(Segments, PoolChainIsSystemThenPool) {
  sdb_.SQL().Exec(
      "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES "
      "('system', '00000000-0000-0000-0000-000000000000', 'storage.commit_interval_sec', '5'), "
      "('pool', $1, 'storage.commit_interval_sec', '7')",
      {pa_});
  const config::Chain a = base::RunSync(PoolChain(ctx(), db(), pa_));
  ASSERT_EQ(a.Scopes.size(), 2u);
  EXPECT_EQ(a.Scopes[0].Scope.Kind, "system");
  EXPECT_EQ(a.Scopes[1].Scope.ID, pa_);
  EXPECT_EQ(a.Int("storage.commit_interval_sec"), 7);
  EXPECT_EQ(base::RunSync(PoolChain(ctx(), db(), pb_)).Int("storage.commit_interval_sec"), 5);
}

}  // namespace
}  // namespace korvanta::store
