// The throw-away database harness of the tests.
//
// The test run starts one PostgreSQL cluster (scripts/testdb, driven by the
// CTest fixture of every "db" test) and names its directory in
// $KORVANTA_TESTDB. Each test or fixture takes a fresh, empty database of its
// own from it with TestDatabase, and talks to it for set-up and checks over a
// plain blocking SyncConn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct pg_conn;
typedef struct pg_conn PGconn;

namespace korvanta::testing {

// The key=value connection string of the cluster's maintenance database,
// read from $KORVANTA_TESTDB/dsn. Throws base::Error saying how to get a
// cluster when there is none.
std::string ClusterDSN();

// A key=value connection string: dsn with dbname replaced.
std::string WithDatabase(const std::string& dsn, const std::string& dbname);

// A fresh, empty UTF8 database for one test or fixture; dropped, with any
// connections still open to it, when the object goes.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Connection string to this database (user postgres, a superuser).
  const std::string& DSN() const { return dsn_; }
  // "kt_" and 16 hex digits.
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::string dsn_;
};

// A statement the server refused: the message is the server's own text,
// SQLState() its five-character code ("23505" for a unique violation).
class SqlError : public base::Error {
 public:
  SqlError(std::string message, std::string sqlstate)
      : base::Error(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  const std::string& SQLState() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

using Row = std::vector<std::optional<std::string>>;
// Parameters of a statement, in text form; nullopt sends NULL.
using Params = std::vector<std::optional<std::string>>;

// A blocking connection for set-up and checks in tests. Its session runs
// with TimeZone=UTC, so timestamps read as text are stable.
class SyncConn {
 public:
  explicit SyncConn(const std::string& dsn);
  ~SyncConn();
  SyncConn(SyncConn&& o) noexcept;
  SyncConn& operator=(SyncConn&& o) noexcept;
  SyncConn(const SyncConn&) = delete;
  SyncConn& operator=(const SyncConn&) = delete;

  // Runs sql (several statements separated by ";" allowed without params).
  // Throws SqlError with the server's message on failure.
  void Exec(const std::string& sql);
  void Exec(const std::string& sql, const Params& params);
  // The first column of the first row; nullopt for NULL. Throws when the
  // statement yields no row.
  std::optional<std::string> Value(const std::string& sql);
  std::optional<std::string> Value(const std::string& sql, const Params& params);
  // Every row, every column, in text form.
  std::vector<Row> Rows(const std::string& sql);
  std::vector<Row> Rows(const std::string& sql, const Params& params);

  PGconn* Raw() { return conn_; }

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace korvanta::testing
