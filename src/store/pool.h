// The PostgreSQL connection pool and the query interface DBTX.
//
// The connection pool is store::DB (store::Pool is the storage-pool record).
// Every operation is a coroutine that runs on the caller's executor and takes
// a context first: when the context ends while a statement runs, the
// statement is cancelled on the server and the operation throws ctx.Err().
//
//   auto db = co_await store::Open(ctx, dsn);
//   co_await db->Exec(ctx, "UPDATE cameras SET name = $1 WHERE id = $2", name, id);
//   std::string n;
//   (co_await db->QueryRow(ctx, "SELECT name FROM cameras WHERE id = $1", id)).Scan(n);
//   co_await store::InTx(ctx, *db, [&](store::Tx& tx) -> boost::asio::awaitable<void> {
//     co_await tx.Exec(ctx, "...", a);
//   });
//
// Statements with parameters go through the extended protocol as prepared
// statements cached per connection. Exec without parameters runs its text as
// a script through the simple protocol, so it may hold several statements.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/value.h"

struct pg_result;

namespace korvanta::store {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// QueryRow found no row (Row::Scan throws it).
inline const base::Sentinel ErrNoRows{"no rows in result set"};
// The pool was closed.
inline const base::Sentinel ErrPoolClosed{"closed pool"};
// A statement on a transaction that was already committed or rolled back.
inline const base::Sentinel ErrTxClosed{"tx is closed"};
// COMMIT of a transaction that had failed: the server rolled it back.
inline const base::Sentinel ErrTxCommitRollback{"commit unexpectedly resulted in rollback"};

// An error the server reported for a statement. Its message is
// "ERROR: <message> (SQLSTATE <code>)".
class PgError : public base::Error {
 public:
  struct Fields {
    std::string severity;  // "ERROR", "FATAL", ...
    std::string code;      // SQLSTATE, e.g. "23505"
    std::string message;
    std::string detail;
    std::string hint;
    std::string schema;
    std::string table;
    std::string column;
    std::string constraint;
  };
  explicit PgError(Fields f);
  const Fields& fields() const { return f_; }
  const std::string& Code() const { return f_.code; }
  const std::string& ConstraintName() const { return f_.constraint; }

 private:
  Fields f_;
};

// The server error in the cause chain of e, or nullptr.
const PgError* AsPgError(const std::exception& e);
const PgError* AsPgError(const std::exception_ptr& e);
// True when the cause chain holds a server error with that SQLSTATE.
bool HasSQLState(const std::exception& e, std::string_view code);

// The command tag of a statement ("INSERT 0 1", "UPDATE 3", "SELECT 2").
struct CommandTag {
  std::string text;
  // The trailing count of the tag; 0 when there is none.
  std::int64_t RowsAffected() const;
};

class Rows;
namespace detail {
Rows MakeRows(std::shared_ptr<pg_result> res);
}  // namespace detail

// A result set, read whole before the query returns.
class Rows {
 public:
  Rows() = default;

  // Moves to the next row; false after the last one.
  bool Next();
  // Converts the columns of the current row into out, in order. The number
  // of targets must equal the number of columns. NULL goes only into a
  // std::optional; a value that does not convert is an error naming the
  // column.
  template <class... T>
  void Scan(T&... out) const {
    scanAt(row_, out...);
  }
  int Columns() const { return ncols_; }
  std::string_view ColumnName(int col) const;
  // The current row's raw text of a column and whether it is NULL.
  bool IsNull(int col) const { return isNull(row_, col); }
  std::string_view Text(int col) const { return text(row_, col); }
  // Number of rows.
  std::size_t Size() const { return static_cast<std::size_t>(nrows_); }
  CommandTag Tag() const;
  // Releases the result; Next is false afterwards.
  void Close();

 private:
  friend class Row;
  friend Rows detail::MakeRows(std::shared_ptr<pg_result> res);
  explicit Rows(std::shared_ptr<pg_result> res);

  template <class... T>
  void scanAt(int row, T&... out) const {
    checkScan(row, static_cast<int>(sizeof...(T)));
    int col = 0;
    (scanOne(row, col++, out), ...);
  }
  template <class T>
  void scanOne(int row, int col, T& out) const {
    if (isNull(row, col)) {
      if constexpr (requires { out.reset(); out.has_value(); }) {
        out.reset();
        return;
      } else {
        throwNull(col);
      }
    }
    try {
      CodecFor<T>::Decode(text(row, col), out);
    } catch (const std::exception& e) {
      throwScan(col, e);
    }
  }
  void checkScan(int row, int n) const;
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;
  [[noreturn]] void throwNull(int col) const;
  [[noreturn]] void throwScan(int col, const std::exception& e) const;

  std::shared_ptr<pg_result> res_;
  int row_ = -1;
  int nrows_ = 0;
  int ncols_ = 0;
};

// The first row of a result; Scan throws base::Error(ErrNoRows) when there
// was none.
class Row {
 public:
  Row() = default;
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  template <class... T>
  void Scan(T&... out) const {
    if (rows_.Size() == 0) throwNoRows();
    rows_.scanAt(0, out...);
  }
  bool Found() const { return rows_.Size() > 0; }

 private:
  [[noreturn]] static void throwNoRows();
  Rows rows_;
};

// The query interface that the pool, a held connection and a transaction
// share. Query functions of the system take a DBTX& when they only read or
// write single statements.
class DBTX {
 public:
  virtual ~DBTX() = default;

  virtual awaitable<CommandTag> ExecArgs(base::Context ctx, std::string sql, Args args) = 0;
  virtual awaitable<Rows> QueryArgs(base::Context ctx, std::string sql, Args args) = 0;
  awaitable<Row> QueryRowArgs(base::Context ctx, std::string sql, Args args);

  // The arguments are converted at the call, so the returned awaitable
  // refers to nothing of the caller's.
  template <class... A>
  awaitable<CommandTag> Exec(base::Context ctx, std::string_view sql, const A&... a) {
    return ExecArgs(std::move(ctx), std::string(sql), Args::Of(a...));
  }
  template <class... A>
  awaitable<Rows> Query(base::Context ctx, std::string_view sql, const A&... a) {
    return QueryArgs(std::move(ctx), std::string(sql), Args::Of(a...));
  }
  template <class... A>
  awaitable<Row> QueryRow(base::Context ctx, std::string_view sql, const A&... a) {
    return QueryRowArgs(std::move(ctx), std::string(sql), Args::Of(a...));
  }
};

namespace detail {
struct PoolCore;
struct Lease;
}  // namespace detail

class Tx;

// A connection taken out of the pool and held by one task. It goes back to
// the pool when destroyed or released, unless it was discarded or its state
// is unclear (broken, cancelled mid-statement, inside a transaction), in
// which case it is closed.
class Conn final : public DBTX {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  awaitable<CommandTag> ExecArgs(base::Context ctx, std::string sql, Args args) override;
  awaitable<Rows> QueryArgs(base::Context ctx, std::string sql, Args args) override;

  // A transaction on this connection; it must not outlive the Conn.
  awaitable<Tx> Begin(base::Context ctx);
  // Back to the pool now.
  void Release();
  // Out of the pool for good: the connection is closed, which ends its
  // session on the server (and whatever the session held).
  void Discard();
  bool Valid() const { return lease_ != nullptr; }
  // The server process id of the session (tests, diagnostics).
  int BackendPID() const;

 private:
  friend class DB;
  friend class Tx;
  explicit Conn(std::unique_ptr<detail::Lease> lease);
  std::unique_ptr<detail::Lease> lease_;
};

// A transaction at the server's default isolation. Destroyed while neither
// committed nor rolled back, it is rolled back: its connection is closed when
// it came from the pool, and rolled back before the next statement when it
// came from a held Conn.
class Tx final : public DBTX {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  awaitable<CommandTag> ExecArgs(base::Context ctx, std::string sql, Args args) override;
  awaitable<Rows> QueryArgs(base::Context ctx, std::string sql, Args args) override;

  // Throws the commit's error; ErrTxCommitRollback when the transaction had
  // failed before.
  awaitable<void> Commit(base::Context ctx);
  // A no-op after Commit or Rollback. When ctx has ended the connection is
  // closed instead (the server then rolls back).
  awaitable<void> Rollback(base::Context ctx);
  // Rollback that never throws (its failure closes the connection).
  awaitable<void> RollbackQuiet(base::Context ctx);
  bool Done() const { return done_; }

 private:
  friend class DB;
  friend class Conn;
  void abandon();
  std::unique_ptr<detail::Lease> owned_;
  detail::Lease* lease_ = nullptr;
  bool done_ = true;
};

// Settings of the pool; the defaults are the system's.
struct DBConfig {
  int max_conns = 16;
  int min_conns = 2;
  base::Duration max_conn_idle = std::chrono::seconds(300);
  base::Duration max_conn_lifetime = std::chrono::seconds(3600);
  base::Duration ping_timeout = std::chrono::seconds(10);
  // How often the pool closes idle and old connections and tops up to
  // min_conns.
  base::Duration health_check_period = std::chrono::seconds(1);
};

struct DBStats {
  int total = 0;         // open or being opened
  int idle = 0;
  int acquired = 0;
  int max = 0;
  int waiting = 0;       // tasks waiting for a free connection
  std::int64_t acquire_count = 0;
  std::int64_t empty_acquire_count = 0;  // acquires that had to open or wait
  std::int64_t canceled_acquire_count = 0;
  std::int64_t discarded_count = 0;      // connections closed in an unclear state
};

// The process-wide pool. Safe for any number of tasks at once.
class DB final : public DBTX {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  awaitable<CommandTag> ExecArgs(base::Context ctx, std::string sql, Args args) override;
  awaitable<Rows> QueryArgs(base::Context ctx, std::string sql, Args args) override;

  // A connection held for the length of a task. Waiting for a free one
  // honours the context.
  awaitable<Conn> Acquire(base::Context ctx);
  // A transaction on a pooled connection.
  awaitable<Tx> Begin(base::Context ctx);
  awaitable<void> Ping(base::Context ctx);
  // Closes the idle connections and refuses new acquires (ErrPoolClosed);
  // held connections are closed when they come back. Idempotent.
  void Close();
  bool Closed() const;
  DBStats Stats() const;
  const DBConfig& Config() const;

 private:
  friend awaitable<std::shared_ptr<DB>> Open(base::Context ctx, std::string dsn, DBConfig cfg);
  explicit DB(std::shared_ptr<detail::PoolCore> core);
  std::shared_ptr<detail::PoolCore> core_;
};

// Parses the connection string (URL or key=value pairs), creates the pool
// and pings the database within cfg.ping_timeout. Errors:
// "разбор строки подключения: %w" (passwords masked), "создание пула: %w",
// "база недоступна: %w". Every session runs with TimeZone=UTC.
awaitable<std::shared_ptr<DB>> Open(base::Context ctx, std::string dsn, DBConfig cfg);
awaitable<std::shared_ptr<DB>> Open(base::Context ctx, std::string dsn);

// The one transaction routine: begins a transaction on src (a DB or a held
// Conn), runs body(tx), commits when it returns, and otherwise rolls back and
// rethrows the body's exception unchanged. body returns an awaitable; its
// value is InTx's value. Captures of body must live until InTx completes
// (they do when it is awaited at once). Capture by reference only, or name
// the lambda first: g++ 12 destroys a closure (or any aggregate) temporary
// written inside a co_await expression twice, which breaks by-value
// captures of strings, pointers to shared state and the like.
template <class Src, class F>
auto InTx(base::Context ctx, Src& src, F body)
    -> awaitable<typename std::invoke_result_t<F&, Tx&>::value_type> {
  using R = typename std::invoke_result_t<F&, Tx&>::value_type;
  Tx tx = co_await src.Begin(ctx);
  std::exception_ptr err;
  if constexpr (std::is_void_v<R>) {
    try {
      co_await body(tx);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      co_await tx.RollbackQuiet(ctx);
      std::rethrow_exception(err);
    }
    co_await tx.Commit(ctx);
  } else {
    std::optional<R> r;
    try {
      r.emplace(co_await body(tx));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      co_await tx.RollbackQuiet(ctx);
      std::rethrow_exception(err);
    }
    co_await tx.Commit(ctx);
    co_return std::move(*r);
  }
}

// SELECT pg_advisory_xact_lock(hashtextextended(text, seed)): a lock held
// until the end of the transaction of db (which should be a Tx).
awaitable<void> AdvisoryXactLock(base::Context ctx, DBTX& db, std::string text, std::int64_t seed);

}  // namespace korvanta::store
