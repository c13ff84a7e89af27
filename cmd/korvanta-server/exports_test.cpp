// The server's export hooks against a real database: who may export, the
// lease rows a job holds, the limits from the settings and the opening of
// the manager.
#include "exports.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/permission.h"
#include "base/asio.h"
#include "base/uuid.h"
#include "log_file_test_support.h"
#include "recorder/segmenter.h"
#include "store/pools.h"
#include "store/segments.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"

namespace korvanta::server {
namespace {

using korvanta::testing::ErrorOf;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ExportHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    poolDir_ = dir_.path() + "/archive";
    fs::create_directories(poolDir_);
    poolID_ = base::RunSync(store::EnsureDefaultPool(ctx(), db(), poolDir_));
    cam_ = *sql().Value("INSERT INTO cameras (name, host) VALUES ('Двор', 'h') RETURNING id");
    other_ = *sql().Value("INSERT INTO cameras (name, host) VALUES ('Склад', 'h') RETURNING id");
    exportRole_ = base::RunSync(
        store::SaveRole(ctx(), db(), "", "Выгрузка", {{std::string(auth::kArchiveExport), true}}));
    viewRole_ = base::RunSync(
        store::SaveRole(ctx(), db(), "", "Просмотр", {{std::string(auth::kArchiveView), true}}));
    const base::Time t0 = base::Time::Now().Add(-10min).Truncate(1ms);
    for (int i = 0; i < 3; ++i) segs_.push_back(segment(t0 + i * 10s));
  }

  store::DB& db() { return sdb_.DB(); }
  const base::Context& ctx() { return sdb_.Ctx(); }
  korvanta::testing::SyncConn& sql() { return sdb_.SQL(); }

  exports::Segment segment(base::Time start) {
    store::SegmentRecord r;
    r.CameraID = cam_;
    r.PoolID = poolID_;
    r.Start = start;
    r.End = start + 10s;
    r.Path = recorder::SegmentPath(cam_, "main", start);
    r.Bytes = 5000;
    r.Frames = 250;
    r.Keyframes = 10;
    EXPECT_TRUE(base::RunSync(store::InsertSegment(ctx(), db(), r)));
    exports::Segment s;
    s.Root = poolDir_;
    s.Path = poolDir_ + "/" + r.Path;
    s.Bytes = r.Bytes;
    s.Start = r.Start;
    s.End = r.End;
    return s;
  }
  std::string user(const std::string& name, const std::string& role) {
    return base::RunSync(store::CreateUser(ctx(), db(), name, name, "пароль-" + name, role));
  }
  exports::Request request(const std::string& owner) {
    exports::Request r;
    r.OwnerID = owner;
    r.CameraID = cam_;
    r.Segments = segs_;
    return r;
  }
  std::string leases(const std::string& job) {
    return *sql().Value("SELECT count(*)::text FROM export_leases WHERE job_id = $1", {job});
  }

  korvanta::testing::StoreDatabase sdb_;
  korvanta::testing::TempDir dir_;
  std::string poolDir_, poolID_, cam_, other_, exportRole_, viewRole_;
  std::vector<exports::Segment> segs_;
};

TEST_F(ExportHooks, OnlyAnEnabledOwnerWithTheRightOnTheCamera) {
  const std::string disabled = user("выключен", exportRole_);
  sql().Exec("UPDATE users SET enabled = false WHERE id = $1", {disabled});
  const std::string viewer = user("зритель", viewRole_);
  const std::string elsewhere = user("другая", exportRole_);
  base::RunSync(store::SetCameraRights(ctx(), db(), elsewhere, false,
                                       {store::CameraRight{.CameraID = other_, .Export = true}}));
  const std::string onCamera = user("своя", exportRole_);
  base::RunSync(store::SetCameraRights(ctx(), db(), onCamera, false,
                                       {store::CameraRight{.CameraID = cam_, .Export = true}}));
  const std::string all = user("все", exportRole_);
  sql().Exec("UPDATE users SET all_cameras = true WHERE id = $1", {all});
  const std::string noRight = user("без-права", exportRole_);

  struct Case {
    const char* name;
    std::string owner;
    std::string want;
  } cases[] = {
      {"unknown user", base::UUID::NewV4().ToString(), "учётная запись выгрузки недоступна"},
      {"not an id", "owner", "учётная запись выгрузки недоступна"},
      {"disabled", disabled, "учётная запись выгрузки недоступна"},
      {"no archive.export", viewer, "право выгрузки отозвано"},
      {"right on another camera", elsewhere, "право выгрузки отозвано"},
      {"no camera right", noRight, "право выгрузки отозвано"},
      {"right on the camera", onCamera, "(no error)"},
      {"every camera", all, "(no error)"},
  };
  const base::Time until = base::Time::Now().Add(45min);
  for (const Case& c : cases) {
    const std::string job = base::UUID::NewV4().ToString();
    EXPECT_EQ(ErrorOf([&] { acquireLease(db(), ctx(), job, request(c.owner), until); }), c.want)
        << c.name;
    // A refusal leaves no lease behind.
    EXPECT_EQ(leases(job), c.want == "(no error)" ? "3" : "0") << c.name;
  }
}

TEST_F(ExportHooks, LeaseRowsPerSegmentUntilReleased) {
  const std::string owner = user("оператор", exportRole_);
  sql().Exec("UPDATE users SET all_cameras = true WHERE id = $1", {owner});
  const std::string job = base::UUID::NewV4().ToString();
  const base::Time first = base::Time::Now().Add(30min).Truncate(1us);
  acquireLease(db(), ctx(), job, request(owner), first);
  EXPECT_EQ(leases(job), "3");
  const std::string expiry =
      "SELECT DISTINCT expires_at::text FROM export_leases WHERE job_id = $1";
  const std::string firstText = *sql().Value(expiry, {job});
  // Taken again: the same rows, a later expiry.
  acquireLease(db(), ctx(), job, request(owner), first.Add(10min));
  EXPECT_EQ(leases(job), "3");
  EXPECT_NE(*sql().Value(expiry, {job}), firstText);

  // A source that no longer matches its row, or lies outside its pool.
  exports::Request grown = request(owner);
  grown.Segments[1].Bytes = 6000;
  EXPECT_EQ(ErrorOf([&] { acquireLease(db(), ctx(), job, grown, first); }),
            "исходные записи изменились или удалены; выберите интервал повторно");
  exports::Request outside = request(owner);
  outside.Segments[0].Path = dir_.path() + "/elsewhere/seg.m4s";
  EXPECT_EQ(ErrorOf([&] { acquireLease(db(), ctx(), job, outside, first); }),
            "Rel: can't make " + outside.Segments[0].Path + " relative to " + poolDir_);
  EXPECT_EQ(ErrorOf([&] { acquireLease(db(), ctx(), job, request(owner), base::Time::Now().Add(47min)); }),
            "неверный срок или состав выгрузки");
  EXPECT_EQ(leases(job), "3");

  releaseLease(db(), ctx(), job);
  EXPECT_EQ(leases(job), "0");
  EXPECT_NO_THROW(releaseLease(db(), ctx(), job));
}

TEST_F(ExportHooks, LimitsFromTheSettings) {
  auto set = [&](const char* key, std::int64_t v) {
    base::RunSync(store::SetOverride(ctx(), db(), "system", "", key, config::Value(v),
                                     std::nullopt));
  };
  set("export.max_concurrent", 3);
  set("export.max_file_mb", 100);
  set("export.max_queued", 0);
  set("export.quota_mb", 1000);
  set("export.retention_hours", 2);
  exports::Options o = base::RunSync(exportConfiguration(ctx(), sdb_.Shared()));
  EXPECT_EQ(o.limits.Concurrent, 3);
  EXPECT_EQ(o.limits.MaxBytes, 100LL << 20);
  EXPECT_EQ(o.limits.Queued, 0);
  EXPECT_EQ(o.limits.QuotaBytes, 1000LL << 20);
  EXPECT_EQ(o.limits.TTL, std::chrono::hours(2));
  EXPECT_TRUE(o.Acquire && o.Release);
}

// Limits the manager refuses (a quota below the file limit is allowed by
// the registry) must not keep the server from starting; a second server on
// the same directory is refused.
TEST_F(ExportHooks, OpeningTheManager) {
  base::RunSync(store::SetOverride(ctx(), db(), "system", "", "export.quota_mb",
                                   config::Value(std::int64_t{64}), std::nullopt));
  LogFile log;
  std::shared_ptr<exports::Manager> m = base::RunSync(openExports(ctx(), sdb_.Shared(), dir_.path()));
  ASSERT_TRUE(m);
  EXPECT_EQ(log.Count("ограничения выгрузок в настройках отклонены, действуют значения по умолчанию"), 1);
  EXPECT_EQ(log.Count("неверные ограничения выгрузки"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/keys/export-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/exports"));

  const std::string second =
      ErrorOf([&] { base::RunSync(openExports(ctx(), sdb_.Shared(), dir_.path())); });
  EXPECT_TRUE(second.starts_with("каталог выгрузок: каталог выгрузок уже используется: ")) << second;
  const std::string key = m->PublicKey();
  base::RunSync(closeExports(m));
  // Closed, the directory is free again, and the key stays the same.
  auto again = base::RunSync(openExports(ctx(), sdb_.Shared(), dir_.path()));
  EXPECT_EQ(again->PublicKey(), key);
  base::RunSync(closeExports(again));
}

}  // namespace
}  // namespace korvanta::server
