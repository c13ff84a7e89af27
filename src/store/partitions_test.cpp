#include <gtest/gtest.h>

#include "base/asio.h"
#include "store/migrate.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using base::RunSync;
using base::Time;
using korvanta::testing::SyncConn;
using korvanta::testing::TestDatabase;

base::Context bg() { return base::Context(); }

// Just what partitioning needs: the three parents and the trigger function.
constexpr const char* kParents =
    "CREATE TABLE segments (id bigint, ts_start timestamptz NOT NULL) PARTITION BY RANGE (ts_start);"
    "CREATE TABLE events (ts timestamptz NOT NULL) PARTITION BY RANGE (ts);"
    "CREATE TABLE audit_log (ts timestamptz NOT NULL) PARTITION BY RANGE (ts);";
constexpr const char* kFunction =
    "CREATE FUNCTION archive_reset_pool_usage() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN RETURN NULL; END $$;";

class PartitionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = RunSync(Open(bg(), tdb_.DSN())); }
  void TearDown() override {
    if (db_) db_->Close();
  }

  // "name:triggers" of every partition of every parent, by name.
  std::string partitions() {
    auto rows = sc_.Rows(
        "SELECT c.relname, (SELECT count(*) FROM pg_trigger t WHERE t.tgrelid = c.oid "
        "AND t.tgname = 'archive_pool_usage_truncate') "
        "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "JOIN pg_class p ON p.oid = i.inhparent "
        "WHERE p.relname IN ('segments', 'events', 'audit_log') ORDER BY 1");
    std::string out;
    for (auto& r : rows) out += *r[0] + ":" + *r[1] + " ";
    return out;
  }

  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  SyncConn sc_{tdb_.DSN()};
};

TEST_F(PartitionsTest, CreatesTheMonthsAroundTheDayOnceWithOneTriggerEach) {
  struct Case {
    Time day;
    const char* want;
  };
  const Case cases[] = {
      {Time::FromUTC(2026, 3, 15, 12),
       "audit_log_2026_01:0 audit_log_2026_02:0 audit_log_2026_03:0 audit_log_2026_04:0 "
       "audit_log_2026_05:0 events_2026_01:0 events_2026_02:0 events_2026_03:0 events_2026_04:0 "
       "events_2026_05:0 segments_2026_01:1 segments_2026_02:1 segments_2026_03:1 "
       "segments_2026_04:1 segments_2026_05:1 "},
      {Time::FromUTC(2026, 1, 10),
       "audit_log_2025_11:0 audit_log_2025_12:0 audit_log_2026_01:0 audit_log_2026_02:0 "
       "audit_log_2026_03:0 events_2025_11:0 events_2025_12:0 events_2026_01:0 events_2026_02:0 "
       "events_2026_03:0 segments_2025_11:1 segments_2025_12:1 segments_2026_01:1 "
       "segments_2026_02:1 segments_2026_03:1 "},
  };
  for (const auto& c : cases) {
    sc_.Exec("DROP TABLE IF EXISTS segments, events, audit_log; DROP FUNCTION IF EXISTS "
             "archive_reset_pool_usage();");
    sc_.Exec(std::string(kParents) + kFunction);
    for (int run = 0; run < 3; ++run) {
      RunSync(EnsurePartitionsAt(bg(), *db_, c.day, 2, 2));
      EXPECT_EQ(partitions(), c.want) << base::FormatRFC3339(c.day) << " run " << run;
    }
  }
  // Bounds are the bare first days, read in the session's zone (UTC).
  EXPECT_EQ(sc_.Value("SELECT pg_get_expr(relpartbound, oid) FROM pg_class "
                      "WHERE relname = 'segments_2025_12'"),
            "FOR VALUES FROM ('2025-12-01 00:00:00+00') TO ('2026-01-01 00:00:00+00')");
}

TEST_F(PartitionsTest, AddsTheTriggerToAnExistingPartitionThatLacksIt) {
  sc_.Exec(std::string(kParents) + kFunction +
           "CREATE TABLE segments_2026_03 PARTITION OF segments "
           "FOR VALUES FROM ('2026-03-01') TO ('2026-04-01');");
  RunSync(EnsurePartitionsAt(bg(), *db_, Time::FromUTC(2026, 3, 31, 23, 59, 59), 0, 0));
  EXPECT_EQ(partitions(), "audit_log_2026_03:0 events_2026_03:0 segments_2026_03:1 ");
}

TEST_F(PartitionsTest, Failures) {
  struct Case {
    const char* name;
    std::string schema;
    int back, ahead;
    const char* message;
    const char* left;  // partitions that stay after the failure
  };
  const Case cases[] = {
      {"no parent tables", kFunction, 0, 0,
       "секция segments_2026_03: ERROR: relation \"segments\" does not exist (SQLSTATE 42P01)",
       ""},
      {"no trigger function", kParents, 1, 0,
       "триггер секции segments_2026_02: ERROR: function archive_reset_pool_usage() does not "
       "exist (SQLSTATE 42883)",
       "segments_2026_02:0 "},
      {"negative count", std::string(kParents) + kFunction, -1, 2,
       "неверный диапазон секций: -1 и 2 месяцев", ""},
  };
  for (const auto& c : cases) {
    sc_.Exec("DROP TABLE IF EXISTS segments, events, audit_log; DROP FUNCTION IF EXISTS "
             "archive_reset_pool_usage();");
    sc_.Exec(c.schema);
    std::string msg = "(no error)";
    try {
      RunSync(EnsurePartitionsAt(bg(), *db_, Time::FromUTC(2026, 3, 15), c.back, c.ahead));
    } catch (const std::exception& e) {
      msg = e.what();
    }
    EXPECT_EQ(msg, c.message) << c.name;
    EXPECT_EQ(partitions(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace korvanta::store
