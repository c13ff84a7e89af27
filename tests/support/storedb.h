// A fresh database with the whole schema, for tests of the store's queries.
// Header only: the test binaries that include it link korvanta::store.
#pragma once

#include <memory>
#include <optional>

#include "base/asio.h"
#include "base/context.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "support/testdb.h"

namespace korvanta::testing {

// Opened, migrated and partitioned around the current month; sql talks to
// the same database for set-up and checks.
class StoreDatabase {
 public:
  StoreDatabase() {
    db_ = base::RunSync(store::Open(ctx_, tdb_.DSN()));
    base::RunSync(store::Migrate(ctx_, *db_));
    base::RunSync(store::EnsurePartitions(ctx_, *db_, 1, 1));
    sql_.emplace(tdb_.DSN());
  }
  ~StoreDatabase() {
    sql_.reset();
    if (db_) db_->Close();
  }
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  store::DB& DB() { return *db_; }
  std::shared_ptr<store::DB> Shared() { return db_; }
  SyncConn& SQL() { return *sql_; }
  const base::Context& Ctx() const { return ctx_; }
  const std::string& DSN() const { return tdb_.DSN(); }

 private:
  base::Context ctx_;
  TestDatabase tdb_;
  std::shared_ptr<store::DB> db_;
  std::optional<SyncConn> sql_;
};

}  // namespace korvanta::testing
