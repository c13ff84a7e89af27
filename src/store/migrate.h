// Schema migrations and the monthly partitions of the time-partitioned
// tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// A directory of migration files: "NNNN_name.sql", applied in byte order of
// their names; entries that are directories or do not end in ".sql" are
// ignored. List and Read throw on failure.
class MigrationSource {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  virtual ~MigrationSource() = default;
  virtual std::vector<Entry> List() const = 0;
  virtual std::string Read(const std::string& name) const = 0;
};

// A source held in memory (tests, and the embedded files).
class MemoryMigrations : public MigrationSource {
 public:
  struct File {
    std::string name;
    std::string contents;
    bool is_dir = false;
  };
  MemoryMigrations() = default;
  explicit MemoryMigrations(std::vector<File> files) : files_(std::move(files)) {}
  MemoryMigrations& Add(std::string name, std::string contents) {
    files_.push_back({std::move(name), std::move(contents), false});
    return *this;
  }
  MemoryMigrations& AddDir(std::string name) {
    files_.push_back({std::move(name), {}, true});
    return *this;
  }
  std::vector<Entry> List() const override;
  std::string Read(const std::string& name) const override;

 private:
  std::vector<File> files_;
};

// The migration files built into the program.
const MigrationSource& EmbeddedMigrations();

// The advisory lock that serialises migration runs of all servers.
inline constexpr std::int64_t kMigrationLockID = 726493820164;

// Applies, in order and each in its own transaction together with its
// version row in schema_migrations, every migration not yet recorded. Runs
// on one held connection under the session advisory lock kMigrationLockID.
awaitable<void> Migrate(base::Context ctx, DB& db);
awaitable<void> Migrate(base::Context ctx, DB& db, const MigrationSource& src);

// Creates the missing monthly partitions of segments, events and audit_log
// from months_back months before the current UTC month to months_ahead
// after it, and the truncate trigger of each segment partition. Idempotent
// and cheap when everything exists, so it may run at any time.
awaitable<void> EnsurePartitions(base::Context ctx, DB& db, int months_back, int months_ahead);
// The same for the month of now (tests pass a fixed day).
awaitable<void> EnsurePartitionsAt(base::Context ctx, DB& db, base::Time now, int months_back,
                                   int months_ahead);

}  // namespace korvanta::store
