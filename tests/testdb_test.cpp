// The database harness itself: every db test relies on it.
#include "support/testdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace korvanta::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

bool database_exists(SyncConn& admin, const std::string& name) {
  return admin.Value("SELECT count(*) FROM pg_database WHERE datname = $1", {name}) == "1";
}

TEST(TestDatabase, FreshEmptyUtf8DatabaseDroppedEvenWithOpenConnections) {
  SyncConn admin(ClusterDSN());
  std::string name;
  {
    auto db = std::make_unique<TestDatabase>();
    TestDatabase other;
    name = db->Name();
    EXPECT_THAT(name, MatchesRegex("kt_[0-9a-f]{16}"));
    EXPECT_NE(name, other.Name());
    ASSERT_TRUE(database_exists(admin, name));

    SyncConn c(db->DSN());
    EXPECT_EQ(c.Value("SELECT current_database()"), name);
    EXPECT_EQ(c.Value("SHOW server_encoding"), "UTF8");
    EXPECT_EQ(c.Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    c.Exec("CREATE TABLE t (x int)");
    // A second connection left open (as a leaked pool connection would be)
    // must not keep the database alive.
    SyncConn lingering(db->DSN());
    db.reset();
    EXPECT_FALSE(database_exists(admin, name));
    EXPECT_THROW(c.Exec("SELECT 1"), SqlError);
  }
  EXPECT_FALSE(database_exists(admin, name));
}

TEST(SyncConn, ValuesRowsAndParameters) {
  TestDatabase db;
  SyncConn c(db.DSN());
  c.Exec(
      "CREATE TABLE t (id int PRIMARY KEY, name text); INSERT INTO t VALUES (1, 'a'), (2, NULL)");
  c.Exec("INSERT INTO t VALUES ($1, $2)", {"3", std::nullopt});
  c.Exec("INSERT INTO t VALUES ($1, $2)", {"4", "it's \"quoted\""});

  EXPECT_EQ(c.Value("SELECT name FROM t WHERE id = 1"), "a");
  EXPECT_EQ(c.Value("SELECT name FROM t WHERE id = $1", {"2"}), std::nullopt);
  EXPECT_EQ(c.Value("SELECT name FROM t WHERE id = $1", {"4"}), "it's \"quoted\"");
  EXPECT_EQ(c.Value("SELECT count(*) FROM t WHERE name IS NULL"), "2");
  EXPECT_THROW(c.Value("SELECT name FROM t WHERE id = 99"), base::Error);

  std::vector<Row> want = {{"1", "a"}, {"2", std::nullopt}, {"3", std::nullopt}};
  EXPECT_EQ(c.Rows("SELECT id, name FROM t WHERE id < $1 ORDER BY id", {"4"}), want);
  EXPECT_TRUE(c.Rows("SELECT * FROM t WHERE false").empty());
  // Timestamps read as text do not depend on the cluster's time zone.
  EXPECT_EQ(c.Value("SELECT '2026-03-15 10:00:00+03'::timestamptz::text"),
            "2026-03-15 07:00:00+00");
  EXPECT_EQ(PQstatus(c.Raw()), CONNECTION_OK);
}

TEST(SyncConn, ServerErrorsCarryMessageAndCode) {
  TestDatabase db;
  SyncConn c(db.DSN());
  c.Exec("CREATE TABLE t (id int PRIMARY KEY CHECK (id > 0))");
  c.Exec("INSERT INTO t VALUES (1)");
  struct Case {
    const char* sql;
    const char* state;
    const char* text;
  } cases[] = {
      {"INSERT INTO t VALUES (1)", "23505", "duplicate key value violates unique constraint"},
      {"INSERT INTO t VALUES (-1)", "23514", "violates check constraint"},
      {"SELEC 1", "42601", "syntax error"},
      {"SELECT * FROM missing", "42P01", "relation \"missing\" does not exist"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    try {
      c.Exec(tc.sql);
      ADD_FAILURE() << "no error";
    } catch (const SqlError& e) {
      EXPECT_EQ(e.SQLState(), tc.state);
      EXPECT_THAT(e.message(), HasSubstr(tc.text));
      EXPECT_NE(e.message().back(), '\n');
    }
  }
  // The connection is still usable after a refused statement.
  EXPECT_EQ(c.Value("SELECT count(*) FROM t"), "1");
}

TEST(SyncConn, ConnectFailureIsAnError) {
  TestDatabase db;
  EXPECT_THROW(SyncConn(WithDatabase(db.DSN(), "kt_does_not_exist")), base::Error);
}

// The options a connection string sets, as libpq reads them.
std::map<std::string, std::string> options_of(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  EXPECT_NE(opts, nullptr) << dsn << ": " << (err ? err : "");
  PQfreemem(err);
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(ConnectionString, DatabaseReplacedAndValuesQuoted) {
  using Options = std::map<std::string, std::string>;
  struct Case {
    const char* dsn;
    const char* db;
    Options want;
  } cases[] = {
      {"host=127.0.0.1 port=5 user=postgres dbname=postgres",
       "kt_1",
       {{"host", "127.0.0.1"}, {"port", "5"}, {"user", "postgres"}, {"dbname", "kt_1"}}},
      {"host=h", "y", {{"host", "h"}, {"dbname", "y"}}},
      // Values that need quoting survive the round trip.
      {"host=h password='a b\\'c\\\\'",
       "d e",
       {{"host", "h"}, {"password", "a b'c\\"}, {"dbname", "d e"}}},
      {"host=h", "", {{"host", "h"}, {"dbname", ""}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(options_of(WithDatabase(tc.dsn, tc.db)), tc.want) << tc.dsn;
  }
  EXPECT_THROW(WithDatabase("host", "x"), base::Error);
}

TEST(ClusterDSN, MissingClusterIsExplained) {
  struct Case {
    const char* env;
    const char* text;
  } cases[] = {
      {nullptr, "KORVANTA_TESTDB is not set"},
      {"/nonexistent/korvanta-testdb", "no test database cluster in /nonexistent/korvanta-testdb"},
  };
  for (const auto& tc : cases) {
    if (tc.env) {
      setenv("KORVANTA_TESTDB", tc.env, 1);
    } else {
      unsetenv("KORVANTA_TESTDB");
    }
    try {
      ClusterDSN();
      ADD_FAILURE() << "no error for " << (tc.env ? tc.env : "unset");
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(tc.text));
    }
  }
}

}  // namespace
}  // namespace korvanta::testing
