#include "store/protection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "store/leases.h"
#include "store/segments.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using testing::Failure;
using std::chrono::minutes;

// A pool and a camera on it, with segments written as the catalogue does.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = newPool();
    cam_ = newCamera(pool_);
    t0_ = base::Time::Now().Truncate(std::chrono::hours(1)) - std::chrono::hours(2);
  }
  std::string newPool() {
    const std::string n = std::to_string(++pools_);
    return *db_.SQL().Value(
        "INSERT INTO storage_pools (name, path) VALUES ($1, '/srv/pool-' || $1) RETURNING id",
        {n});
  }
  std::string newCamera(const std::string& pool) {
    return *db_.SQL().Value(
        "INSERT INTO cameras (name, host, pool_id) VALUES ('c', 'h', $1) RETURNING id", {pool});
  }
  base::Time at(int minute) const { return t0_ + minutes(minute); }
  // A segment [minute, minute + len) of the camera; answers its id.
  std::string segment(int minute, std::int64_t bytes, bool isProtected = false,
                      bool active = false, int len = 1, std::string cam = {},
                      std::string pool = {}) {
    if (cam.empty()) cam = cam_;
    if (pool.empty()) pool = pool_;
    return *db_.SQL().Value(
        "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes, "
        "protected, active) VALUES ($1::uuid, $2::uuid, $3::timestamptz, $4::timestamptz, "
        "$1::uuid::text || '/main/' || $5::text || '.m4s', $6::bigint, $7::bool, $8::bool) "
        "RETURNING id",
        {cam, pool, base::FormatRFC3339Nano(at(minute)),
         base::FormatRFC3339Nano(at(minute + len)), std::to_string(minute),
         std::to_string(bytes), isProtected ? "true" : "false", active ? "true" : "false"});
  }
  std::string reaction() {
    return *db_.SQL().Value(
        "INSERT INTO reactions (name, event_type, action) VALUES ('r', 'motion', 'protect') "
        "RETURNING id");
  }
  void setQuota(const std::string& value) {
    db_.SQL().Exec(
        "INSERT INTO settings_overrides (scope_kind, param_key, value) "
        "VALUES ('system', 'storage.protected_quota_percent', $1::jsonb)",
        {value});
  }
  std::string usage(const std::string& pool) {
    return *db_.SQL().Value(
        "SELECT total_bytes || '/' || protected_bytes FROM archive_pool_usage WHERE pool_id = $1",
        {pool});
  }
  std::string flags(const std::string& id) {
    return *db_.SQL().Value(
        "SELECT protected::text || ',' || protection_suppressed::text FROM segments "
        "WHERE id = $1::bigint",
        {id});
  }
  std::vector<testing::Row> windows() {
    return db_.SQL().Rows(
        "SELECT ts_from, ts_to, last_error FROM archive_protection_windows ORDER BY ts_from");
  }
  static std::string text(base::Time t) {
    // As the test connection prints a timestamptz in UTC.
    std::string s = base::FormatRFC3339Nano(t);
    s[10] = ' ';
    s.replace(s.size() - 1, 1, "+00");
    return s;
  }
  std::int64_t protect(int from, int to, bool on = true) {
    return base::RunSync(ProtectRangeChecked(db_.Ctx(), db_.DB(), cam_, at(from), at(to), on));
  }

  testing::StoreDatabase db_;
  int pools_ = 0;
  std::string pool_, cam_;
  base::Time t0_;
};

TEST_F(Archive, QuotaAdmitsExactlyUpToTheLimit) {
  // Quota 20 % (the default), 1000 bytes in the pool, 150 of them protected.
  struct Case {
    std::int64_t adding;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{50, true}, {51, false}}) {
    SCOPED_TRACE(c.adding);
    pool_ = newPool();
    cam_ = newCamera(pool_);
    segment(0, 150, true);
    const std::string target = segment(1, c.adding);
    segment(2, 850 - c.adding);
    auto err = Failure(ProtectRangeChecked(db_.Ctx(), db_.DB(), cam_, at(1), at(2), true));
    if (c.passes) {
      EXPECT_FALSE(err) << base::message(err);
      EXPECT_EQ(usage(pool_), "1000/200");
      EXPECT_EQ(flags(target), "true,false");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::is(err, ErrProtectedQuota));
      EXPECT_EQ(base::message(err), "исчерпана квота защищённых записей (предел 20 %)");
      EXPECT_EQ(usage(pool_), "1000/150");
      EXPECT_EQ(flags(target), "false,false");
    }
  }
}

TEST_F(Archive, QuotaArithmeticIsExactOnHugePools) {
  // 5k bytes with quota 20: k protected bytes pass, k + 1 fail. In double
  // precision both products round to the same value.
  const std::int64_t k = std::int64_t{1} << 58;
  for (const auto& [extra, passes] : std::vector<std::pair<std::int64_t, bool>>{{0, true},
                                                                                {1, false}}) {
    SCOPED_TRACE(extra);
    pool_ = newPool();
    cam_ = newCamera(pool_);
    segment(0, k - 1000, true);
    segment(1, 1000 + extra);
    segment(2, 5 * k - (k - 1000) - (1000 + extra));
    auto err = Failure(ProtectRangeChecked(db_.Ctx(), db_.DB(), cam_, at(1), at(2), true));
    EXPECT_EQ(!err, passes) << base::message(err);
  }
}

TEST_F(Archive, ProtectAndUnprotect) {
  const std::string a = segment(0, 100), b = segment(1, 100, false, true), c = segment(5, 100);
  // Another camera's segment in the same span is never touched.
  const std::string other = segment(0, 10000, false, false, 3, newCamera(pool_));

  EXPECT_EQ(protect(0, 2), 2);  // the active one included
  EXPECT_EQ(flags(a), "true,false");
  EXPECT_EQ(flags(b), "true,false");
  EXPECT_EQ(flags(c), "false,false");
  EXPECT_EQ(flags(other), "false,false");
  EXPECT_EQ(usage(pool_), "10300/200");

  // Already protected rows never fail on the quota, even over it.
  setQuota("1");
  EXPECT_EQ(protect(0, 2), 2);
  db_.SQL().Exec("DELETE FROM settings_overrides");
  // Touching ranges do not overlap.
  EXPECT_EQ(protect(2, 5), 0);

  // Taking protection away is never refused and suppresses event windows.
  setQuota("5");
  EXPECT_EQ(protect(0, 2, false), 2);
  EXPECT_EQ(flags(a), "false,true");
  EXPECT_EQ(usage(pool_), "10300/0");
  db_.SQL().Exec("DELETE FROM settings_overrides");
  db_.SQL().Exec(
      "INSERT INTO archive_protection_windows (camera_id, reaction_id, ts_from, ts_to) "
      "VALUES ($1, $2, $3::timestamptz, $4::timestamptz)",
      {cam_, reaction(), base::FormatRFC3339Nano(at(0)), base::FormatRFC3339Nano(at(10))});
  db_.SQL().Exec("UPDATE segments SET size_bytes = 150, ts_end = ts_end + interval '1 second' "
                 "WHERE id = $1::bigint",
                 {b});
  EXPECT_EQ(flags(b), "false,true");  // grew inside the window, still suppressed
  EXPECT_EQ(flags(segment(3, 100)), "true,false");  // a new one is protected
}

TEST_F(Archive, RefusalsChangeNothing) {
  segment(0, 100);
  struct Case {
    const char* name;
    std::string quota;  // stored system quota, "" for none
    int from, to;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty range", "", 3, 3, "неверный интервал защиты"},
      {"reversed range", "", 3, 1, "неверный интервал защиты"},
      {"quota above 90", "95", 0, 1, "неверная квота защищённых записей"},
      {"quota not a number", "\"x\"", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.SQL().Exec("DELETE FROM settings_overrides");
    if (!c.quota.empty()) setQuota(c.quota);
    auto err = Failure(ProtectRangeChecked(db_.Ctx(), db_.DB(), cam_, at(c.from), at(c.to), true));
    ASSERT_TRUE(err);
    if (!c.message.empty()) {
      EXPECT_NE(base::message(err).find(c.message), std::string::npos) << base::message(err);
    }
    err = Failure(ProtectEventRange(db_.Ctx(), db_.DB(), cam_, reaction(), at(c.from), at(c.to)));
    ASSERT_TRUE(err);
    EXPECT_EQ(usage(pool_), "100/0");
    EXPECT_TRUE(windows().empty());
  }
  // Quota 0: no limit at all.
  db_.SQL().Exec("DELETE FROM settings_overrides");
  setQuota("0");
  EXPECT_EQ(protect(0, 1), 1);
}

TEST_F(Archive, EventRangeOfAMissingCameraOrOverTheQuota) {
  auto err = Failure(ProtectEventRange(db_.Ctx(), db_.DB(), "0b7a2f60-1111-4222-8333-944455556666",
                                       reaction(), at(0), at(1)));
  EXPECT_TRUE(base::is(err, ErrNoRows)) << base::message(err);

  segment(0, 100);
  const std::string seg = segment(1, 100);
  setQuota("10");
  err = Failure(ProtectEventRange(db_.Ctx(), db_.DB(), cam_, reaction(), at(1), at(2)));
  EXPECT_TRUE(base::is(err, ErrProtectedQuota));
  EXPECT_EQ(base::message(err), "исчерпана квота защищённых записей (предел 10 %)");
  EXPECT_EQ(flags(seg), "false,false");
  EXPECT_TRUE(windows().empty());
}

TEST_F(Archive, WindowsProtectWhatIsRecordedLater) {
  const std::string r = reaction();
  // Room under the quota for what follows.
  segment(0, 100000, false, false, 1, newCamera(pool_));
  // Nothing recorded yet: the window alone is kept.
  base::RunSync(ProtectEventRange(db_.Ctx(), db_.DB(), cam_, r, at(10), at(12)));
  ASSERT_EQ(windows().size(), 1u);

  const std::string inside = segment(11, 100, false, true);
  const std::string after = segment(12, 100);
  EXPECT_EQ(flags(inside), "true,false");
  EXPECT_EQ(flags(after), "false,false");
  EXPECT_EQ(windows().size(), 1u);  // the active segment does not retire it

  // The sealed segment does not cover the whole window: it stays.
  db_.SQL().Exec("UPDATE segments SET active = false, ts_end = ts_end + interval '1 second' "
                 "WHERE id = $1::bigint",
                 {inside});
  EXPECT_EQ(windows().size(), 1u);

  // A sealed protected segment covering a new range wholly fulfils it at once.
  const std::string r2 = reaction();
  segment(20, 100, false, false, 5);
  base::RunSync(ProtectEventRange(db_.Ctx(), db_.DB(), cam_, r2, at(21), at(23)));
  EXPECT_EQ(windows().size(), 1u);
}

TEST_F(Archive, WindowsMergeWhenTheyOverlapOrTouch) {
  const std::string r = reaction(), other = reaction();
  auto window = [&](const std::string& reactionID, int from, int to) {
    base::RunSync(ProtectEventRange(db_.Ctx(), db_.DB(), cam_, reactionID, at(from), at(to)));
  };
  window(r, 0, 5);
  window(r, 10, 15);
  window(other, 4, 6);  // another rule's window stays apart
  db_.SQL().Exec(
      "UPDATE archive_protection_windows SET last_error = 'b', failed_at = now() - interval '1 hour' "
      "WHERE ts_from = $1::timestamptz",
      {base::FormatRFC3339Nano(at(10))});
  db_.SQL().Exec(
      "UPDATE archive_protection_windows SET last_error = 'a', failed_at = now() "
      "WHERE ts_from = $1::timestamptz AND reaction_id = $2",
      {base::FormatRFC3339Nano(at(0)), r});
  window(r, 5, 10);  // touches both ends

  const auto rows = db_.SQL().Rows(
      "SELECT ts_from, ts_to, last_error, failed_at < now() - interval '30 minutes' "
      "FROM archive_protection_windows WHERE reaction_id = $1",
      {r});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], text(at(0)));
  EXPECT_EQ(rows[0][1], text(at(15)));
  EXPECT_EQ(rows[0][2], "a");   // the least error
  EXPECT_EQ(rows[0][3], "t");   // the earliest failure
  EXPECT_EQ(db_.SQL().Rows("SELECT 1 FROM archive_protection_windows WHERE reaction_id = $1",
                           {other})
                .size(),
            1u);

  // A range apart from the window makes a second one.
  window(r, 16, 17);
  EXPECT_EQ(windows().size(), 3u);
}

// Export leases pin segments against retention until they run out.
class Leases : public Archive {
 protected:
  std::string poolPath() {
    return *db_.SQL().Value("SELECT path FROM storage_pools WHERE id = $1", {pool_});
  }
  ExportSource source(int minute, std::int64_t bytes) {
    return {cam_ + "/main/" + std::to_string(minute) + ".m4s", poolPath(), at(minute), bytes};
  }
  std::exception_ptr acquire(const std::string& job, std::vector<ExportSource> src,
                             base::Duration ahead) {
    return Failure(
        AcquireExportLease(db_.Ctx(), db_.DB(), job, cam_, std::move(src), base::Time::Now() + ahead));
  }
  std::size_t candidates() {
    return base::RunSync(SegmentsOlderThan(db_.Ctx(), db_.DB(), cam_, base::Time::Now(), 5000))
        .size();
  }
  const std::string job_ = "6f1c0d52-7a3b-4c9e-8d21-0e5f4a3b2c1d";
};

TEST_F(Leases, BoundsOfAnAcquire) {
  db_.SQL().Exec(
      "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) "
      "SELECT $1::uuid, $2::uuid, $3::timestamptz + i * interval '1 second', "
      "$3::timestamptz + (i + 1) * interval '1 second', "
      "$1::uuid::text || '/main/s' || i || '.m4s', 10 "
      "FROM generate_series(0, 2000) AS i",
      {cam_, pool_, base::FormatRFC3339Nano(t0_)});
  std::vector<ExportSource> many;
  for (int i = 0; i <= 2000; ++i) {
    many.push_back({cam_ + "/main/s" + std::to_string(i) + ".m4s", poolPath(),
                    t0_ + std::chrono::seconds(i), 10});
  }
  const std::vector<ExportSource> max(many.begin(), many.begin() + 2000);
  const std::vector<ExportSource> one(many.begin(), many.begin() + 1);
  const char* bad = "неверный срок или состав выгрузки";
  struct Case {
    const char* name;
    std::vector<ExportSource> sources;
    base::Duration ahead;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"45 minutes ahead", one, minutes(45), nullptr},
      {"47 minutes ahead", one, minutes(47), bad},
      {"already past", one, -std::chrono::seconds(1), bad},
      {"no sources", {}, minutes(10), bad},
      {"2000 sources", max, minutes(10), nullptr},
      {"2001 sources", many, minutes(10), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.SQL().Exec("DELETE FROM export_leases");
    auto err = acquire(job_, c.sources, c.ahead);
    if (!c.err) {
      EXPECT_FALSE(err) << base::message(err);
      EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM export_leases"),
                std::to_string(c.sources.size()));
    } else {
      EXPECT_EQ(base::message(err), c.err);
      EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM export_leases"), "0");
    }
  }
}

TEST_F(Leases, SourcesMustMatchTheCatalogue) {
  segment(0, 100);
  segment(1, 100);
  const std::string otherCam = newCamera(pool_);
  segment(2, 100, false, false, 1, otherCam);
  ExportSource othersFile = source(2, 10);
  othersFile.Path = otherCam + "/main/2.m4s";
  const char* changed = "исходные записи изменились или удалены; выберите интервал повторно";
  struct Case {
    const char* name;
    std::vector<ExportSource> sources;
    const char* err;
  };
  ExportSource otherPool = source(0, 10);
  otherPool.PoolPath = "/srv/elsewhere";
  ExportSource shifted = source(0, 10);
  shifted.Start = shifted.Start + std::chrono::microseconds(1);
  const std::vector<Case> cases = {
      {"file grew since", {source(0, 90), source(1, 100)}, nullptr},
      {"file shorter than needed", {source(0, 90), source(1, 101)}, changed},
      {"another pool", {otherPool}, changed},
      {"another start", {shifted}, changed},
      {"another camera's file", {othersFile}, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.SQL().Exec("DELETE FROM export_leases");
    auto err = acquire(job_, c.sources, minutes(10));
    if (!c.err) {
      EXPECT_FALSE(err) << base::message(err);
    } else {
      EXPECT_EQ(base::message(err), c.err);
      EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM export_leases"), "0");
    }
  }
}

TEST_F(Leases, RetentionSkipsLeasedRowsUntilTheLeaseEnds) {
  segment(0, 100);
  segment(1, 100);
  ASSERT_EQ(candidates(), 2u);

  ASSERT_FALSE(acquire(job_, {source(0, 100)}, minutes(10)));
  EXPECT_EQ(candidates(), 1u);
  // Again for the same job: one lease with the later end.
  ASSERT_FALSE(acquire(job_, {source(0, 100)}, minutes(30)));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) || ',' || "
                             "(min(expires_at) > now() + interval '20 minutes')::text "
                             "FROM export_leases"),
            "1,true");

  // Run out: a candidate again, and removed by the next acquire of any job.
  db_.SQL().Exec("UPDATE export_leases SET expires_at = now() - interval '1 second'");
  EXPECT_EQ(candidates(), 2u);
  ASSERT_FALSE(acquire("0d1e2f30-4a5b-4c6d-8e7f-8091a2b3c4d5", {source(1, 100)}, minutes(10)));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM export_leases"), "1");
  EXPECT_EQ(candidates(), 1u);

  base::RunSync(ReleaseExportLease(db_.Ctx(), db_.DB(), "0d1e2f30-4a5b-4c6d-8e7f-8091a2b3c4d5"));
  base::RunSync(ReleaseExportLease(db_.Ctx(), db_.DB(), job_));  // holds none: no error
  EXPECT_EQ(candidates(), 2u);
}

}  // namespace
}  // namespace korvanta::store
