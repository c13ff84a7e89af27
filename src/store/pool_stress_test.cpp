// Many transactions at once on a small pool: a connection handed to two
// users, a statement run outside its transaction or a session reused with a
// transaction still open shows up as a broken counter history. The pool
// itself aborts (debug builds) when it lends or takes back a connection twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "store/pool.h"
#include "support/check.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using korvanta::testing::SyncConn;
using korvanta::testing::TestDatabase;
using namespace std::chrono_literals;

base::Context bg() { return base::Context(); }

// How one transaction ends.
enum class End {
  kCommit,        // commits
  kThrow,         // the body throws after its update: rolled back
  kDrop,          // the Tx is destroyed unfinished after its update
  kSelfCancel,    // the body cancels its context after its update
  kRacingCancel,  // another task cancels the context at some point
};
constexpr End kEnds[] = {End::kCommit, End::kCommit, End::kThrow, End::kCommit,
                         End::kDrop,   End::kCommit, End::kSelfCancel, End::kRacingCancel};

struct Shared {
  DB* db = nullptr;
  std::atomic<int> committed{0};
  std::atomic<int> uncertain{0};  // cancelled at an unknown point: may have committed
  bool tolerateErrors = false;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::string> faults;

  void Fault(std::string what) {
    std::lock_guard lk(mu);
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
  void Started() {
    std::lock_guard lk(mu);
    ++running;
  }
  void Finished() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
};

struct Session {
  int pid = 0;
  std::int64_t xid = 0;
  bool locked = false;
};

awaitable<Session> session(base::Context ctx, DBTX& tx) {
  Session s;
  (co_await tx.QueryRow(ctx,
                        "SELECT pg_backend_pid(), txid_current(), EXISTS (SELECT 1 FROM pg_locks "
                        "WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted)"))
      .Scan(s.pid, s.xid, s.locked);
  co_return s;
}

// Under the lock: read the counter, add one and record the step; checks that
// every statement ran in one session and one transaction that holds the lock.
awaitable<void> step(base::Context ctx, Tx& tx, Shared* sh) {
  co_await AdvisoryXactLock(ctx, tx, "stress counter", 7);
  const Session before = co_await session(ctx, tx);
  if (!before.locked) sh->Fault("advisory lock not held after taking it");
  int n = 0;
  (co_await tx.QueryRow(ctx, "SELECT n FROM counter WHERE id = 1")).Scan(n);
  co_await tx.Exec(ctx, "UPDATE counter SET n = $1 WHERE id = 1", n + 1);
  co_await tx.Exec(ctx, "INSERT INTO steps (old, new, pid) VALUES ($1, $2, $3)", n, n + 1,
                   before.pid);
  const Session after = co_await session(ctx, tx);
  if (after.pid != before.pid || after.xid != before.xid || !after.locked) {
    sh->Fault("statements of one transaction ran in different sessions or transactions");
  }
}

awaitable<void> cancelSoon(base::Context ctx, int ticks) {
  for (int i = 0; i < ticks; ++i) co_await base::Sleep(bg(), 200us);
  ctx.Cancel();
}

// One transaction on src (the pool or a held Conn).
template <class Src>
awaitable<void> oneTx(Shared* sh, Src* src, End end, int salt) {
  base::Context ctx = bg().WithCancel();
  try {
    switch (end) {
      case End::kCommit: {
        auto body = [&](Tx& tx) -> awaitable<void> { co_await step(ctx, tx, sh); };
        co_await InTx(ctx, *src, body);
        ++sh->committed;
        break;
      }
      case End::kThrow: {
        auto body = [&](Tx& tx) -> awaitable<void> {
          co_await step(ctx, tx, sh);
          throw base::Error("body failed");
        };
        try {
          co_await InTx(ctx, *src, body);
          sh->Fault("InTx swallowed the body's error");
        } catch (const base::Error& e) {
          if (std::string(e.what()) != "body failed") throw;
        }
        break;
      }
      case End::kDrop: {
        Tx tx = co_await src->Begin(ctx);
        co_await step(ctx, tx, sh);
        break;
      }
      case End::kSelfCancel: {
        auto body = [&](Tx& tx) -> awaitable<void> {
          co_await step(ctx, tx, sh);
          ctx.Cancel();
          co_await tx.Exec(ctx, "SELECT 1");
        };
        try {
          co_await InTx(ctx, *src, body);
          sh->Fault("a cancelled transaction committed");
        } catch (const base::Error& e) {
          if (!base::is(e, base::ErrCanceled)) throw;
        }
        break;
      }
      case End::kRacingCancel: {
        auto body = [&](Tx& tx) -> awaitable<void> { co_await step(ctx, tx, sh); };
        base::Spawn(co_await boost::asio::this_coro::executor, cancelSoon(ctx, salt % 8));
        try {
          co_await InTx(ctx, *src, body);
        } catch (const base::Error& e) {
          if (!base::is(e, base::ErrCanceled)) throw;
        }
        ++sh->uncertain;
        break;
      }
    }
  } catch (const std::exception& e) {
    if (!sh->tolerateErrors) sh->Fault(std::string("unexpected error: ") + e.what());
    ++sh->uncertain;
  }
}

// A task's run of transactions, on the pool or on one Conn it holds
// throughout.
awaitable<void> task(Shared* sh, int id, int count, bool held) {
  try {
    if (held) {
      Conn c = co_await sh->db->Acquire(bg());
      for (int i = 0; i < count; ++i) {
        co_await oneTx(sh, &c, kEnds[(id + i) % std::size(kEnds)], id * 31 + i);
      }
    } else {
      for (int i = 0; i < count; ++i) {
        co_await oneTx(sh, sh->db, kEnds[(id + i) % std::size(kEnds)], id * 31 + i);
      }
    }
  } catch (const std::exception& e) {
    if (!sh->tolerateErrors) sh->Fault(std::string("task: ") + e.what());
  }
  sh->Finished();
}

struct Case {
  const char* name;
  int max_conns;
  int tasks;          // coroutines on a shared runtime
  int sync_threads;   // threads of their own, each running its tasks to the end
  int per_task;
  bool short_lived;   // connections expire at once and the upkeep runs all the time
  bool killer;        // idle sessions are terminated from outside meanwhile
};

class PoolStress : public ::testing::TestWithParam<Case> {};

TEST_P(PoolStress, CounterHistoryStaysUnbroken) {
  const Case& c = GetParam();
  TestDatabase tdb;
  SyncConn sql(tdb.DSN());
  sql.Exec(
      "CREATE TABLE counter (id int PRIMARY KEY, n int NOT NULL);"
      "INSERT INTO counter VALUES (1, 0);"
      "CREATE TABLE steps (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
      "old int NOT NULL, new int NOT NULL, pid int NOT NULL)");
  DBConfig cfg;
  cfg.max_conns = c.max_conns;
  cfg.min_conns = std::min(2, c.max_conns);
  if (c.short_lived) {
    cfg.max_conn_lifetime = 1ms;
    cfg.max_conn_idle = 1ms;
    cfg.health_check_period = 1ms;
  }
  auto db = base::RunSync(Open(bg(), tdb.DSN(), cfg));
  Shared sh;
  sh.db = db.get();
  sh.tolerateErrors = c.killer;

  std::atomic<bool> stop{false};
  std::thread killer;
  const std::string checker = *sql.Value("SELECT pg_backend_pid()");
  if (c.killer) {
    killer = std::thread([&] {
      SyncConn k(tdb.DSN());
      while (!stop) {
        k.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
               "WHERE datname = current_database() AND pid <> pg_backend_pid() "
               "AND pid <> $1 AND state = 'idle'",
               {checker});
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  {
    base::Runtime rt(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.tasks + c.sync_threads; ++i) sh.Started();
    for (int i = 0; i < c.tasks; ++i) {
      base::Spawn(rt, task(&sh, i, c.per_task, i % 4 == 1));
    }
    for (int i = 0; i < c.sync_threads; ++i) {
      const int id = c.tasks + i;
      threads.emplace_back(
          [&sh, id, &c] { base::RunSync(task(&sh, id, c.per_task, id % 3 == 1)); });
    }
    for (auto& t : threads) t.join();
    std::unique_lock lk(sh.mu);
    // A bound against a hang, not a measure of speed.
    ASSERT_TRUE(sh.cv.wait_for(lk, 10min, [&] { return sh.running == 0; }));
  }
  stop = true;
  if (killer.joinable()) killer.join();

  for (const auto& f : sh.faults) ADD_FAILURE() << f;
  const auto steps = sql.Rows("SELECT old, new, pid FROM steps ORDER BY id");
  const int n = std::stoi(*sql.Value("SELECT n FROM counter"));
  EXPECT_EQ(static_cast<std::size_t>(n), steps.size());
  EXPECT_GE(n, sh.committed.load());
  EXPECT_LE(n, sh.committed.load() + sh.uncertain.load());
  if (!c.killer) {
    EXPECT_GT(sh.committed.load(), 0);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(*steps[i][0], std::to_string(i)) << "step " << i << " (pid " << *steps[i][2] << ")";
    ASSERT_EQ(*steps[i][1], std::to_string(i + 1)) << "step " << i;
  }
  // Nothing left lent out, nothing above the limit; no session left inside a
  // transaction. Checked while the pool still holds its connections: a
  // connection it discarded mid-transaction shows so until its backend has
  // seen the close, a pooled one would stay so.
  auto st = db->Stats();
  EXPECT_EQ(st.acquired, 0);
  EXPECT_LE(st.total, c.max_conns);
  std::string inTransaction;
  EXPECT_TRUE(testing::Eventually([&] {
    inTransaction = *sql.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
    return inTransaction == "0";
  }, std::chrono::seconds(5)))
      << inTransaction << " sessions idle in a transaction";
  db->Close();
}

const Case kCases[] = {
    {"OneConnection", 1, 8, 2, 8, false, false},
    {"FewConnections", 3, 16, 3, 10, false, false},
    {"ChurningConnections", 3, 16, 3, 8, true, false},
    {"KilledSessions", 3, 12, 2, 8, false, true},
};

INSTANTIATE_TEST_SUITE_P(Pool, PoolStress, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanta::store
