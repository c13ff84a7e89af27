#include "support/testdb.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace korvanta::testing {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A conninfo value, quoted when it needs to be.
std::string conninfo_value(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (c == ' ' || c == '\'' || c == '\\' || c == '=' || c == '\t' || c == '\n') plain = false;
  }
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string random_name() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> hex(0, 15);
  std::string name = "kt_";
  for (int i = 0; i < 16; ++i) name += "0123456789abcdef"[hex(rd)];
  return name;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

Result run(PGconn* conn, const std::string& sql, const Params* params) {
  PGresult* r;
  if (params == nullptr) {
    r = PQexec(conn, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params->size());
    for (const auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
    r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                     nullptr, nullptr, 0);
  }
  Result res(r);
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
  std::string msg = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  throw SqlError(msg, state ? state : "");
}

std::vector<Row> rows_of(const PGresult* r) {
  std::vector<Row> rows;
  int n = PQntuples(r), cols = PQnfields(r);
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    Row row;
    row.reserve(cols);
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, i, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> value_of(const PGresult* r, const std::string& sql) {
  if (PQntuples(r) == 0 || PQnfields(r) == 0) {
    throw base::Error("the query returned no rows: " + sql);
  }
  if (PQgetisnull(r, 0, 0)) return std::nullopt;
  return std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
}

void ignore_notice(void*, const char*) {}

}  // namespace

std::string ClusterDSN() {
  const char* dir = std::getenv("KORVANTA_TESTDB");
  if (dir == nullptr || *dir == '\0') {
    throw base::Error(
        "no test database cluster: KORVANTA_TESTDB is not set; run the test through ctest "
        "(ctest -L db), or start one with scripts/testdb start DIR and set KORVANTA_TESTDB=DIR");
  }
  std::ifstream in(std::string(dir) + "/dsn");
  std::stringstream text;
  text << in.rdbuf();
  std::string dsn = trimmed(text.str());
  if (!in || dsn.empty()) {
    throw base::Error(std::string("no test database cluster in ") + dir +
                      ": no dsn file there; start one with scripts/testdb start " + dir);
  }
  return dsn;
}

std::string WithDatabase(const std::string& dsn, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? trimmed(err) : "out of memory";
    PQfreemem(err);
    throw base::Error("bad test connection string: " + msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    std::string key = o->keyword;
    if (key == "dbname" || o->val == nullptr) continue;
    out += key + "=" + conninfo_value(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + conninfo_value(dbname);
}

TestDatabase::TestDatabase() {
  std::string cluster = ClusterDSN();
  name_ = random_name();
  dsn_ = WithDatabase(cluster, name_);
  SyncConn admin(cluster);
  // FILE_COPY is the quicker strategy on a cluster without fsync.
  admin.Exec("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8' STRATEGY FILE_COPY");
}

TestDatabase::~TestDatabase() {
  try {
    SyncConn admin(ClusterDSN());
    admin.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test database %s not dropped: %s\n", name_.c_str(), e.what());
  }
}

SyncConn::SyncConn(const std::string& dsn) {
  conn_ = PQconnectdb(dsn.c_str());
  if (conn_ == nullptr) throw base::Error("test database connection: out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw base::Error("test database connection: " + msg);
  }
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  try {
    Exec("SET TimeZone TO 'UTC'");
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

SyncConn::~SyncConn() {
  if (conn_) PQfinish(conn_);
}

SyncConn::SyncConn(SyncConn&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }

SyncConn& SyncConn::operator=(SyncConn&& o) noexcept {
  if (this != &o) {
    if (conn_) PQfinish(conn_);
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

void SyncConn::Exec(const std::string& sql) { run(conn_, sql, nullptr); }

void SyncConn::Exec(const std::string& sql, const Params& params) { run(conn_, sql, &params); }

std::optional<std::string> SyncConn::Value(const std::string& sql) {
  return value_of(run(conn_, sql, nullptr).get(), sql);
}

std::optional<std::string> SyncConn::Value(const std::string& sql, const Params& params) {
  return value_of(run(conn_, sql, &params).get(), sql);
}

std::vector<Row> SyncConn::Rows(const std::string& sql) {
  return rows_of(run(conn_, sql, nullptr).get());
}

std::vector<Row> SyncConn::Rows(const std::string& sql, const Params& params) {
  return rows_of(run(conn_, sql, &params).get());
}

}  // namespace korvanta::testing
