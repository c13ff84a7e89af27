#include "store/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "store/pgconn.h"

namespace korvanta::store {

namespace asio = boost::asio;

// ---- errors, tags, rows ----

namespace {
std::string pgMessage(const PgError::Fields& f) {
  return f.severity + ": " + f.message + " (SQLSTATE " + f.code + ")";
}
}  // namespace

PgError::PgError(Fields f) : base::Error(pgMessage(f)), f_(std::move(f)) {}

const PgError* AsPgError(const std::exception& e) {
  if (auto* p = dynamic_cast<const PgError*>(&e)) return p;
  if (auto* b = dynamic_cast<const base::Error*>(&e)) return AsPgError(b->cause());
  return nullptr;
}

const PgError* AsPgError(const std::exception_ptr& e) { return base::as<PgError>(e); }

bool HasSQLState(const std::exception& e, std::string_view code) {
  const PgError* p = AsPgError(e);
  return p != nullptr && p->Code() == code;
}

std::int64_t CommandTag::RowsAffected() const {
  std::size_t sp = text.rfind(' ');
  std::string_view n = sp == std::string::npos ? std::string_view() : std::string_view(text).substr(sp + 1);
  std::int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

Rows detail::MakeRows(std::shared_ptr<pg_result> res) { return Rows(std::move(res)); }

Rows::Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {
  if (res_) {
    nrows_ = PQntuples(res_.get());
    ncols_ = PQnfields(res_.get());
  }
}

bool Rows::Next() {
  if (row_ + 1 >= nrows_) {
    row_ = nrows_;
    return false;
  }
  ++row_;
  return true;
}

std::string_view Rows::ColumnName(int col) const {
  if (!res_ || col < 0 || col >= ncols_) return {};
  return PQfname(res_.get(), col);
}

CommandTag Rows::Tag() const { return CommandTag{res_ ? PQcmdStatus(res_.get()) : ""}; }

void Rows::Close() {
  res_.reset();
  nrows_ = 0;
  ncols_ = 0;
  row_ = -1;
}

void Rows::checkScan(int row, int n) const {
  if (!res_ || row < 0 || row >= nrows_) throw base::Error("scan without a current row");
  if (n != ncols_) {
    throw base::Error(base::sprintf(
        "number of field descriptions must equal number of destinations, got %d and %d", ncols_, n));
  }
}

bool Rows::isNull(int row, int col) const {
  return !res_ || row < 0 || row >= nrows_ || col < 0 || col >= ncols_ ||
         PQgetisnull(res_.get(), row, col) != 0;
}

std::string_view Rows::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}

void Rows::throwNull(int col) const {
  throw base::Error(base::sprintf("scan column %q: cannot scan NULL into a non-optional value",
                                  ColumnName(col)));
}

void Rows::throwScan(int col, const std::exception& e) const {
  throw base::Error(base::sprintf("scan column %q: %s", ColumnName(col), e.what()));
}

void Row::throwNoRows() { throw base::Error(ErrNoRows); }

awaitable<Row> DBTX::QueryRowArgs(base::Context ctx, std::string sql, Args args) {
  co_return Row(co_await QueryArgs(std::move(ctx), std::move(sql), std::move(args)));
}

// ---- the pool ----

namespace detail {

namespace {

// A task waiting for a connection. The fields under the pool's lock tell
// what it was given; its own lock guards the timer it sleeps on.
struct Waiter {
  std::mutex mu;
  asio::steady_timer* timer = nullptr;
  bool woken = false;
  // Under the pool's lock:
  std::unique_ptr<PgConn> conn;
  bool slot = false;  // may open a connection of its own
  bool closed = false;

  void Wake() {
    std::lock_guard lk(mu);
    woken = true;
    if (timer) timer->cancel();
  }
  void Poke() {
    std::lock_guard lk(mu);
    if (timer) timer->cancel();
  }
};

// Sleeps until woken or the context ends. A missed wake-up costs at most the
// re-check period, never a hang.
asio::awaitable<void> sleepUntilWoken(std::shared_ptr<Waiter> w, base::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  {
    std::lock_guard lk(w->mu);
    w->timer = &t;
  }
  {
    base::Registration reg = ctx.OnDone([w] { w->Poke(); });
    for (;;) {
      {
        std::lock_guard lk(w->mu);
        if (w->woken) break;
      }
      if (ctx.Done()) break;
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      // Pointers copied out of the closure: once the wait is queued another
      // thread may complete it and free the closure.
      auto init = [wp = w.get(), tp = &t, cp = &ctx](auto handler) {
        Waiter* const waiter = wp;
        asio::steady_timer* const timer = tp;
        const base::Context* const c = cp;
        std::lock_guard lk(waiter->mu);
        timer->expires_after(std::chrono::seconds(1));
        timer->async_wait(std::move(handler));
        if (waiter->woken || c->Done()) timer->cancel();
      };
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
    }
  }
  std::lock_guard lk(w->mu);
  w->timer = nullptr;
}

}  // namespace

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  DBConfig cfg;
  std::shared_ptr<const ConnParams> params;
  base::Context life = base::Context().WithCancel();

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<PgConn>> idle;  // back: most recently used
  std::deque<std::shared_ptr<Waiter>> waiters;
  int total = 0;
  int acquired = 0;
  bool closed = false;
  std::int64_t acquire_count = 0;
  std::int64_t empty_acquire_count = 0;
  std::int64_t canceled_acquire_count = 0;
  std::int64_t discarded_count = 0;
  std::thread maint;
#ifndef NDEBUG
  // Connections out with a user: a connection handed out twice, or given
  // back twice, ends the program at once instead of mixing two sessions.
  std::unordered_set<const PgConn*> lent;
#endif

  void lendLocked(const PgConn* c) {
    ++acquired;
#ifndef NDEBUG
    if (!lent.insert(c).second) broken("connection handed out twice");
    auto same = [c](const std::unique_ptr<PgConn>& i) { return i.get() == c; };
    if (std::find_if(idle.begin(), idle.end(), same) != idle.end()) {
      broken("connection handed out while idle");
    }
#else
    (void)c;
#endif
  }
  void takeBackLocked(const PgConn* c) {
    --acquired;
#ifndef NDEBUG
    if (lent.erase(c) == 0) broken("connection given back twice");
#else
    (void)c;
#endif
  }
  void idleLocked(std::unique_ptr<PgConn> c) {
#ifndef NDEBUG
    if (lent.count(c.get()) != 0) broken("connection idle while lent");
    for (auto& i : idle) {
      if (i == c) broken("connection idle twice");
    }
#endif
    idle.push_back(std::move(c));
  }
  [[noreturn]] static void broken(const char* what) {
    base::log::Error("пул соединений нарушен", {{"err", std::string(what)}});
    std::abort();
  }

  bool expired(const PgConn& c, base::MonoClock::time_point now) const {
    return now - c.created_at >= cfg.max_conn_lifetime;
  }

  // A connection given up: its slot goes to the first waiter, if any.
  // Called with mu held; returns the waiter to wake.
  std::shared_ptr<Waiter> dropLocked() {
    if (!closed && !waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->slot = true;
      return w;
    }
    --total;
    return nullptr;
  }

  // Puts a usable connection in the idle list or hands it to a waiter.
  void putBack(std::unique_ptr<PgConn> c) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu);
      if (closed) {
        --total;
      } else {
        c->idle_since = base::MonoClock::now();
        if (!waiters.empty()) {
          w = std::move(waiters.front());
          waiters.pop_front();
          w->conn = std::move(c);
        } else {
          idleLocked(std::move(c));
        }
      }
    }
    if (w) w->Wake();
    // c, when still set, is closed here, outside the lock.
  }

  void Release(std::unique_ptr<PgConn> c, bool discard) {
    bool reuse = !discard && c->Reusable() && !expired(*c, base::MonoClock::now());
    {
      std::lock_guard lk(mu);
      takeBackLocked(c.get());
      if (!discard && !c->Reusable()) ++discarded_count;
    }
    if (reuse) {
      putBack(std::move(c));
      return;
    }
    c.reset();
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu);
      w = dropLocked();
    }
    if (w) w->Wake();
    cv.notify_all();
  }

  asio::awaitable<std::unique_ptr<PgConn>> Acquire(base::Context ctx) {
    for (bool first = true;; first = false) {
      ctx.Check();
      std::vector<std::unique_ptr<PgConn>> stale;
      std::unique_ptr<PgConn> got;
      std::shared_ptr<Waiter> w;
      bool open = false;
      {
        std::lock_guard lk(mu);
        if (closed) throw base::Error(ErrPoolClosed);
        if (first) ++acquire_count;
        auto now = base::MonoClock::now();
        while (!idle.empty()) {
          auto c = std::move(idle.back());
          idle.pop_back();
          if (expired(*c, now) || !c->Alive()) {
            stale.push_back(std::move(c));
            --total;
            continue;
          }
          got = std::move(c);
          break;
        }
        if (!got) {
          if (first) ++empty_acquire_count;
          if (total < cfg.max_conns) {
            ++total;
            open = true;
          } else {
            w = std::make_shared<Waiter>();
            waiters.push_back(w);
          }
        } else {
          lendLocked(got.get());
        }
      }
      stale.clear();
      if (got) co_return got;
      if (open) co_return co_await openReserved(ctx);

      co_await sleepUntilWoken(w, ctx);
      bool slot = false;
      bool wasClosed = false;
      {
        std::lock_guard lk(mu);
        auto it = std::find(waiters.begin(), waiters.end(), w);
        if (it != waiters.end()) waiters.erase(it);
        got = std::move(w->conn);
        slot = w->slot;
        wasClosed = w->closed || closed;
        if (got) lendLocked(got.get());
      }
      if (ctx.Done()) {
        {
          std::lock_guard lk(mu);
          ++canceled_acquire_count;
        }
        if (got) Release(std::move(got), false);
        if (slot) {
          std::shared_ptr<Waiter> next;
          {
            std::lock_guard lk(mu);
            next = dropLocked();
          }
          if (next) next->Wake();
        }
        std::rethrow_exception(ctx.Err());
      }
      if (got) co_return got;
      if (slot) co_return co_await openReserved(ctx);
      if (wasClosed) throw base::Error(ErrPoolClosed);
    }
  }

  // Opens a connection for a slot already counted in total.
  asio::awaitable<std::unique_ptr<PgConn>> openReserved(base::Context ctx) {
    std::exception_ptr err;
    std::unique_ptr<PgConn> c;
    try {
      c = co_await PgConn::Connect(ctx, params);
    } catch (...) {
      err = std::current_exception();
    }
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu);
      if (!err && closed) err = std::make_exception_ptr(base::Error(ErrPoolClosed));
      if (err) {
        w = dropLocked();
      } else {
        lendLocked(c.get());
      }
    }
    if (w) w->Wake();
    if (err) {
      c.reset();
      std::rethrow_exception(err);
    }
    co_return c;
  }

  void Close() {
    std::vector<std::unique_ptr<PgConn>> conns;
    std::deque<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      conns.swap(idle);
      ws.swap(waiters);
      total -= static_cast<int>(conns.size());
      for (auto& w : ws) w->closed = true;
    }
    life.Cancel();
    cv.notify_all();
    if (maint.joinable() && maint.get_id() != std::this_thread::get_id()) maint.join();
    conns.clear();
    for (auto& w : ws) w->Wake();
  }

  // Closes idle connections that are too old, or idle too long above the
  // minimum, and opens connections up to the minimum.
  void maintain(asio::io_context& io) {
    std::vector<std::unique_ptr<PgConn>> close;
    int missing = 0;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      auto now = base::MonoClock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        bool old = expired(**it, now);
        bool unused = now - (*it)->idle_since >= cfg.max_conn_idle && total > cfg.min_conns;
        if (old || unused) {
          close.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
      missing = cfg.min_conns - total;
      if (missing > 0) total += missing;
    }
    close.clear();
    for (int i = 0; i < missing; ++i) {
      std::unique_ptr<PgConn> c;
      std::exception_ptr err;
      asio::co_spawn(io, PgConn::Connect(life.WithTimeout(std::chrono::seconds(30)), params),
                     [&](std::exception_ptr e, std::unique_ptr<PgConn> r) {
                       err = e;
                       c = std::move(r);
                     });
      io.restart();
      io.run();
      if (err) {
        if (!life.Done()) base::log::Debug("соединение с базой не открыто", {{"err", err}});
        std::shared_ptr<Waiter> w;
        {
          std::lock_guard lk(mu);
          total -= missing - i - 1;
          w = dropLocked();
        }
        if (w) w->Wake();
        return;
      }
      putBack(std::move(c));
    }
  }

  void run() {
    asio::io_context io;
    std::unique_lock lk(mu);
    while (!closed) {
      lk.unlock();
      try {
        maintain(io);
      } catch (const std::exception& e) {
        base::log::Warn("обслуживание пула соединений", {{"err", e}});
      }
      lk.lock();
      cv.wait_for(lk, cfg.health_check_period, [this] { return closed; });
    }
  }
};

struct Lease {
  std::shared_ptr<PoolCore> pool;
  std::unique_ptr<PgConn> conn;
  bool discard = false;
  bool abandoned_tx = false;  // a Tx on it ended unfinished: roll back first

  Lease(std::shared_ptr<PoolCore> p, std::unique_ptr<PgConn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  ~Lease() {
    if (conn) pool->Release(std::move(conn), discard);
  }

  PgConn& Get() {
    if (!conn) throw base::Error("conn closed");
    return *conn;
  }

  asio::awaitable<void> Settle(base::Context ctx) {
    if (!abandoned_tx) co_return;
    abandoned_tx = false;
    try {
      co_await Get().RunScript(ctx, "ROLLBACK");
    } catch (...) {
      discard = true;
      throw;
    }
  }

  asio::awaitable<CommandTag> Exec(base::Context ctx, std::string sql, Args args) {
    co_await Settle(ctx);
    ResultPtr r;
    if (args.empty()) {
      r = co_await Get().RunScript(ctx, sql);
    } else {
      r = co_await Get().Run(ctx, sql, args);
    }
    co_return CommandTag{r ? PQcmdStatus(r.get()) : ""};
  }

  asio::awaitable<Rows> Query(base::Context ctx, std::string sql, Args args) {
    co_await Settle(ctx);
    ResultPtr r = co_await Get().Run(ctx, sql, args);
    co_return MakeRows(std::move(r));
  }
};

}  // namespace detail

using detail::Lease;
using detail::PoolCore;

// ---- Conn ----

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

awaitable<CommandTag> Conn::ExecArgs(base::Context ctx, std::string sql, Args args) {
  if (!lease_) throw base::Error("conn released");
  co_return co_await lease_->Exec(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<Rows> Conn::QueryArgs(base::Context ctx, std::string sql, Args args) {
  if (!lease_) throw base::Error("conn released");
  co_return co_await lease_->Query(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<Tx> Conn::Begin(base::Context ctx) {
  if (!lease_) throw base::Error("conn released");
  co_await lease_->Settle(ctx);
  co_await lease_->Get().RunScript(ctx, "BEGIN");
  Tx tx;
  tx.lease_ = lease_.get();
  tx.done_ = false;
  co_return tx;
}

void Conn::Release() { lease_.reset(); }

void Conn::Discard() {
  if (lease_) lease_->discard = true;
  lease_.reset();
}

int Conn::BackendPID() const { return lease_ && lease_->conn ? lease_->conn->BackendPID() : 0; }

// ---- Tx ----

Tx::Tx() = default;

Tx::Tx(Tx&& o) noexcept
    : owned_(std::move(o.owned_)), lease_(std::exchange(o.lease_, nullptr)),
      done_(std::exchange(o.done_, true)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    abandon();
    owned_ = std::move(o.owned_);
    lease_ = std::exchange(o.lease_, nullptr);
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

Tx::~Tx() { abandon(); }

void Tx::abandon() {
  if (!done_ && lease_) {
    // No way to await a rollback here: a pooled connection is closed (the
    // server rolls back), a held one rolls back before its next statement.
    if (owned_) {
      owned_->discard = true;
    } else {
      lease_->abandoned_tx = true;
    }
  }
  done_ = true;
  owned_.reset();
  lease_ = nullptr;
}

awaitable<CommandTag> Tx::ExecArgs(base::Context ctx, std::string sql, Args args) {
  if (done_ || !lease_) throw base::Error(ErrTxClosed);
  co_return co_await lease_->Exec(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<Rows> Tx::QueryArgs(base::Context ctx, std::string sql, Args args) {
  if (done_ || !lease_) throw base::Error(ErrTxClosed);
  co_return co_await lease_->Query(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<void> Tx::Commit(base::Context ctx) {
  if (done_ || !lease_) throw base::Error(ErrTxClosed);
  std::exception_ptr err;
  std::string tag;
  try {
    auto r = co_await lease_->Get().RunScript(ctx, "COMMIT");
    tag = r ? PQcmdStatus(r.get()) : "";
  } catch (...) {
    err = std::current_exception();
  }
  Lease* l = lease_;
  done_ = true;
  if (err) {
    // Unknown outcome: never hand the session on.
    if (l->conn && l->conn->InTransaction()) {
      if (owned_) {
        l->discard = true;
      } else {
        l->abandoned_tx = true;
      }
    }
  }
  owned_.reset();
  lease_ = nullptr;
  if (err) std::rethrow_exception(err);
  if (tag == "ROLLBACK") throw base::Error(ErrTxCommitRollback);
}

awaitable<void> Tx::Rollback(base::Context ctx) {
  if (done_ || !lease_) co_return;
  Lease* l = lease_;
  if (ctx.Done()) {
    abandon();
    co_return;
  }
  std::exception_ptr err;
  try {
    co_await l->Get().RunScript(ctx, "ROLLBACK");
  } catch (...) {
    err = std::current_exception();
  }
  if (err && l->conn && l->conn->InTransaction()) {
    abandon();
  } else {
    done_ = true;
    owned_.reset();
    lease_ = nullptr;
  }
  if (err) std::rethrow_exception(err);
}

awaitable<void> Tx::RollbackQuiet(base::Context ctx) {
  try {
    co_await Rollback(std::move(ctx));
  } catch (const std::exception& e) {
    base::log::Debug("откат транзакции не удался", {{"err", e}});
  }
}

// ---- DB ----

DB::DB(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}

DB::~DB() { Close(); }

void DB::Close() { core_->Close(); }

bool DB::Closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

const DBConfig& DB::Config() const { return core_->cfg; }

DBStats DB::Stats() const {
  std::lock_guard lk(core_->mu);
  DBStats s;
  s.total = core_->total;
  s.idle = static_cast<int>(core_->idle.size());
  s.acquired = core_->acquired;
  s.max = core_->cfg.max_conns;
  s.waiting = static_cast<int>(core_->waiters.size());
  s.acquire_count = core_->acquire_count;
  s.empty_acquire_count = core_->empty_acquire_count;
  s.canceled_acquire_count = core_->canceled_acquire_count;
  s.discarded_count = core_->discarded_count;
  return s;
}

awaitable<Conn> DB::Acquire(base::Context ctx) {
  auto c = co_await core_->Acquire(ctx);
  co_return Conn(std::make_unique<Lease>(core_, std::move(c)));
}

awaitable<Tx> DB::Begin(base::Context ctx) {
  auto lease = std::make_unique<Lease>(core_, co_await core_->Acquire(ctx));
  co_await lease->Get().RunScript(ctx, "BEGIN");
  Tx tx;
  tx.lease_ = lease.get();
  tx.owned_ = std::move(lease);
  tx.done_ = false;
  co_return tx;
}

awaitable<CommandTag> DB::ExecArgs(base::Context ctx, std::string sql, Args args) {
  Lease lease(core_, co_await core_->Acquire(ctx));
  co_return co_await lease.Exec(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<Rows> DB::QueryArgs(base::Context ctx, std::string sql, Args args) {
  Lease lease(core_, co_await core_->Acquire(ctx));
  co_return co_await lease.Query(std::move(ctx), std::move(sql), std::move(args));
}

awaitable<void> DB::Ping(base::Context ctx) {
  Lease lease(core_, co_await core_->Acquire(ctx));
  co_await lease.Get().RunScript(ctx, "");
}

awaitable<std::shared_ptr<DB>> Open(base::Context ctx, std::string dsn) {
  co_return co_await Open(std::move(ctx), std::move(dsn), DBConfig{});
}

awaitable<std::shared_ptr<DB>> Open(base::Context ctx, std::string dsn, DBConfig cfg) {
  std::shared_ptr<const detail::ConnParams> params;
  try {
    params = std::make_shared<detail::ConnParams>(detail::ParseConnString(dsn));
  } catch (...) {
    throw base::errorf("разбор строки подключения: %w", std::current_exception());
  }
  std::shared_ptr<DB> db;
  try {
    if (cfg.max_conns < 1 || cfg.min_conns < 0 || cfg.min_conns > cfg.max_conns) {
      throw base::Error(base::sprintf("неверные размеры пула: %d..%d", cfg.min_conns, cfg.max_conns));
    }
    auto core = std::make_shared<PoolCore>();
    core->cfg = cfg;
    core->params = params;
    db = std::shared_ptr<DB>(new DB(core));
    core->maint = std::thread([c = core.get()] { c->run(); });
  } catch (...) {
    if (db) db->Close();
    throw base::errorf("создание пула: %w", std::current_exception());
  }
  std::exception_ptr err;
  try {
    co_await db->Ping(ctx.WithTimeout(cfg.ping_timeout));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    db->Close();
    throw base::errorf("база недоступна: %w", err);
  }
  co_return db;
}

awaitable<void> AdvisoryXactLock(base::Context ctx, DBTX& db, std::string text, std::int64_t seed) {
  co_await db.Exec(std::move(ctx), "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))", text,
                   seed);
}

}  // namespace korvanta::store
