#include "store/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/asio.h"
#include "support/testdb.h"
#include "support/check.h"

namespace korvanta::store {
namespace {

using base::RunSync;
using korvanta::testing::SyncConn;
using korvanta::testing::TestDatabase;
using namespace std::chrono_literals;

base::Context bg() { return base::Context(); }

// Sessions holding (granted) or waiting for an advisory lock on key.
std::string lockCount(SyncConn& sc, std::int64_t key, bool granted) {
  // pg_locks shows the whole cluster; other tests lock the same key in
  // their own databases.
  return *sc.Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 "
                   "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                   "AND classid::bigint = " + std::to_string(key >> 32) +
                   " AND objid::bigint = " + std::to_string(key & 0xffffffff) +
                   " AND granted = " + (granted ? "true" : "false"));
}

std::string versions(SyncConn& sc) {
  auto rows = sc.Rows("SELECT version FROM schema_migrations ORDER BY version");
  std::string out;
  for (auto& r : rows) out += *r[0] + " ";
  return out;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = RunSync(Open(bg(), tdb_.DSN())); }
  void TearDown() override {
    if (db_) db_->Close();
  }

  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  SyncConn sc_{tdb_.DSN()};
};

TEST_F(MigrateTest, AppliesPendingFilesInNameOrderAndIgnoresTheRest) {
  sc_.Exec(
      "CREATE TABLE schema_migrations (version text PRIMARY KEY, "
      "applied_at timestamptz NOT NULL DEFAULT now()); "
      "INSERT INTO schema_migrations VALUES ('0001_gone'), ('0004_recorded')");
  MemoryMigrations src;
  src.Add("0010_ten.sql", "INSERT INTO trail (name) VALUES ('ten');")
      .Add("0009_nine.sql",
           "CREATE TABLE trail (n serial, name text);\n"
           "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;\n"
           "DO $$ BEGIN INSERT INTO trail (name) VALUES ('nine'); END $$;")
      .Add("0002_notes.txt", "not sql at all")
      .Add("0005_upper.SQL", "not sql either")
      .AddDir("0003_dir.sql")
      .Add("0004_recorded.sql", "SELECT this_would_fail()");

  for (int run = 0; run < 2; ++run) {
    RunSync(Migrate(bg(), *db_, src));
    EXPECT_EQ(sc_.Rows("SELECT n, name FROM trail ORDER BY n"),
              (std::vector<korvanta::testing::Row>{{"1", "nine"}, {"2", "ten"}}))
        << "run " << run;
    EXPECT_EQ(versions(sc_), "0001_gone 0004_recorded 0009_nine 0010_ten ") << "run " << run;
    // Taken and given back on every run, even with nothing to do.
    EXPECT_EQ(lockCount(sc_, kMigrationLockID, true), "0");
  }
}

TEST_F(MigrateTest, FailingFileLeavesNeitherItsChangesNorItsVersion) {
  MemoryMigrations bad;
  bad.Add("0001_ok.sql", "CREATE TABLE ok_t (id int);")
      .Add("0002_bad.sql", "CREATE TABLE bad_t (id int);\nINSERT INTO nowhere VALUES (1);")
      .Add("0003_later.sql", "CREATE TABLE later_t (id int);");
  auto err = testing::FailureOf([&] { RunSync(Migrate(bg(), *db_, bad)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(base::message(err),
            "миграция 0002_bad: ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)");
  const PgError* pe = AsPgError(err);
  EXPECT_TRUE(pe && pe->Code() == "42P01");
  EXPECT_EQ(sc_.Value("SELECT to_regclass('ok_t') IS NOT NULL"), "t");
  EXPECT_EQ(sc_.Value("SELECT to_regclass('bad_t') IS NULL AND to_regclass('later_t') IS NULL"),
            "t");
  EXPECT_EQ(versions(sc_), "0001_ok ");
  EXPECT_EQ(lockCount(sc_, kMigrationLockID, true), "0");

  // The next start runs it again from the start.
  MemoryMigrations fixed;
  fixed.Add("0001_ok.sql", "CREATE TABLE ok_t (id int);")
      .Add("0002_bad.sql", "CREATE TABLE bad_t (id int);")
      .Add("0003_later.sql", "CREATE TABLE later_t (id int);");
  RunSync(Migrate(bg(), *db_, fixed));
  EXPECT_EQ(versions(sc_), "0001_ok 0002_bad 0003_later ");
}

TEST_F(MigrateTest, SourceThatCannotBeListedOrRead) {
  struct Broken : MigrationSource {
    bool list_fails;
    explicit Broken(bool l) : list_fails(l) {}
    std::vector<Entry> List() const override {
      if (list_fails) throw base::Error("каталог пропал");
      return {{"0001_a.sql", false}};
    }
    std::string Read(const std::string&) const override { throw base::Error("файл пропал"); }
  };
  EXPECT_EQ(base::message(testing::FailureOf([&] { RunSync(Migrate(bg(), *db_, Broken(true))); })),
            "чтение каталога миграций: каталог пропал");
  EXPECT_EQ(base::message(testing::FailureOf([&] { RunSync(Migrate(bg(), *db_, Broken(false))); })),
            "файл пропал");
  EXPECT_EQ(lockCount(sc_, kMigrationLockID, true), "0");
}

TEST_F(MigrateTest, ConcurrentRunsApplyEachFileOnce) {
  MemoryMigrations src;
  src.Add("0001_a.sql", "CREATE TABLE runs (file text); INSERT INTO runs VALUES ('a');")
      .Add("0002_b.sql", "INSERT INTO runs VALUES ('b');");
  auto other = RunSync(Open(bg(), tdb_.DSN()));

  // Both runs queue behind a lock held here, then go one after the other.
  SyncConn holder(tdb_.DSN());
  holder.Exec("SELECT pg_advisory_lock(726493820164)");
  std::exception_ptr e1, e2;
  std::thread t1([&] { e1 = testing::FailureOf([&] { RunSync(Migrate(bg(), *db_, src)); }); });
  std::thread t2([&] { e2 = testing::FailureOf([&] { RunSync(Migrate(bg(), *other, src)); }); });
  EXPECT_TRUE(testing::Eventually([&] { return lockCount(sc_, kMigrationLockID, false) == "2"; }));
  holder.Exec("SELECT pg_advisory_unlock(726493820164)");
  t1.join();
  t2.join();
  EXPECT_FALSE(e1) << base::message(e1);
  EXPECT_FALSE(e2) << base::message(e2);
  EXPECT_EQ(sc_.Value("SELECT string_agg(file, ',' ORDER BY file) FROM runs"), "a,b");
  EXPECT_EQ(versions(sc_), "0001_a 0002_b ");
  other->Close();
}

TEST_F(MigrateTest, CancelWhileWaitingForTheLockTakesNoLock) {
  MemoryMigrations src;
  src.Add("0001_a.sql", "CREATE TABLE a (id int);");
  SyncConn holder(tdb_.DSN());
  holder.Exec("SELECT pg_advisory_lock(726493820164)");

  base::Context ctx = bg().WithCancel();
  std::thread canceller([&] {
    EXPECT_TRUE(testing::Eventually([&] { return lockCount(sc_, kMigrationLockID, false) == "1"; }));
    ctx.Cancel();
  });
  auto err = testing::FailureOf([&] { RunSync(Migrate(ctx, *db_, src)); });
  canceller.join();
  EXPECT_TRUE(err && base::is(err, base::ErrCanceled)) << base::message(err);
  EXPECT_EQ(base::message(err), "context canceled");
  // Nobody waits any more, so nobody gets it once the holder lets go.
  EXPECT_EQ(lockCount(sc_, kMigrationLockID, false), "0");
  holder.Exec("SELECT pg_advisory_unlock(726493820164)");
  EXPECT_EQ(lockCount(sc_, kMigrationLockID, true), "0");
  EXPECT_EQ(sc_.Value("SELECT to_regclass('schema_migrations') IS NULL"), "t");

  RunSync(Migrate(bg(), *db_, src));
  EXPECT_EQ(versions(sc_), "0001_a ");
}

TEST_F(MigrateTest, FailedUnlockClosesTheConnection) {
  // The migration waits on a lock held here, so its session can be ended
  // from outside while it holds the migration lock.
  MemoryMigrations src;
  src.Add("0001_wait.sql", "SELECT pg_advisory_lock(42); SELECT pg_advisory_unlock(42);");
  SyncConn holder(tdb_.DSN());
  holder.Exec("SELECT pg_advisory_lock(42)");

  std::exception_ptr err;
  std::thread run([&] { err = testing::FailureOf([&] { RunSync(Migrate(bg(), *db_, src)); }); });
  std::string victim;
  EXPECT_TRUE(testing::Eventually([&] {
    auto v = holder.Value(
        "SELECT coalesce(max(pid), 0) FROM pg_locks WHERE locktype = 'advisory' "
        "AND objid = 42 AND NOT granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    victim = *v;
    return victim != "0";
  }));
  holder.Exec("SELECT pg_terminate_backend(" + victim + ")");
  run.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(base::message(err).rfind("миграция 0001_wait: ", 0), 0u) << base::message(err);
  // The lock goes with the session once the server has ended it.
  EXPECT_TRUE(testing::Eventually([&] {
    return sc_.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim) == "0";
  }));
  EXPECT_EQ(lockCount(sc_, kMigrationLockID, true), "0");

  // The pool never hands out the dead session; the next run starts over.
  holder.Exec("SELECT pg_advisory_unlock(42)");
  for (int i = 0; i < 3; ++i) {
    int pid = 0;
    RunSync([&]() -> awaitable<void> {
      (co_await db_->QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(pid);
    }());
    EXPECT_NE(std::to_string(pid), victim);
  }
  RunSync(Migrate(bg(), *db_, src));
  EXPECT_EQ(versions(sc_), "0001_wait ");
}

TEST(StoreEmbeddedMigrations, HoldTheFilesOfTheSourceTreeByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dir = KORVANTA_MIGRATIONS_DIR;
  std::vector<std::string> want;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") want.push_back(e.path().filename().string());
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& e : EmbeddedMigrations().List()) got.push_back(e.name);
  EXPECT_EQ(got, want);
  for (const auto& name : want) {
    std::ifstream f(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(EmbeddedMigrations().Read(name), ss.str()) << name;
  }
}

}  // namespace
}  // namespace korvanta::store
