// A database with one bound pool in a temporary directory, cameras and
// catalogued segments with their files, for the retention tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/files.h"
#include "base/log.h"
#include "config/value.h"
#include "recorder/commit.h"
#include "recorder/index.h"
#include "recorder/segmenter.h"
#include "retention/manager.h"
#include "store/migrate.h"
#include "store/pools.h"
#include "store/segments.h"
#include "store/settings.h"
#include "support/storedb.h"

namespace korvanta::retention::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void writeFile(const std::string& path, std::size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/korvanta-retention-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    base::log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    base::log::SetOutputFd(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const { return base::ReadFile(path_); }

 private:
  int fd_ = -1;
  std::string path_;
};

struct SegmentSpec {
  std::string role = "main";
  base::Time start{};
  std::int64_t bytes = 1000;
  bool isProtected = false;
  bool active = false;
  bool leased = false;
  bool files = true;         // segment file, marker and index on disk
  std::string path{};  // relative; empty: the recorder's layout
};

class RetentionDB : public ::testing::Test {
 public:
  void SetUp() override {
    base::RunSync(store::EnsurePartitions(ctx(), db(), 3, 1));
    char tmpl[] = "/tmp/korvanta-retention-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    poolDir_ = dir_ + "/pool";
    fs::create_directories(poolDir_);
    const std::string id = base::RunSync(store::CreatePool(ctx(), db(), "p1", poolDir_, 50));
    for (const store::Pool& p : base::RunSync(store::ListPools(ctx(), db()))) {
      if (p.ID == id) pool_ = p;
    }
    ASSERT_EQ(pool_.ID, id);
  }
  void TearDown() override { fs::remove_all(dir_); }

  store::DB& db() { return sdb_.DB(); }
  const base::Context& ctx() { return sdb_.Ctx(); }
  korvanta::testing::SyncConn& sql() { return sdb_.SQL(); }

  std::string camera(const std::string& name) {
    return *sql().Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id", {name});
  }
  void setting(const std::string& cam, const std::string& key, config::Value v) {
    base::RunSync(store::SetOverride(ctx(), db(), "camera", cam, key, std::move(v), std::nullopt));
  }
  // Catalogues a 10 s segment and writes its files; answers its path.
  std::string segment(const std::string& cam, SegmentSpec s) {
    store::SegmentRecord r;
    r.CameraID = cam;
    r.PoolID = pool_.ID;
    r.Role = s.role;
    r.Start = s.start.Truncate(1ms);
    r.End = r.Start + 10s;
    r.Path = s.path.empty() ? recorder::SegmentPath(cam, s.role, r.Start) : s.path;
    r.Bytes = s.bytes;
    r.Frames = 250;
    r.Keyframes = 10;
    r.Active = s.active;
    EXPECT_TRUE(base::RunSync(store::InsertSegment(ctx(), db(), r)));
    const std::string start = base::FormatRFC3339Nano(r.Start);
    if (s.isProtected) {
      sql().Exec("UPDATE segments SET protected = true WHERE path = $1", {r.Path});
    }
    if (s.leased) {
      sql().Exec(
          "INSERT INTO export_leases (job_id, segment_id, ts_start, expires_at) "
          "SELECT gen_random_uuid(), id, ts_start, now() + interval '1 hour' "
          "FROM segments WHERE path = $1",
          {r.Path});
    }
    if (s.files) {
      writeFile(file(r.Path), static_cast<std::size_t>(s.bytes));
      writeFile(file(recorder::CommitPath(r.Path)), 10);
      writeFile(file(recorder::IndexPath(r.Path)), 40);
    }
    return r.Path;
  }
  std::string file(const std::string& rel) const { return poolDir_ + "/" + rel; }
  bool exists(const std::string& rel) const { return fs::exists(file(rel)); }
  std::int64_t rows(const std::string& cam) {
    return std::stoll(*sql().Value("SELECT count(*)::text FROM segments WHERE camera_id = $1",
                                   {cam}));
  }
  bool catalogued(const std::string& path) {
    return *sql().Value("SELECT count(*)::text FROM segments WHERE path = $1", {path}) == "1";
  }

  static base::Time daysAgo(int n) { return base::Time::Now() - std::chrono::hours(24) * n; }

  korvanta::testing::StoreDatabase sdb_;
  std::string dir_, poolDir_;
  store::Pool pool_;
};

}  // namespace korvanta::retention::testing
