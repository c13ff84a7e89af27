// The rules the database enforces by itself: constraints, cascades and the
// triggers on accounts and on the segment catalogue. Each test migrates a
// fresh database with the real runner and writes rows with plain SQL, as any
// writer that bypasses the server could.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using korvanta::testing::SyncConn;
using korvanta::testing::TestDatabase;

constexpr const char* kPoolA = "0000000a-0000-4000-8000-000000000001";
constexpr const char* kPoolB = "0000000a-0000-4000-8000-000000000002";
constexpr const char* kCam = "0000000c-0000-4000-8000-000000000001";
constexpr const char* kCam2 = "0000000c-0000-4000-8000-000000000002";
constexpr const char* kUser1 = "0000000b-0000-4000-8000-000000000001";
constexpr const char* kUser2 = "0000000b-0000-4000-8000-000000000002";
constexpr const char* kReaction = "0000000e-0000-4000-8000-000000000001";
constexpr const char* kQuotaFull =
    "Не весь интервал события защищён: исчерпана квота защищённых записей";
constexpr const char* kQuotaBroken =
    "Не весь интервал события защищён: настройки квоты недоступны";

std::string Q(std::string_view s) { return "'" + std::string(s) + "'"; }

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::RunSync([](std::string dsn) -> awaitable<void> {
      base::Context ctx;
      auto db = co_await Open(ctx, dsn);
      co_await Migrate(ctx, *db);
      co_await EnsurePartitions(ctx, *db, 2, 2);
      db->Close();
    }(db_.DSN()));
    conn_ = std::make_unique<SyncConn>(db_.DSN());
    // The session runs in UTC, as the partitions are laid out.
    base_ = Value("SELECT date_trunc('month', now()) + interval '10 days'");
    prev_base_ =
        Value("SELECT date_trunc('month', now()) - interval '1 month' + interval '10 days'");
  }

  void Exec(const std::string& sql) { conn_->Exec(sql); }
  std::string Value(const std::string& sql) { return conn_->Value(sql).value_or("NULL"); }
  long long Int(const std::string& sql) { return std::stoll(Value(sql)); }

  // The instant `minutes` after the tenth day of this month (or of the last one).
  std::string At(int minutes, bool last_month = false) const {
    return "(timestamptz " + Q(last_month ? prev_base_ : base_) + " + interval '" +
           std::to_string(minutes) + " minutes')";
  }

  void AddPools() {
    Exec(std::string("INSERT INTO storage_pools (id, name, path) VALUES (") + Q(kPoolA) +
         ", 'a', '/srv/a'), (" + Q(kPoolB) + ", 'b', '/srv/b')");
  }
  void AddCamera(const char* id = kCam) {
    Exec(std::string("INSERT INTO cameras (id, name, host) VALUES (") + Q(id) + ", 'cam', 'h')");
  }
  void AddReaction() {
    Exec(std::string("INSERT INTO reactions (id, name, event_type, action) VALUES (") +
         Q(kReaction) + ", 'r', 'motion', 'protect')");
  }
  void AddWindow(int from, int to, const char* cam = kCam) {
    Exec(std::string("INSERT INTO archive_protection_windows (camera_id, reaction_id, ts_from, "
                     "ts_to) VALUES (") +
         Q(cam) + ", " + Q(kReaction) + ", " + At(from) + ", " + At(to) + ")");
  }
  void SetQuota(const std::string& scope_kind, const std::string& value) {
    std::string id = scope_kind == "pool" ? kPoolA : "00000000-0000-0000-0000-000000000000";
    Exec("INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES (" +
         Q(scope_kind) + ", " + Q(id) + ", 'storage.protected_quota_percent', " + Q(value) +
         ")");
  }
  // Inserts or grows one segment file of kCam the way the catalogue writers do.
  std::string SegmentSQL(const std::string& path, int from, int to, long long bytes,
                         bool active = false, const char* pool = kPoolA,
                         bool last_month = false) const {
    return std::string("INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, "
                       "size_bytes, active) VALUES (") +
           Q(kCam) + ", " + Q(pool) + ", " + At(from, last_month) + ", " + At(to, last_month) +
           ", " + Q(path) + ", " + std::to_string(bytes) + ", " + (active ? "true" : "false") +
           ") ON CONFLICT (camera_id, ts_start, path) DO UPDATE SET ts_end = EXCLUDED.ts_end, "
           "size_bytes = EXCLUDED.size_bytes, active = EXCLUDED.active";
  }
  void PutSegment(const std::string& path, int from, int to, long long bytes,
                  bool active = false) {
    Exec(SegmentSQL(path, from, to, bytes, active));
  }
  bool Protected(const std::string& path) {
    return Value("SELECT protected FROM segments WHERE path = " + Q(path)) == "t";
  }
  // "total/protected" of a pool, "none" without a usage row.
  std::string Usage(const char* pool) {
    return Value(std::string("SELECT coalesce((SELECT total_bytes || '/' || protected_bytes FROM "
                             "archive_pool_usage WHERE pool_id = ") +
                 Q(pool) + "), 'none')");
  }

  TestDatabase db_;
  std::unique_ptr<SyncConn> conn_;
  std::string base_, prev_base_;
};

// Each case runs in a transaction that is rolled back: the accepted rows
// first (so that a rule that is too strict fails here as well), then the row
// the database must refuse, whose error must name the rule.
TEST_F(SchemaTest, DatabaseRefusesRowsThatBreakItsRules) {
  const std::string grid_ok = "repeat('-cme', 168)";
  struct Case {
    const char* name;
    std::vector<std::string> accepted;
    std::string refused;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {"grid of 671 characters",
       {"INSERT INTO schedules (name, grid) VALUES ('ok', " + grid_ok + ")"},
       "INSERT INTO schedules (name, grid) VALUES ('short', repeat('c', 671))",
       "schedules_grid_len"},
      {"grid of 673 characters",
       {},
       "INSERT INTO schedules (name, grid) VALUES ('long', repeat('c', 673))",
       "schedules_grid_len"},
      {"grid with another character",
       {},
       "INSERT INTO schedules (name, grid) VALUES ('x', repeat('c', 671) || 'x')",
       "schedules_grid_chars"},
      {"second default pool",
       {"INSERT INTO storage_pools (name, path, is_default) VALUES ('a', '/a', true)",
        "INSERT INTO storage_pools (name, path) VALUES ('b', '/b'), ('c', '/c')"},
       "UPDATE storage_pools SET is_default = true WHERE name = 'b'",
       "storage_pools_one_default"},
      {"second default view of one owner",
       {"INSERT INTO users (id, username, password_hash) VALUES (" + Q(kUser1) +
            ", 'u1', 'h'), (" + Q(kUser2) + ", 'u2', 'h')",
        "INSERT INTO views (name, owner_id, cols, rows, is_default) VALUES ('a', " + Q(kUser1) +
            ", 2, 2, true), ('b', " + Q(kUser2) + ", 2, 2, true), ('c', " + Q(kUser1) +
            ", 2, 2, false), ('shared', NULL, 1, 1, true)"},
       "INSERT INTO views (name, owner_id, cols, rows, is_default) VALUES ('d', " + Q(kUser1) +
           ", 2, 2, true)",
       "views_one_default_per_owner"},
      {"second default among shared views",
       {"INSERT INTO views (name, cols, rows, is_default) VALUES ('a', 1, 1, true), "
        "('b', 1, 1, false), ('c', 1, 1, false)"},
       "UPDATE views SET is_default = true WHERE name = 'b'",
       "views_one_shared_default"},
      {"user names differing in letter case",
       {"INSERT INTO users (username, password_hash) VALUES ('Bob', 'h'), ('Bobby', 'h')"},
       "INSERT INTO users (username, password_hash) VALUES ('bob', 'h')",
       "users_username_key"},
      {"second main stream of one camera",
       {"INSERT INTO cameras (id, name, host) VALUES (" + Q(kCam) + ", 'c', 'h'), (" + Q(kCam2) +
            ", 'c', 'h')",
        "INSERT INTO streams (camera_id, role, uri) VALUES (" + Q(kCam) +
            ", 'main', 'rtsp://a'), (" + Q(kCam) + ", 'sub', 'rtsp://b'), (" + Q(kCam2) +
            ", 'main', 'rtsp://c')"},
       "INSERT INTO streams (camera_id, role, uri) VALUES (" + Q(kCam) + ", 'main', 'rtsp://d')",
       "streams_camera_id_role_key"},
      {"system override with a non-zero id",
       {"INSERT INTO settings_overrides (scope_kind, param_key, value) VALUES "
        "('system', 'camera.priority', '5')",
        "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES "
        "('camera', " + Q(kCam) + ", 'camera.priority', '5')"},
       "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES "
       "('system', " + Q(kCam) + ", 'camera.priority', '5')",
       "settings_system_scope_id"},
      {"segment of a pool that does not exist",
       {},
       "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) VALUES (" +
           Q(kCam) + ", " + Q(kPoolA) + ", now(), now() + interval '1 minute', 'p', 1)",
       "archive_pool_usage_pool_id_fkey"},
      {"segment outside every partition",
       {"INSERT INTO storage_pools (id, name, path) VALUES (" + Q(kPoolA) + ", 'a', '/a')"},
       "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) VALUES (" +
           Q(kCam) + ", " + Q(kPoolA) +
           ", now() + interval '1 year', now() + interval '1 year 1 minute', 'p', 1)",
       "no partition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("BEGIN");
    for (const auto& sql : c.accepted) {
      EXPECT_NO_THROW(Exec(sql)) << sql;
    }
    try {
      Exec(c.refused);
      ADD_FAILURE() << "accepted: " << c.refused;
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.rule), std::string::npos) << e.what();
    }
    Exec("ROLLBACK");
  }
}

// One step after another on the same accounts: how much each statement
// raises the access revision of the two users.
TEST_F(SchemaTest, AccessRevisionFollowsWhatAUserMayDo) {
  const std::string u1 = Q(kUser1);
  const std::string u2 = Q(kUser2);
  const std::string r1 = Q("0000000f-0000-4000-8000-000000000001");
  const std::string r2 = Q("0000000f-0000-4000-8000-000000000002");
  AddCamera();
  AddCamera(kCam2);
  Exec("INSERT INTO users (id, username, password_hash) VALUES (" + u1 + ", 'u1', 'h1'), (" + u2 +
       ", 'u2', 'h2')");
  Exec("INSERT INTO roles (id, name) VALUES (" + r1 + ", 'shared'), (" + r2 + ", 'extra')");
  Exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + u1 + ", " + r1 + "), (" + u2 +
       ", " + r1 + ")");
  Exec("INSERT INTO user_cameras (user_id, camera_id) VALUES (" + u1 + ", " + Q(kCam) + ")");

  struct Step {
    std::string sql;
    int bump1;
    int bump2;
  };
  const std::string cam2 = Q(kCam2);
  const std::vector<Step> steps = {
      {"UPDATE users SET password_hash = 'h3' WHERE id = " + u1, 1, 0},
      {"UPDATE users SET enabled = false WHERE id = " + u1, 1, 0},
      {"UPDATE users SET all_cameras = true WHERE id = " + u1, 1, 0},
      {"UPDATE users SET enabled = true, all_cameras = false, password_hash = 'h4' WHERE id = " +
           u1,
       1, 0},
      {"UPDATE users SET failed_logins = 4 WHERE id = " + u1, 0, 0},
      {"UPDATE users SET locked_until = now() + interval '1 hour' WHERE id = " + u1, 0, 0},
      {"UPDATE users SET last_login_at = now(), failed_logins = 0, locked_until = NULL", 0, 0},
      {"UPDATE users SET password_hash = password_hash, enabled = enabled", 0, 0},
      {"UPDATE users SET full_name = 'Иван' WHERE id = " + u1, 0, 0},
      {"INSERT INTO user_cameras (user_id, camera_id, live) VALUES (" + u1 + ", " + cam2 +
           ", true)",
       1, 0},
      {"UPDATE user_cameras SET archive = true WHERE camera_id = " + cam2, 1, 0},
      {"UPDATE user_cameras SET user_id = " + u2 + " WHERE camera_id = " + cam2, 1, 1},
      {"DELETE FROM user_cameras WHERE camera_id = " + cam2, 0, 1},
      {"INSERT INTO user_roles (user_id, role_id) VALUES (" + u1 + ", " + r2 + ")", 1, 0},
      {"UPDATE user_roles SET user_id = " + u2 + " WHERE role_id = " + r2, 1, 1},
      {"DELETE FROM user_roles WHERE role_id = " + r2, 0, 1},
      {"UPDATE roles SET permissions = '{\"live.view\": true}' WHERE id = " + r1, 1, 1},
      {"UPDATE roles SET name = 'other' WHERE id = " + r2, 0, 0},
      {"DELETE FROM roles WHERE id = " + r1, 1, 1},
  };
  auto version = [&](const std::string& id) {
    return Int("SELECT auth_version FROM users WHERE id = " + id);
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    long long v1 = version(u1), v2 = version(u2);
    Exec(s.sql);
    EXPECT_EQ(version(u1) - v1, s.bump1);
    EXPECT_EQ(version(u2) - v2, s.bump2);
  }
  // Deleting a user with rights and roles takes them along without failing
  // on the revision of a row that is gone.
  Exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + u1 + ", " + r2 + ")");
  Exec("DELETE FROM users WHERE id = " + u1);
  EXPECT_EQ(Int("SELECT count(*) FROM user_roles"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM user_cameras"), 0);
}

// Steps on two pools; after each, the usage rows must equal the sums of the
// rows that remain.
TEST_F(SchemaTest, PoolUsageFollowsSegmentRows) {
  AddPools();
  AddCamera();
  AddReaction();
  // Protects whatever overlaps its span, without limit, so protected bytes move too.
  SetQuota("system", "0");
  AddWindow(100, 110);
  const std::string last_partition =
      Value("SELECT 'segments_' || to_char(timestamptz " + Q(prev_base_) + ", 'YYYY_MM')");
  struct Step {
    const char* what;
    std::string sql;
    const char* a;  // usage of pool A and pool B afterwards
    const char* b;
  };
  const std::vector<Step> steps = {
      {"insert", SegmentSQL("s1", 0, 5, 100), "100/0", "none"},
      {"insert protected, active", SegmentSQL("s2", 100, 105, 40, true), "140/40", "none"},
      {"grow the protected one", SegmentSQL("s2", 100, 106, 70, true), "170/70", "none"},
      {"repeat the same publish", SegmentSQL("s2", 100, 106, 70, true), "170/70", "none"},
      {"row in last month's partition", SegmentSQL("old", 0, 5, 1000, false, kPoolB, true),
       "170/70", "1000/0"},
      {"move the protected one",
       "UPDATE segments SET pool_id = " + Q(kPoolB) + " WHERE path = 's2'", "100/0", "1070/70"},
      {"unprotect",
       "UPDATE segments SET protected = false, protection_suppressed = true WHERE path = 's2'",
       "100/0", "1070/0"},
      {"protect again",
       "UPDATE segments SET protected = true, protection_suppressed = false WHERE path = 's2'",
       "100/0", "1070/70"},
      {"delete the protected one", "DELETE FROM segments WHERE path = 's2'", "100/0", "1000/0"},
      // The totals are spoilt by hand first: the truncate recomputes them.
      {"truncate last month's partition",
       "UPDATE archive_pool_usage SET total_bytes = 5555; TRUNCATE " + last_partition, "100/0",
       "0/0"},
      {"truncate everything", "TRUNCATE segments", "0/0", "0/0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Exec(s.sql);
    EXPECT_EQ(Usage(kPoolA), s.a);
    EXPECT_EQ(Usage(kPoolB), s.b);
  }
}

// One new segment near the window [100, 110) under different quota settings;
// each case is rolled back. 800 unprotected bytes lie in the pool beforehand,
// so at the default 20 % exactly 200 more may be protected.
TEST_F(SchemaTest, EventProtectionHonoursTheQuota) {
  AddPools();
  AddCamera();
  AddReaction();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> quota;  // scope kind, value
    int from;  // the segment lasts 5 minutes
    long long bytes;
    bool is_protected;
    const char* error;  // on the window and its reaction; nullptr: none
  };
  const std::vector<Case> cases = {
      {"default quota with room to the byte", {}, 100, 200, true, nullptr},
      {"default quota one byte over", {}, 104, 201, false, kQuotaFull},
      {"system quota", {{"system", "50"}}, 100, 800, true, nullptr},
      {"pool quota before the system one", {{"system", "50"}, {"pool", "10"}}, 100, 100, false,
       kQuotaFull},
      {"a valid pool quota hides a broken system one", {{"system", "95"}, {"pool", "30"}}, 100,
       300, true, nullptr},
      {"stored quota of 95", {{"pool", "95"}}, 100, 1, false, kQuotaBroken},
      {"stored quota that is not a number", {{"system", "\"viel\""}}, 100, 1, false,
       kQuotaBroken},
      {"stored null quota", {{"system", "null"}}, 100, 1, false, kQuotaBroken},
      {"quota 0 sets no limit", {{"pool", "0"}}, 100, 1000000, true, nullptr},
      {"segment ending where the window begins", {}, 95, 1, false, nullptr},
      {"segment beginning where the window ends", {}, 110, 1, false, nullptr},
      {"segment ending where the window begins, quota broken", {{"pool", "95"}}, 95, 1, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("BEGIN");
    PutSegment("before", 0, 5, 800);
    AddWindow(100, 110);
    for (const auto& [kind, value] : c.quota) SetQuota(kind, value);
    PutSegment("s", c.from, c.from + 5, c.bytes);
    EXPECT_EQ(Protected("s"), c.is_protected);
    EXPECT_EQ(Usage(kPoolA),
              std::to_string(800 + c.bytes) + "/" + std::to_string(c.is_protected ? c.bytes : 0));
    std::string want = c.error ? c.error : "<none>";
    EXPECT_EQ(Value("SELECT coalesce(string_agg(coalesce(last_error, '<none>'), ','), '<gone>') "
                    "FROM archive_protection_windows"),
              want);
    EXPECT_EQ(Value("SELECT coalesce(last_error, '<none>') FROM reactions"), want);
    if (c.error) {
      EXPECT_EQ(Value("SELECT failed_at IS NOT NULL FROM archive_protection_windows"), "t");
    }
    Exec("ROLLBACK");
  }
}

TEST_F(SchemaTest, ProtectionFailureRecordsTransitionsOnOverlappingWindows) {
  AddCamera();
  AddCamera(kCam2);
  AddReaction();
  AddWindow(0, 6);          // overlaps the span [5, 20)
  AddWindow(0, 5);          // touches its start: untouched
  AddWindow(20, 30);        // touches its end: untouched
  AddWindow(0, 10, kCam2);  // another camera: untouched
  auto fail = [&](const char* message) {
    Exec(std::string("SELECT archive_protection_failure(") + Q(kCam) + ", " + At(5) + ", " +
         At(20) + ", " + Q(message) + ")");
  };
  auto errors = [&] {
    return Value("SELECT string_agg(coalesce(last_error, '-'), ',' ORDER BY id) FROM "
                 "archive_protection_windows");
  };
  fail("first");
  EXPECT_EQ(errors(), "first,-,-,-");
  EXPECT_EQ(Value("SELECT last_error FROM reactions"), "first");
  std::string first_failed_at =
      Value("SELECT failed_at FROM archive_protection_windows WHERE last_error IS NOT NULL");

  // The same failure again is no transition: the reaction keeps what it has.
  Exec("UPDATE reactions SET last_error = 'cleared by hand'");
  fail("first");
  EXPECT_EQ(Value("SELECT last_error FROM reactions"), "cleared by hand");

  // A new failure is; the first failure time stays.
  fail("second");
  EXPECT_EQ(errors(), "second,-,-,-");
  EXPECT_EQ(Value("SELECT last_error FROM reactions"), "second");
  EXPECT_EQ(Value("SELECT failed_at FROM archive_protection_windows WHERE last_error IS NOT NULL"),
            first_failed_at);
}

TEST_F(SchemaTest, SealedProtectedSegmentRetiresTheWindowsItCovers) {
  AddPools();
  AddCamera();
  AddReaction();
  SetQuota("system", "0");
  AddWindow(1, 2);  // inside s1
  AddWindow(3, 7);  // covered only by s1 and s2 together
  AddWindow(2, 3);  // inside s1, but failed before
  Exec("UPDATE archive_protection_windows SET last_error = 'earlier' WHERE ts_from = " + At(2));
  auto windows = [&] {
    return Value("SELECT string_agg(extract(epoch FROM ts_from - " + At(0) +
                 ")::int / 60 || '-' || extract(epoch FROM ts_to - " + At(0) +
                 ")::int / 60, ',' ORDER BY ts_from) FROM archive_protection_windows");
  };
  PutSegment("s1", 0, 5, 10, true);
  EXPECT_TRUE(Protected("s1"));
  EXPECT_EQ(windows(), "1-2,2-3,3-7") << "an active segment retires nothing";
  PutSegment("s1", 0, 5, 20, false);
  EXPECT_EQ(windows(), "2-3,3-7");
  PutSegment("s2", 5, 10, 10, false);
  EXPECT_TRUE(Protected("s2"));
  EXPECT_EQ(windows(), "2-3,3-7");
}

TEST_F(SchemaTest, OperatorsChoiceStandsAgainstWindows) {
  AddPools();
  AddCamera();
  AddReaction();
  SetQuota("pool", "0");

  // A file catalogued before the window exists is protected only once it grows.
  PutSegment("early", 0, 5, 10, true);
  AddWindow(0, 60);
  PutSegment("early", 0, 5, 10, true);
  EXPECT_FALSE(Protected("early")) << "an unchanged re-cataloguing re-protects nothing";
  PutSegment("early", 0, 6, 20, true);
  EXPECT_TRUE(Protected("early"));

  // Unprotect alone is not undone by the update itself.
  Exec("UPDATE segments SET protected = false WHERE path = 'early'");
  EXPECT_FALSE(Protected("early"));

  // Suppressed, the file stays unprotected however it grows.
  Exec("UPDATE segments SET protection_suppressed = true WHERE path = 'early'");
  PutSegment("early", 0, 8, 50, true);
  PutSegment("early", 0, 9, 60, false);
  EXPECT_FALSE(Protected("early"));
  EXPECT_EQ(Usage(kPoolA), "60/0");
  EXPECT_EQ(Int("SELECT count(*) FROM archive_protection_windows"), 1);
}

// A file catalogued before its window existed grows into it; each case is
// rolled back. Only the growth is new: the old size leaves both projected
// totals first (the protected one only when the file was protected).
TEST_F(SchemaTest, GrowingSegmentIsJudgedByItsNewSize) {
  AddPools();
  AddCamera();
  AddReaction();
  struct Case {
    const char* name;
    const char* quota;
    long long others;  // unprotected bytes of other files in the pool
    bool was_protected;
    long long old_bytes, new_bytes;
    bool is_protected;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"alone, cannot fit under 90 %", "90", 0, false, 100, 110, false, kQuotaFull},
      {"unprotected, fits", "50", 200, false, 100, 110, true, nullptr},
      {"protected, fits to the byte", "20", 60, true, 10, 15, true, nullptr},
      {"protected, past the quota stays protected", "20", 60, true, 10, 1000, true, kQuotaFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("BEGIN");
    PutSegment("others", 0, 5, c.others);
    PutSegment("s", 10, 11, c.old_bytes, true);
    Exec(std::string("UPDATE segments SET protected = ") + (c.was_protected ? "true" : "false") +
         " WHERE path = 's'");
    AddWindow(10, 60);
    SetQuota("pool", c.quota);
    PutSegment("s", 10, 12, c.new_bytes, true);
    EXPECT_EQ(Protected("s"), c.is_protected);
    EXPECT_EQ(Usage(kPoolA), std::to_string(c.others + c.new_bytes) + "/" +
                                 std::to_string(c.is_protected ? c.new_bytes : 0));
    EXPECT_EQ(Value("SELECT coalesce(last_error, '<none>') FROM reactions"),
              c.error ? c.error : "<none>");

    // Publishing the same file unchanged again is judged neither as an
    // insert nor as growth, so it records no new failure.
    Exec("UPDATE archive_protection_windows SET last_error = NULL, failed_at = NULL");
    Exec("UPDATE reactions SET last_error = NULL");
    PutSegment("s", 10, 12, c.new_bytes, true);
    EXPECT_EQ(Value("SELECT coalesce(last_error, '<none>') FROM reactions"), "<none>");
    EXPECT_EQ(Protected("s"), c.is_protected);
    Exec("ROLLBACK");
  }
}

TEST_F(SchemaTest, DeletingACameraKeepsItsRecordings) {
  AddPools();
  AddCamera();
  AddCamera(kCam2);
  AddReaction();
  const std::string cam = Q(kCam);
  Exec("INSERT INTO users (username, password_hash) VALUES ('u', 'h')");
  for (const char* id : {kCam, kCam2}) {
    const std::string c = Q(id);
    Exec("INSERT INTO streams (camera_id, role, uri) VALUES (" + c + ", 'main', 'rtsp://m'), (" +
         c + ", 'sub', 'rtsp://s')");
    Exec("INSERT INTO ptz_tours (camera_id, name) VALUES (" + c + ", 't')");
    Exec("INSERT INTO user_cameras (user_id, camera_id) SELECT id, " + c + " FROM users");
    AddWindow(100, 110, id);
  }
  PutSegment("s", 0, 5, 10);
  Exec("INSERT INTO events (ts, type, camera_id) VALUES (" + At(1) + ", 'motion', " + cam + ")");
  Exec("INSERT INTO export_leases (job_id, segment_id, ts_start, expires_at) SELECT "
       "gen_random_uuid(), id, ts_start, now() FROM segments");
  Exec("INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES "
       "('camera', " + cam + ", 'camera.priority', '1')");
  Exec("UPDATE reactions SET cameras = ARRAY[" + cam + "]::uuid[]");

  Exec("DELETE FROM cameras WHERE id = " + cam);

  // Rows that still name the deleted camera.
  struct Left {
    const char* table;
    std::string where;
    long long rows;
  };
  const std::string of_cam = "camera_id = " + cam;
  const std::vector<Left> left = {
      {"streams", of_cam, 0},
      {"ptz_tours", of_cam, 0},
      {"user_cameras", of_cam, 0},
      {"archive_protection_windows", of_cam, 0},
      {"segments", of_cam, 1},
      {"events", of_cam, 1},
      {"export_leases", "segment_id IN (SELECT id FROM segments WHERE " + of_cam + ")", 1},
      {"settings_overrides", "scope_id = " + cam, 1},
  };
  for (const auto& l : left) {
    SCOPED_TRACE(l.table);
    EXPECT_EQ(Int(std::string("SELECT count(*) FROM ") + l.table + " WHERE " + l.where), l.rows);
  }
  EXPECT_EQ(Value("SELECT cameras::text FROM reactions"), "{" + std::string(kCam) + "}");
  // The other camera keeps everything.
  EXPECT_EQ(Int("SELECT count(*) FROM streams"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM archive_protection_windows"), 1);

  // A deleted pool takes its usage row and leaves its segments.
  Exec("UPDATE cameras SET pool_id = " + Q(kPoolA));
  Exec("DELETE FROM storage_pools WHERE id = " + Q(kPoolA));
  EXPECT_EQ(Usage(kPoolA), "none");
  EXPECT_EQ(Int("SELECT count(*) FROM segments"), 1);
  EXPECT_EQ(Value("SELECT coalesce(pool_id::text, 'null') FROM cameras"), "null");
  // Its segments can still be deleted, changing no totals.
  Exec("DELETE FROM segments");
  EXPECT_EQ(Int("SELECT count(*) FROM archive_pool_usage"), 0);
}

TEST_F(SchemaTest, SeedSchedulesHaveFixedIdsAndGrids) {
  std::string workday;
  for (int q = 0; q < 96; ++q) workday += (q >= 32 && q <= 75) ? 'c' : 'm';
  std::string work;
  for (int day = 0; day < 7; ++day) work += day >= 5 ? std::string(96, 'm') : workday;
  struct Seed {
    const char* id;
    const char* name;
    std::string grid;
  };
  const std::vector<Seed> seeds = {
      {"c1a5c0de-0000-4000-8000-000000000001", "Круглосуточно", std::string(672, 'c')},
      {"c1a5c0de-0000-4000-8000-000000000002", "Рабочее время", work},
  };
  EXPECT_EQ(Int("SELECT count(*) FROM schedules"), 2);
  for (const auto& s : seeds) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Value(std::string("SELECT name FROM schedules WHERE id = ") + Q(s.id)), s.name);
    EXPECT_EQ(Value(std::string("SELECT grid FROM schedules WHERE id = ") + Q(s.id)), s.grid);
  }
}

}  // namespace
}  // namespace korvanta::store
