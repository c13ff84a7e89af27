#include "store/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/asio.h"
#include "support/testdb.h"
#include "support/check.h"

namespace korvanta::store {
namespace {

using base::RunSync;
using base::Time;
using korvanta::testing::SyncConn;
using korvanta::testing::TestDatabase;
using namespace std::chrono_literals;

base::Context bg() { return base::Context(); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = RunSync(Open(bg(), tdb_.DSN())); }
  void TearDown() override {
    if (db_) db_->Close();
  }
  std::shared_ptr<DB> open(DBConfig cfg) { return RunSync(Open(bg(), tdb_.DSN(), cfg)); }

  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
};

TEST_F(PoolTest, ValuesRoundTrip) {
  RunSync([&]() -> awaitable<void> {
    co_await db_->Exec(bg(),
                       "CREATE TABLE v (id int PRIMARY KEY, t timestamptz, s text, b bytea, "
                       "ta text[], ia bigint[], j jsonb, f double precision, flag boolean, "
                       "n bigint, u uuid)");
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const Time t = Time::FromUTC(2026, 3, 15, 10, 0, 0, 123456789);
    const std::vector<std::string> ta = {"a", "b\"c", "d,e", "", "камера 1", "NULL"};
    const std::vector<std::int64_t> ia = {INT64_MIN, 0, INT64_MAX};
    const Json j{R"({"k":"значение","n":[1,2]})"};
    const base::UUID u = base::UUID::Parse("6f1c2b9e-4a4d-4c1e-9b7a-3f2d1e0c9b8a");
    const std::string s = "Корванта «VMS» 🎥 'quote' \\ back";

    co_await db_->Exec(bg(), "INSERT INTO v VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)", 1, t, s,
                       all, ta, ia, j, 0.1, true, std::int64_t{-42}, u);
    co_await db_->Exec(bg(), "INSERT INTO v VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)", 2,
                       std::optional<Time>{}, std::optional<std::string>{}, std::optional<Bytes>{},
                       std::optional<std::vector<std::string>>{},
                       std::optional<std::vector<std::int64_t>>{}, std::optional<Json>{},
                       std::optional<double>{}, std::optional<bool>{}, nullptr,
                       std::optional<base::UUID>{});

    // The server holds what was meant, not only what reads back.
    bool ok = false;
    (co_await db_->QueryRow(
         bg(),
         "SELECT t = '2026-03-15 10:00:00.123456+00' AND s = $1 AND octet_length(b) = 256 "
         "AND get_byte(b, 255) = 255 AND ta[2] = 'b\"c' AND ta[6] = 'NULL' AND cardinality(ta) = 6 "
         "AND ia[1] = -9223372036854775808 AND j = '{\"n\":[1,2],\"k\":\"значение\"}'::jsonb "
         "AND u = '6f1c2b9e-4a4d-4c1e-9b7a-3f2d1e0c9b8a' FROM v WHERE id = 1",
         s))
        .Scan(ok);
    EXPECT_TRUE(ok);

    Time gt;
    std::string gs;
    Bytes gb;
    std::vector<std::string> gta;
    std::vector<std::int64_t> gia;
    Json gj;
    double gf = 0;
    bool gflag = false;
    std::int64_t gn = 0;
    base::UUID gu;
    (co_await db_->QueryRow(bg(), "SELECT t, s, b, ta, ia, j, f, flag, n, u FROM v WHERE id = 1"))
        .Scan(gt, gs, gb, gta, gia, gj, gf, gflag, gn, gu);
    EXPECT_EQ(gt, t.TruncateMicro());
    EXPECT_EQ(gs, s);
    EXPECT_EQ(gb, all);
    EXPECT_EQ(gta, ta);
    EXPECT_EQ(gia, ia);
    EXPECT_EQ(gj.text, R"({"k": "значение", "n": [1, 2]})");
    EXPECT_EQ(gf, 0.1);
    EXPECT_TRUE(gflag);
    EXPECT_EQ(gn, -42);
    EXPECT_EQ(gu, u);

    std::optional<Time> nt = Time::Now();
    std::optional<std::string> ns = "x";
    std::optional<Bytes> nb = Bytes{1};
    std::optional<std::vector<std::string>> nta = ta;
    std::optional<Json> nj = j;
    std::optional<std::int64_t> nn = 1;
    std::optional<base::UUID> nu = u;
    (co_await db_->QueryRow(bg(), "SELECT t, s, b, ta, j, n, u FROM v WHERE id = 2"))
        .Scan(nt, ns, nb, nta, nj, nn, nu);
    EXPECT_FALSE(nt || ns || nb || nta || nj || nn || nu);

    // Arrays with NULL elements and empty ones.
    std::vector<std::optional<std::string>> withNull;
    std::vector<std::int64_t> empty = {7};
    (co_await db_->QueryRow(bg(), "SELECT ARRAY['a', NULL], $1::bigint[]", std::vector<std::int64_t>{}))
        .Scan(withNull, empty);
    EXPECT_EQ(withNull, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_TRUE(empty.empty());
  }());
}

TEST_F(PoolTest, ScanFailuresNameTheColumn) {
  struct Case {
    const char* name;
    std::function<void(Row&)> scan;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"null into plain", [](Row& r) { int n; r.Scan(n); }, "SELECT NULL::int AS n",
       "scan column \"n\": cannot scan NULL into a non-optional value"},
      {"text into int", [](Row& r) { std::int64_t n; r.Scan(n); }, "SELECT 'abc'::text AS name",
       "scan column \"name\": cannot convert \"abc\" to int64"},
      {"too few targets", [](Row& r) { int a; r.Scan(a); }, "SELECT 1 AS a, 2 AS b",
       "number of field descriptions must equal number of destinations, got 2 and 1"},
      {"no row", [](Row& r) { int a; r.Scan(a); }, "SELECT 1 WHERE false",
       "no rows in result set"},
  };
  for (const auto& c : cases) {
    Row row = RunSync(db_->QueryRow(bg(), c.sql));
    EXPECT_EQ(testing::ErrorOf([&] { c.scan(row); }), c.message) << c.name;
  }
  Row none = RunSync(db_->QueryRow(bg(), "SELECT 1 WHERE false"));
  try {
    int a;
    none.Scan(a);
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrNoRows));
  }
}

TEST_F(PoolTest, StatementsAndServerErrors) {
  RunSync([&]() -> awaitable<void> {
    // Without parameters a text may hold several statements.
    co_await db_->Exec(bg(),
                       "CREATE TABLE c (id int PRIMARY KEY, name text); "
                       "INSERT INTO c VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    auto tag = co_await db_->Exec(bg(), "UPDATE c SET name = $1 WHERE id > $2", "x", 0);
    EXPECT_EQ(tag.text, "UPDATE 3");
    EXPECT_EQ(tag.RowsAffected(), 3);

    auto rows = co_await db_->Query(bg(), "SELECT id FROM c ORDER BY id");
    std::vector<int> ids;
    while (rows.Next()) {
      int id;
      rows.Scan(id);
      ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rows.Size(), 3u);

    std::exception_ptr missing, dup, nul;
    try {
      co_await db_->Exec(bg(), "SELECT * FROM missing WHERE id = $1", 1);
    } catch (...) {
      missing = std::current_exception();
    }
    try {
      co_await db_->Exec(bg(), "INSERT INTO c VALUES ($1, $2)", 1, "again");
    } catch (...) {
      dup = std::current_exception();
    }
    try {
      co_await db_->Exec(bg(), "SELECT $1::text", std::string("a\0b", 3));
    } catch (...) {
      nul = std::current_exception();
    }
    EXPECT_TRUE(missing && dup && nul);
    EXPECT_EQ(base::message(missing),
              "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)");
    const PgError* pe = AsPgError(dup);
    EXPECT_TRUE(pe && pe->Code() == "23505" && pe->ConstraintName() == "c_pkey");
    EXPECT_EQ(base::message(nul), "invalid byte sequence for encoding \"UTF8\": 0x00");

    // Failed statements leave their connections fit for reuse.
    int n = 0;
    (co_await db_->QueryRow(bg(), "SELECT count(*) FROM c")).Scan(n);
    EXPECT_EQ(n, 3);
  }());
  EXPECT_EQ(db_->Stats().discarded_count, 0);
}

TEST_F(PoolTest, SessionsRunInUTCWhateverTheConnectionStringSays) {
  auto db = RunSync(Open(bg(), tdb_.DSN() + " options='-c TimeZone=Asia/Kolkata'"));
  std::string tz, enc, t;
  RunSync([&]() -> awaitable<void> {
    (co_await db->QueryRow(bg(), "SELECT current_setting('TimeZone'), "
                                 "current_setting('client_encoding'), "
                                 "'2026-03-15 15:30:00+05:30'::timestamptz::text"))
        .Scan(tz, enc, t);
  }());
  EXPECT_EQ(tz, "UTC");
  EXPECT_EQ(enc, "UTF8");
  EXPECT_EQ(t, "2026-03-15 10:00:00+00");
  db->Close();
}

TEST_F(PoolTest, CancelledStatementEndsOnTheServerAndItsSessionIsDropped) {
  struct Case {
    const char* name;
    bool prepared;
  };
  for (const Case c : {Case{"script", false}, Case{"prepared", true}}) {
    base::Context ctx = bg().WithCancel();
    int pid = 0;
    std::thread canceller([&] {
      SyncConn sc(tdb_.DSN());
      bool running = testing::Eventually([&] {
        return sc.Value("SELECT count(*) FROM pg_stat_activity "
                        "WHERE query LIKE 'SELECT pg_sleep(%' AND state = 'active' "
                        "AND datname = current_database()") == "1";
      });
      EXPECT_TRUE(running) << c.name;
      ctx.Cancel();
    });
    std::string err = testing::ErrorOf([&] {
      RunSync([&]() -> awaitable<void> {
        Conn conn = co_await db_->Acquire(bg());
        pid = conn.BackendPID();
        if (c.prepared) {
          co_await conn.Exec(ctx, "SELECT pg_sleep($1)", 60.0);
        } else {
          co_await conn.Exec(ctx, "SELECT pg_sleep(60)");
        }
      }());
    });
    canceller.join();
    EXPECT_EQ(err, "context canceled") << c.name;

    SyncConn sc(tdb_.DSN());
    // Over on the server by the time the caller hears of it.
    EXPECT_EQ(sc.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                       " AND state = 'active'"),
              "0")
        << c.name;
    // The pool never hands that session out again.
    for (int i = 0; i < 3; ++i) {
      int got = 0;
      RunSync([&]() -> awaitable<void> {
        (co_await db_->QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(got);
      }());
      EXPECT_NE(got, pid) << c.name;
    }
  }
}

TEST_F(PoolTest, WaitingForAConnectionHonoursTheContextAndGetsTheReleasedOne) {
  DBConfig cfg;
  cfg.max_conns = 1;
  cfg.min_conns = 0;
  auto db = open(cfg);
  RunSync([&]() -> awaitable<void> {
    Conn held = co_await db->Acquire(bg());
    const int pid = held.BackendPID();

    base::Context ctx = bg().WithCancel();
    std::thread canceller([&] {
      EXPECT_TRUE(testing::Eventually([&] { return db->Stats().waiting == 1; }));
      ctx.Cancel();
    });
    std::exception_ptr err;
    try {
      co_await db->Acquire(ctx);
    } catch (...) {
      err = std::current_exception();
    }
    canceller.join();
    EXPECT_TRUE(err && base::is(err, base::ErrCanceled));
    EXPECT_EQ(db->Stats().waiting, 0);

    // Handed over when the holder lets go.
    auto ex = co_await boost::asio::this_coro::executor;
    // Parameters, not captures: the coroutine outlives the lambda object.
    boost::asio::co_spawn(
        ex,
        [](DB* d, Conn* h) -> awaitable<void> {
          while (d->Stats().waiting == 0) co_await base::Sleep(bg(), 1ms);
          h->Release();
        }(db.get(), &held),
        boost::asio::detached);
    Conn next = co_await db->Acquire(bg());
    EXPECT_EQ(next.BackendPID(), pid);
  }());
  db->Close();
}

TEST_F(PoolTest, ManyTasksOnManyThreadsShareFewConnections) {
  DBConfig cfg;
  cfg.max_conns = 3;
  auto db = open(cfg);
  constexpr int kTasks = 48;
  std::atomic<int> good{0}, done{0};
  {
    base::Runtime rt(4);
    for (int i = 0; i < kTasks; ++i) {
      // Parameters, not captures: the coroutine outlives the lambda object.
      base::Spawn(rt, [](DB* d, int i, std::atomic<int>* good,
                         std::atomic<int>* done) -> awaitable<void> {
        try {
          for (int k = 0; k < 5; ++k) {
            int r = 0;
            (co_await d->QueryRow(bg(), "SELECT $1::int + $2::int", i, k)).Scan(r);
            if (r != i + k) throw base::Error("wrong sum");
            if (k == 2) {
              co_await InTx(bg(), *d, [&](Tx& tx) -> awaitable<void> {
                co_await tx.Exec(bg(), "SELECT $1::int", i);
              });
            }
          }
          ++*good;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        ++*done;
      }(db.get(), i, &good, &done));
    }
    EXPECT_TRUE(testing::Eventually([&] { return done == kTasks; }));
  }
  EXPECT_EQ(good, kTasks);
  auto st = db->Stats();
  EXPECT_LE(st.total, 3);
  EXPECT_EQ(st.acquired, 0);
  db->Close();
}

TEST_F(PoolTest, Transactions) {
  static const base::Sentinel kBodyFailed{"тело транзакции упало"};
  RunSync([&]() -> awaitable<void> {
    co_await db_->Exec(bg(), "CREATE TABLE t (v int)");
    auto count = [&]() -> awaitable<int> {
      int n = 0;
      (co_await db_->QueryRow(bg(), "SELECT count(*) FROM t")).Scan(n);
      co_return n;
    };

    int got = co_await InTx(bg(), *db_, [&](Tx& tx) -> awaitable<int> {
      co_await tx.Exec(bg(), "INSERT INTO t VALUES ($1)", 1);
      co_return 7;
    });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(co_await count(), 1);

    // The body's own exception comes back unchanged, its work undone.
    std::exception_ptr err;
    try {
      co_await InTx(bg(), *db_, [&](Tx& tx) -> awaitable<void> {
        co_await tx.Exec(bg(), "INSERT INTO t VALUES ($1)", 2);
        throw base::Error(kBodyFailed);
      });
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_TRUE(err && base::is(err, kBodyFailed));
    EXPECT_EQ(base::message(err), "тело транзакции упало");
    EXPECT_EQ(co_await count(), 1);

    // Dropped unfinished: nothing of it stays.
    {
      Tx tx = co_await db_->Begin(bg());
      co_await tx.Exec(bg(), "INSERT INTO t VALUES ($1)", 3);
    }
    EXPECT_EQ(co_await count(), 1);

    // On a held connection: the next statement runs outside the dropped one.
    Conn conn = co_await db_->Acquire(bg());
    {
      Tx tx = co_await conn.Begin(bg());
      co_await tx.Exec(bg(), "INSERT INTO t VALUES ($1)", 4);
    }
    co_await conn.Exec(bg(), "INSERT INTO t VALUES ($1)", 5);
    conn.Release();
    EXPECT_EQ(co_await count(), 2);

    // A failed statement spoils the commit; a finished Tx takes no more.
    Tx tx = co_await db_->Begin(bg());
    try {
      co_await tx.Exec(bg(), "SELECT 1/0");
    } catch (const PgError&) {
    }
    err = nullptr;
    try {
      co_await tx.Commit(bg());
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_TRUE(err && base::is(err, ErrTxCommitRollback));
    err = nullptr;
    try {
      co_await tx.Exec(bg(), "SELECT 1");
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_TRUE(err && base::is(err, ErrTxClosed));
    co_await tx.Rollback(bg());  // a no-op now

    int v = 0;
    co_await InTx(bg(), *db_, [&](Tx& t2) -> awaitable<void> {
      co_await AdvisoryXactLock(bg(), t2, "камера/1", 714238);
      (co_await t2.QueryRow(bg(), "SELECT count(*)::int FROM pg_locks WHERE locktype = 'advisory' "
                                  "AND pid = pg_backend_pid()"))
          .Scan(v);
    });
    EXPECT_EQ(v, 1);
  }());
  EXPECT_EQ(db_->Stats().acquired, 0);
}

TEST_F(PoolTest, DeadIdleSessionIsNotHandedOut) {
  DBConfig cfg;
  cfg.max_conns = 2;
  cfg.min_conns = 0;
  auto db = open(cfg);
  int first = 0;
  RunSync([&]() -> awaitable<void> {
    (co_await db->QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(first);
  }());
  SyncConn sc(tdb_.DSN());
  sc.Exec("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
  ASSERT_TRUE(testing::Eventually([&] {
    return sc.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(first)) ==
           "0";
  }));
  int second = 0;
  RunSync([&]() -> awaitable<void> {
    (co_await db->QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(second);
  }());
  EXPECT_NE(second, first);
  db->Close();
}

// The socket of backend pid's connection as /proc names it, found by the
// client port the server reports ("" when it has none).
std::string sessionSocket(const std::string& dsn, int pid) {
  SyncConn sc(dsn);
  const auto port =
      sc.Value("SELECT client_port FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
  if (!port) return "";
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(std::stoi(*port)));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // An established one: a closed connection that had the port before
      // may linger in TIME_WAIT, with no socket of any process.
      if (st == "01" && inode != "0" && local.size() > 5 &&
          local.compare(local.size() - 5, 5, want) == 0) {
        return "socket:[" + inode + "]";
      }
    }
  }
  return "";
}

// How many descriptors of this process hold that socket: libpq's own and,
// while a loop keeps it registered, the duplicate the loop waits on.
int copies(const std::string& socket) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == socket && !ec) ++n;
  }
  return n;
}

// Runs aw on rt's threads and waits for it.
void onLoop(base::Runtime& rt, awaitable<void> aw) {
  std::promise<void> done;
  auto got = done.get_future();
  boost::asio::co_spawn(rt.executor(), std::move(aw), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  got.get();
}

// A session's socket is registered with the event loop once, not once a
// statement; it leaves when its loop ends (the session goes on elsewhere),
// when the session breaks and when the connection closes.
TEST_F(PoolTest, SessionSocketStaysRegisteredUntilItsLoopOrSessionEnds) {
  DBConfig cfg;
  cfg.max_conns = 1;
  cfg.min_conns = 0;
  auto db = open(cfg);
  int pid = 0;
  std::string sock;
  auto statements = [&](int n) -> awaitable<void> {
    for (int i = 0; i < n; ++i) {
      int got = 0;
      (co_await db->QueryRow(bg(), "SELECT pg_backend_pid() + $1 - $1", i)).Scan(got);
      if (pid == 0) pid = got;
      EXPECT_EQ(got, pid);
    }
  };
  {
    base::Runtime rt(2);
    onLoop(rt, statements(50));
    sock = sessionSocket(tdb_.DSN(), pid);
    ASSERT_NE(sock, "");
    EXPECT_EQ(copies(sock), 2);
    onLoop(rt, statements(50));
    EXPECT_EQ(copies(sock), 2);
  }
  // The loop is gone; the idle session is not registered anywhere.
  EXPECT_EQ(copies(sock), 1);
  RunSync(statements(3));
  EXPECT_EQ(copies(sock), 1);

  base::Runtime rt(2);
  onLoop(rt, statements(1));
  EXPECT_EQ(copies(sock), 2);
  // A session the server ends leaves the loop with the failing statement.
  onLoop(rt, [&]() -> awaitable<void> {
    Conn conn = co_await db->Acquire(bg());
    EXPECT_EQ(conn.BackendPID(), pid);
    SyncConn sc(tdb_.DSN());
    sc.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    std::string err;
    try {
      co_await conn.Exec(bg(), "SELECT $1::int", 1);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_NE(err, "");
    EXPECT_LE(copies(sock), 1);
  }());
  int next = 0;
  onLoop(rt, [&]() -> awaitable<void> {
    (co_await db->QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(next);
    EXPECT_NE(next, pid);
  }());
  const std::string nextSock = sessionSocket(tdb_.DSN(), next);
  ASSERT_NE(nextSock, "");
  EXPECT_EQ(copies(nextSock), 2);
  db->Close();
  EXPECT_EQ(copies(nextSock), 0);
}

TEST_F(PoolTest, CachedStatementSurvivesASchemaChange) {
  DBConfig cfg;
  cfg.max_conns = 1;
  cfg.min_conns = 0;
  auto db = open(cfg);
  RunSync([&]() -> awaitable<void> {
    co_await db->Exec(bg(), "CREATE TABLE s (id int); INSERT INTO s VALUES (1)");
    auto rows = co_await db->Query(bg(), "SELECT * FROM s WHERE id = $1", 1);
    EXPECT_EQ(rows.Columns(), 1);
    co_await db->Exec(bg(), "ALTER TABLE s ADD COLUMN name text DEFAULT 'x'");
    rows = co_await db->Query(bg(), "SELECT * FROM s WHERE id = $1", 1);
    EXPECT_EQ(rows.Columns(), 2);
  }());
  db->Close();
}

TEST_F(PoolTest, ConnectionsAreReplacedClosedAndToppedUpAsConfigured) {
  auto backend = [](DB& db) {
    int pid = 0;
    RunSync([&]() -> awaitable<void> {
      (co_await db.QueryRow(bg(), "SELECT pg_backend_pid()")).Scan(pid);
    }());
    return pid;
  };
  {
    // Past its lifetime a connection is not reused.
    DBConfig cfg;
    cfg.min_conns = 0;
    cfg.max_conn_lifetime = 1ns;
    auto db = open(cfg);
    EXPECT_NE(backend(*db), backend(*db));
    db->Close();
  }
  {
    // Kept open up to the minimum, idle ones above it closed.
    DBConfig cfg;
    cfg.min_conns = 2;
    cfg.max_conn_idle = 1ns;
    cfg.health_check_period = 1ms;
    auto db = open(cfg);
    // The opening check's connection and the top-up can both be under way:
    // two idle ones with a third still connecting are not the pool at rest.
    EXPECT_TRUE(testing::Eventually([&] {
      const DBStats s = db->Stats();
      return s.idle == 2 && s.total == 2;
    }));
    RunSync([&]() -> awaitable<void> {
      Conn a = co_await db->Acquire(bg());
      Conn b = co_await db->Acquire(bg());
      Conn c = co_await db->Acquire(bg());
      EXPECT_EQ(db->Stats().total, 3);
    }());
    EXPECT_TRUE(testing::Eventually([&] { return db->Stats().total == 2; }));
    db->Close();
    EXPECT_EQ(db->Stats().idle, 0);
  }
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  db_->Close();
  db_->Close();
  std::exception_ptr err;
  try {
    RunSync(db_->Exec(bg(), "SELECT 1"));
  } catch (...) {
    err = std::current_exception();
  }
  EXPECT_TRUE(err && base::is(err, ErrPoolClosed));
}

// ---- Open ----

TEST(StoreOpen, ConnectionStringErrorsHideThePassword) {
  struct Case {
    const char* dsn;
    const char* secret;
  };
  const Case cases[] = {
      {"host=localhost password=topsecret extra", "extra"},
      {"host=x password = top secret", "secret"},
      {"postgresql://user:s3cr%zzet@localhost/db", "s3cr"},
      {"postgresql://user:topsecret@[::1/db", "topsecret"},
      {"postgresql://user@localhost/db?password=al%zzso&x=1", "al%zzso"},
  };
  for (const auto& c : cases) {
    std::string err = testing::ErrorOf([&] { RunSync(Open(bg(), c.dsn)); });
    EXPECT_EQ(err.rfind("разбор строки подключения: ", 0), 0u) << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
    EXPECT_NE(err.find("xxxxx"), std::string::npos) << err;
  }
  // Other tokens stay readable.
  EXPECT_EQ(testing::ErrorOf([] { RunSync(Open(bg(), "host=localhost password=p hots=x")); }),
            "разбор строки подключения: invalid connection option \"hots\"");
}

// A loopback port with a listener that never answers, or with nothing at all.
class Listener {
 public:
  explicit Listener(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string DSN() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u dbname=d sslmode=disable";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StoreOpen, UnreachableDatabase) {
  Listener refused(false);
  std::string err = testing::ErrorOf([&] { RunSync(Open(bg(), refused.DSN())); });
  EXPECT_EQ(err.rfind("база недоступна: ", 0), 0u) << err;
  EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;

  // A server that takes the connection and never answers runs out the ping.
  Listener silent(true);
  DBConfig cfg;
  cfg.ping_timeout = 200ms;
  cfg.min_conns = 0;
  std::exception_ptr e;
  try {
    RunSync(Open(bg(), silent.DSN(), cfg));
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_EQ(base::message(e), "база недоступна: context deadline exceeded");
  EXPECT_TRUE(base::is(e, base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace korvanta::store
