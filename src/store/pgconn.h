// One libpq connection driven without blocking from coroutines. Internal to
// the package: the pool, Conn and Tx are built on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "store/value.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace korvanta::store::detail {

class Exchange;
struct SocketWait;

// libpq keyword/value pairs of one connection string.
struct ConnParams {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Parses a connection string (URL or key=value pairs) and adds the session
// settings of the system (TimeZone=UTC, UTF8). Throws base::Error with
// libpq's reason, passwords masked.
ConnParams ParseConnString(const std::string& dsn);
// text with every password of dsn (key=value or URL form) replaced.
std::string MaskPasswords(std::string text, const std::string& dsn);

using ResultPtr = std::shared_ptr<pg_result>;

class PgConn {
 public:
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Opens a connection. p must stay alive until the awaitable completes.
  static boost::asio::awaitable<std::unique_ptr<PgConn>> Connect(base::Context ctx,
                                                                 std::shared_ptr<const ConnParams> p);

  // One statement with parameters through a cached prepared statement; the
  // result is the statement's (rows or command). sql and args must stay
  // alive until the awaitable completes.
  boost::asio::awaitable<ResultPtr> Run(base::Context ctx, const std::string& sql, const Args& args);
  // A script of statements without parameters (simple protocol); the last
  // statement's result.
  boost::asio::awaitable<ResultPtr> RunScript(base::Context ctx, const std::string& sql);

  // Fit to go back to the pool: not broken, not cancelled mid-statement,
  // outside any transaction.
  bool Reusable() const;
  bool Broken() const { return broken_; }
  bool InTransaction() const;
  // Non-blocking check of an idle connection: false when the server closed
  // it or sent something unexpected.
  bool Alive();
  int BackendPID() const;

  base::MonoClock::time_point created_at;
  base::MonoClock::time_point idle_since;

 private:
  friend class Exchange;
  explicit PgConn(pg_conn* c);
  void fail();

  pg_conn* c_ = nullptr;
  // The socket's registration with the event loop, kept between statements.
  std::shared_ptr<SocketWait> wait_;
  std::shared_ptr<pg_cancel> cancel_;
  std::unordered_map<std::string, std::string> stmts_;
  std::uint64_t next_stmt_ = 0;
  bool broken_ = false;
  bool retire_ = false;  // cancelled or too many statements: not reused
};

}  // namespace korvanta::store::detail
