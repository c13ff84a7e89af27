// The storage-pool watch's retries of failed starts, disk-health events from
// the SMART snapshot, and the settings the watches read, against a real
// database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app.h"
#include "base/asio.h"
#include "base/files.h"
#include "events/vocabulary.h"
#include "health/collect.h"
#include "log_file_test_support.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<events::Bus>([this](base::Context, store::Event e) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
      return noop();
    });
    rt_ = std::make_unique<base::Runtime>(2);
    base::Spawn(*rt_, bus_->Run(root_), "bus");
    app_ = std::make_unique<App>(db_.Shared(), root_);
    cams_ = camera::NewManager(root_, {}, {});
    app_->SetManager(cams_.get());
    app_->SetBus(bus_.get());
  }
  void TearDown() override {
    root_.Cancel();
    cams_->Wait();
    rt_.reset();
  }
  static boost::asio::awaitable<void> noop() { co_return; }
  // Every event the app has raised so far, once the bus has stored them.
  std::vector<store::Event> stored() {
    EXPECT_TRUE(testing::Eventually([&] { return bus_->Stats().Pending == 0; }));
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  void setSystem(const std::string& key, config::Value v) {
    base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "system", "", key, v, std::nullopt));
  }

  testing::StoreDatabase db_;
  testing::TempDir dir_;
  base::Context root_ = base::Context().WithCancel();
  std::mutex mu_;
  std::vector<store::Event> events_;
  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<App> app_;
  std::unique_ptr<camera::Manager> cams_;
};

TEST_F(Watch, PendingStartsOldestFirstEightAPass) {
  LogFile log;
  // Nothing listens on port 1 of loopback: a started channel only retries.
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(base::RunSync(store::AddCamera(db_.Ctx(), db_.DB(), "К" + std::to_string(i),
                                                 "127.0.0.1", {{"main", "rtsp://127.0.0.1:1/x"}})));
  }
  auto failed = std::make_exception_ptr(base::Error("сбой"));
  for (const auto& id : ids) {
    app_->rememberStartResult(id, failed);
    std::this_thread::sleep_for(1ms);
  }
  // Deleted and disabled cameras are dropped without a start.
  base::RunSync(store::DeleteCamera(db_.Ctx(), db_.DB(), ids[10]));
  base::RunSync(store::UpdateCamera(db_.Ctx(), db_.DB(), ids[11], std::nullopt, std::nullopt,
                                    false, std::nullopt, std::nullopt));
  auto t0 = app_->PendingStarts();
  ASSERT_EQ(t0.size(), 12u);

  // No storage pool at all: every start fails.
  base::RunSync(app_->retryPendingStarts(db_.Ctx()));
  auto t1 = app_->PendingStarts();
  ASSERT_EQ(t1.size(), 10u);
  EXPECT_FALSE(t1.count(ids[10]) || t1.count(ids[11]));
  for (int i = 0; i < 8; ++i) EXPECT_GT(t1[ids[i]], t0[ids[9]]) << i;  // tried: later now
  EXPECT_EQ(t1[ids[8]], t0[ids[8]]);
  EXPECT_EQ(t1[ids[9]], t0[ids[9]]);
  EXPECT_EQ(log.Count("повторный запуск камеры не выполнен"), 8);

  // The two left over go first, then six of those that failed again.
  base::RunSync(app_->retryPendingStarts(db_.Ctx()));
  auto t2 = app_->PendingStarts();
  std::vector<int> order = {8, 9, 0, 1, 2, 3, 4, 5};
  for (std::size_t k = 1; k < order.size(); ++k) {
    EXPECT_LT(t2[ids[order[k - 1]]], t2[ids[order[k]]]) << order[k];
  }
  EXPECT_GT(t2[ids[8]], t1[ids[7]]);
  EXPECT_EQ(t2[ids[6]], t1[ids[6]]);
  EXPECT_EQ(t2[ids[7]], t1[ids[7]]);

  // With a pool the next pass starts the eight oldest.
  fs::create_directories(dir_ / "pool");
  base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), dir_ / "pool"));
  base::RunSync(app_->retryPendingStarts(db_.Ctx()));
  auto t3 = app_->PendingStarts();
  EXPECT_EQ(t3.size(), 2u);
  EXPECT_TRUE(t3.count(ids[4]) && t3.count(ids[5]));
  for (int i : {6, 7, 8, 9, 0, 1, 2, 3}) EXPECT_TRUE(cams_->Get(ids[i])) << i;
  EXPECT_EQ(log.Count("камера запущена после временной ошибки"), 8);

  // Running ones are dropped from the pending set too.
  app_->rememberStartResult(ids[4], nullptr);
  base::RunSync(app_->retryPendingStarts(db_.Ctx()));
  EXPECT_TRUE(app_->PendingStarts().empty());
  EXPECT_TRUE(cams_->Get(ids[5]));
  EXPECT_FALSE(cams_->Get(ids[4]));
}

TEST_F(Watch, PendingStartsWaitForTheDatabase) {
  LogFile log;
  auto other = base::RunSync(store::Open(db_.Ctx(), db_.DSN()));
  App app(other, root_);
  app.SetManager(cams_.get());
  app.rememberStartResult("c1a5c0de-0000-4000-8000-00000000aaaa",
                          std::make_exception_ptr(base::Error("сбой")));
  other->Close();
  base::RunSync(app.retryPendingStarts(db_.Ctx()));
  EXPECT_EQ(app.PendingStarts().size(), 1u);
  EXPECT_EQ(log.Count("повторный запуск камер отложен: база недоступна"), 1);
}

TEST_F(Watch, DiskHealthOncePerFigures) {
  // A fixture mount table puts both pools on one loop device.
  fs::create_directories(dir_ / "sys/dev/block");
  fs::create_directories(dir_ / "sys/devices/loop5");
  fs::create_directory_symlink("../../devices/loop5", dir_ / "sys/dev/block/7:5");
  std::ofstream(dir_ / "mountinfo") << "1 0 7:5 / " << dir_.path() << " rw - ext4 /dev/loop5 rw\n";
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), dir_ / "a"));
  base::RunSync(store::CreatePool(db_.Ctx(), db_.DB(), "Запас", dir_ / "b", 0));
  auto smart = std::make_shared<health::Smart>(health::SmartOptions{
      .snapshot = dir_ / "status.json", .mounts = {dir_ / "mountinfo", dir_ / "sys"}, .now = {}});
  app_->SetHealth(nullptr, smart);

  auto check = [&](health::Disk d) {
    d.Device = "/dev/loop5";
    d.Model = "VD";
    health::WriteSmartSnapshot(dir_ / "status.json", {1, base::Time::Now(), {d}});
    base::RunSync(app_->checkDisks(db_.Ctx()));
    return stored();
  };
  auto got = check({.Health = "в норме", .Reallocated = 3});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, events::kTypeDiskHealth);
  EXPECT_EQ(got[0].Severity, "warning");
  EXPECT_FALSE(got[0].CameraID);
  EXPECT_EQ(got[0].Payload.at(events::kKeyDisk).String(), "/dev/loop5");
  EXPECT_EQ(got[0].Payload.at(events::kKeyModel).String(), "VD");
  EXPECT_EQ(got[0].Payload.at(events::kKeyState).String(), "в норме");
  EXPECT_EQ(got[0].Payload.at(events::kKeyReallocated).Float(), 3);
  EXPECT_EQ(got[0].Payload.at(events::kKeyPendingSectors).Float(), 0);
  EXPECT_EQ(got[0].Payload.at(events::kKeyWearPercent).Float(), 0);
  EXPECT_EQ(got[0].Payload.at(events::kKeyPools).String(), "pool-1, Запас");

  EXPECT_EQ(check({.Health = "в норме", .Reallocated = 3}).size(), 1u);  // same figures
  EXPECT_EQ(check({.Health = "в норме", .Reallocated = 4}).size(), 2u);
  got = check({.Health = "отказ", .Reallocated = 4});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Severity, "critical");
  EXPECT_EQ(got[2].Payload.at(events::kKeyState).String(), "отказ");
  // Good again raises nothing, nor the same bad figures coming back.
  EXPECT_EQ(check({.Health = "в норме"}).size(), 3u);
  EXPECT_EQ(check({.Health = "отказ", .Reallocated = 4}).size(), 3u);
  EXPECT_EQ(check({.WearPct = 90}).size(), 4u);
  ASSERT_EQ(smart->Last()->size(), 1u);
  EXPECT_EQ(smart->Last()->at(0).Pools, (std::vector<std::string>{"pool-1", "Запас"}));
}

TEST_F(Watch, HealthWatchSamplesAtOnce) {
  std::ofstream(dir_ / "netdev") << "Inter-| Receive | Transmit\n face |bytes |bytes\n"
                                    "  eth0: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n";
  std::ofstream(dir_ / "mountinfo") << "1 0 8:1 / / rw - ext4 /dev/sdq1 rw\n";
  fs::create_directories(dir_ / "pool");
  base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), dir_ / "pool"));
  auto net = std::make_shared<health::Net>(dir_ / "netdev");
  auto smart = std::make_shared<health::Smart>(health::SmartOptions{
      .snapshot = dir_ / "status.json", .mounts = {dir_ / "mountinfo", dir_ / "none"}, .now = {}});
  health::WriteSmartSnapshot(dir_ / "status.json", {1, base::Time::Now(), {}});
  app_->SetHealth(net, smart);
  base::Context watch = root_.WithCancel();
  base::Spawn(*rt_, app_->watchHealth(watch), "health");
  ASSERT_TRUE(testing::Eventually([&] { return !net->Last()->empty() && !smart->Last()->empty(); }));
  EXPECT_EQ(net->Last()->at(0).RxBytes, 10u);
  EXPECT_EQ(smart->Last()->at(0).Device, "/dev/sdq");
  EXPECT_EQ(smart->Last()->at(0).Problem, "SMART-сборщик не нашёл устройство");
  watch.Cancel();
}

TEST_F(Watch, SettingsThatAnswerFailOrHang) {
  setSystem("events.clock_jump_sec", config::Value(std::int64_t{9}));
  setSystem("storage.smart_poll_min", config::Value(std::int64_t{7}));
  EXPECT_EQ(app_->clockJump(), 9s);
  EXPECT_EQ(base::RunSync(app_->smartEvery()), 7min);
  // Read once a minute: a change shows later, not at once.
  setSystem("events.clock_jump_sec", config::Value(std::int64_t{12}));
  EXPECT_EQ(app_->clockJump(), 9s);
  EXPECT_EQ(base::RunSync(app_->smartEvery()), 7min);

  // A database that fails: the defaults.
  auto closed = base::RunSync(store::Open(db_.Ctx(), db_.DSN()));
  closed->Close();
  App broken(closed, root_);
  EXPECT_EQ(broken.clockJump(), 5s);
  EXPECT_EQ(base::RunSync(broken.smartEvery()), 30min);

  // A database that does not answer within 5 s: the defaults too.
  App waiting(db_.Shared(), root_);
  db_.SQL().Exec("BEGIN; LOCK TABLE settings_overrides IN ACCESS EXCLUSIVE MODE");
  EXPECT_EQ(waiting.clockJump(), 5s);
  EXPECT_EQ(base::RunSync(waiting.smartEvery()), 30min);
  db_.SQL().Exec("COMMIT");
}

}  // namespace
}  // namespace korvanta::server
