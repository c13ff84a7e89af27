// The storage-pool watch moving a recording camera off a pool whose disk
// stops taking writes, and back: as root, in a private mount namespace, on
// an ext4 file system the test makes in a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>

#include "app.h"
#include "base/asio.h"
#include "base/files.h"
#include "base/process.h"
#include "events/vocabulary.h"
#include "health/collect.h"
#include "health/mounts.h"
#include "log_file_test_support.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int segmentFiles(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".m4s") ++n;
  }
  return n;
}

base::ProcessResult sh(const std::string& cmd) {
  base::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  o.timeout = 60s;
  return base::RunProcess(base::Context(), o);
}

// Made once per process before any thread starts, so every later thread and
// child shares the namespace (a second unshare would move only the calling
// thread, leaving the blocking pool's threads behind); its mounts go away
// with the test process.
class PrivateMounts {
 public:
  PrivateMounts() {
    if (::geteuid() != 0) {
      why_ = "needs root for loop devices and mounts";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no private mount namespace: ") + base::ErrnoText(errno);
      return;
    }
    for (const char* tool : {"mkfs.ext4", "losetup", "mount", "umount"}) {
      if (!base::LookPath(tool)) why_ = std::string("no ") + tool;
    }
  }
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

class PoolWatch : public ::testing::Test {
 protected:
  static const PrivateMounts& mounts() {
    static const PrivateMounts m;
    return m;
  }
  static void SetUpTestSuite() { mounts(); }
  void SetUp() override {
    if (!mounts().Why().empty()) GTEST_SKIP() << mounts().Why();
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    bus_ = std::make_unique<events::Bus>([this](base::Context, store::Event e) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
      return noop();
    });
    rt_ = std::make_unique<base::Runtime>(2);
    base::Spawn(*rt_, bus_->Run(root_), "bus");
    app_ = std::make_unique<App>(db_.Shared(), root_);
    cams_ = camera::NewManager(root_, {}, [this](const recorder::Segment& s) {
      app_->onSegment(s);
    });
    app_->SetManager(cams_.get());
    app_->SetBus(bus_.get());
  }
  void TearDown() override {
    if (!cams_) return;
    root_.Cancel();
    cams_->Wait();
    rt_.reset();
  }
  static boost::asio::awaitable<void> noop() { co_return; }
  // An ext4 file system in a file of the test, mounted at dir.
  void mountImage(const std::string& image, const std::string& dir) {
    auto r = sh("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                "' && mount -o loop '" + image + "' '" + dir + "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<store::Event> storageEvents() {
    EXPECT_TRUE(testing::Eventually([&] { return bus_->Stats().Pending == 0; }));
    std::lock_guard<std::mutex> l(mu_);
    std::vector<store::Event> out;
    for (const auto& e : events_) {
      if (e.Type == events::kTypeStorageError) out.push_back(e);
    }
    return out;
  }
  std::string addCamera(const std::string& name) {
    return base::RunSync(store::AddCamera(db_.Ctx(), db_.DB(), name, "127.0.0.1",
                                          {{"main", camera_->Url()}}));
  }

  testing::StoreDatabase db_;
  testing::TempDir dir_;
  std::optional<testing::TestCamera> camera_;
  base::Context root_ = base::Context().WithCancel();
  std::mutex mu_;
  std::vector<store::Event> events_;
  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<App> app_;
  std::unique_ptr<camera::Manager> cams_;
};

TEST_F(PoolWatch, MovesOffAnUnwritableDiskAndBack) {
  const std::string a = dir_ / "a", b = dir_ / "b";
  mountImage(dir_ / "a.img", a);
  const std::string poolA = base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), a));
  const std::string poolB = base::RunSync(store::CreatePool(db_.Ctx(), db_.DB(), "Запасное", b, 0));
  camera_.emplace();
  const std::string id = addCamera("Двор");
  base::RunSync(app_->startCamera(db_.Ctx(), id, "Двор", camera_->Url()));
  ASSERT_EQ(app_->WritingPool(id), poolA);
  ASSERT_TRUE(testing::Eventually([&] { return segmentFiles(a + "/" + id) > 0; }));
  LogFile log;

  // Nothing wrong: a pass changes nothing.
  base::RunSync(app_->checkPools(db_.Ctx()));
  EXPECT_EQ(app_->WritingPool(id), poolA);
  EXPECT_TRUE(storageEvents().empty());

  // A read-only bind mount over it (the open files keep the disk itself
  // from being remounted read-only). The remount is busy while the
  // recorder holds a file it opened through the new bind: try again.
  auto r = sh("mount --bind '" + a + "' '" + a + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(testing::Eventually([&] {
    r = sh("mount -o remount,bind,ro '" + a + "'");
    return r.exit_code == 0;
  })) << r.err;
  base::RunSync(app_->checkPools(db_.Ctx()));
  EXPECT_EQ(app_->WritingPool(id), poolB);
  auto ev = storageEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].CameraID, id);
  EXPECT_EQ(ev[0].Severity, "warning");
  EXPECT_EQ(ev[0].Payload.at(events::kKeyReason).String(), "основное место хранения недоступно");
  EXPECT_EQ(ev[0].Payload.at(events::kKeyWritingTo).String(), "Запасное");
  EXPECT_EQ(log.Count("запись переводится в другое место"), 1);
  EXPECT_TRUE(testing::Eventually([&] { return segmentFiles(b + "/" + id) > 0; }));
  EXPECT_TRUE(cams_->Get(id));

  // Writable again: back to its own pool.
  r = sh("umount '" + a + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int before = segmentFiles(a + "/" + id);
  base::RunSync(app_->checkPools(db_.Ctx()));
  EXPECT_EQ(app_->WritingPool(id), poolA);
  ev = storageEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Payload.at(events::kKeyReason).String(), "основное место хранения вернулось");
  EXPECT_EQ(ev[1].Payload.at(events::kKeyWritingTo).String(), "pool-1");
  EXPECT_TRUE(testing::Eventually([&] { return segmentFiles(a + "/" + id) > before; }));

  // The disk gone from under it: moved again.
  r = sh("umount -l '" + a + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  base::RunSync(app_->checkPools(db_.Ctx()));
  EXPECT_EQ(app_->WritingPool(id), poolB);
  ev = storageEvents();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].Payload.at(events::kKeyReason).String(), "основное место хранения недоступно");
  EXPECT_EQ(log.Count("запись переводится в другое место"), 3);
  EXPECT_TRUE(app_->PendingStarts().empty());
}

TEST_F(PoolWatch, DiskHealthOfTheLoopDevice) {
  const std::string a = dir_ / "a";
  mountImage(dir_ / "a.img", a);
  base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), a));
  // The kernel's own tables name the loop device under the pool.
  const std::string dev = health::deviceFor(a + "/cam/..");
  ASSERT_EQ(dev.rfind("/dev/loop", 0), 0u) << dev;
  auto r = sh("findmnt -n -o SOURCE --target '" + a + "'");
  if (r.exit_code == 0) {
    EXPECT_EQ(r.out, dev + "\n");
  }

  auto smart = std::make_shared<health::Smart>(health::SmartOptions{.snapshot = dir_ / "status.json"});
  app_->SetHealth(nullptr, smart);
  auto disks = [&](std::int64_t reallocated) {
    health::WriteSmartSnapshot(dir_ / "status.json",
                               {1, base::Time::Now(), {{.Device = dev, .Reallocated = reallocated}}});
    base::RunSync(app_->checkDisks(db_.Ctx()));
    EXPECT_TRUE(testing::Eventually([&] { return bus_->Stats().Pending == 0; }));
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  };
  auto ev = disks(3);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, events::kTypeDiskHealth);
  EXPECT_EQ(ev[0].Severity, "warning");
  EXPECT_EQ(ev[0].Payload.at(events::kKeyDisk).String(), dev);
  EXPECT_EQ(ev[0].Payload.at(events::kKeyPools).String(), "pool-1");
  EXPECT_EQ(disks(3).size(), 1u);
  EXPECT_EQ(disks(4).size(), 2u);
}

// A disk that stops answering: a device-mapper device over a loop device
// that is suspended, or, where the kernel has no device-mapper, a loop-
// mounted file system that is frozen. Either is resumed and removed however
// the test ends (neither state is private to the mount namespace).
class StuckDisk {
 public:
  StuckDisk(const std::string& image, const std::string& dir)
      : name_("korvanta-test-" + std::to_string(::getpid())), dir_(dir) {
    auto r = sh("truncate -s 64M '" + image + "' && losetup -f --show '" + image + "'");
    if (r.exit_code != 0) throw base::Error("losetup: " + r.err);
    loop_ = r.out.substr(0, r.out.find('\n'));
    if (base::LookPath("dmsetup")) {
      r = sh("echo '0 131072 linear " + loop_ + " 0' | dmsetup create " + name_ +
             " && mkfs.ext4 -q -F /dev/mapper/" + name_ + " && mount /dev/mapper/" + name_ +
             " '" + dir + "'");
      mapped_ = r.exit_code == 0;
      if (!mapped_) {
        why_ = r.err.substr(0, r.err.find('\n'));
        sh("dmsetup remove " + name_);
      }
    }
    if (!mapped_) {
      if (!base::LookPath("fsfreeze")) {
        cleanUp();
        throw base::Error("neither device-mapper (" + why_ + ") nor fsfreeze");
      }
      r = sh("mkfs.ext4 -q -F " + loop_ + " && mount " + loop_ + " '" + dir + "'");
      if (r.exit_code != 0) {
        cleanUp();
        throw base::Error("mount: " + r.err);
      }
    }
  }
  ~StuckDisk() { cleanUp(); }
  // How it was made to hang, for the test's log.
  std::string How() const {
    return mapped_ ? "device-mapper suspend" : "fsfreeze (no device-mapper: " + why_ + ")";
  }
  bool Suspend() {
    return sh(mapped_ ? "dmsetup suspend " + name_ : "fsfreeze -f '" + dir_ + "'").exit_code == 0;
  }
  void Resume() { sh(mapped_ ? "dmsetup resume " + name_ : "fsfreeze -u '" + dir_ + "'"); }

 private:
  void cleanUp() {
    Resume();
    sh("umount -l '" + dir_ + "'");
    if (mapped_) sh("dmsetup remove --retry " + name_);
    sh("losetup -d " + loop_);
  }
  std::string name_, dir_, loop_, why_;
  bool mapped_ = false;
};

TEST_F(PoolWatch, SuspendedDiskHoldsNoLock) {
  const std::string c = dir_ / "c", b = dir_ / "b";
  fs::create_directories(c);
  std::optional<StuckDisk> disk;
  try {
    disk.emplace(dir_ / "c.img", c);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no disk that can be made to hang here: " << e.what();
  }
  std::cerr << "the disk hangs by " << disk->How() << "\n";
  const std::string poolC = base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), c));
  const std::string poolB = base::RunSync(store::CreatePool(db_.Ctx(), db_.DB(), "Запасное", b, 0));
  camera_.emplace();
  const std::string hung = addCamera("Ворота"), other = addCamera("Склад");
  base::RunSync(store::SetCameraPool(db_.Ctx(), db_.DB(), other, poolB));
  base::RunSync(app_->startCamera(db_.Ctx(), hung, "Ворота", camera_->Url()));
  base::RunSync(app_->startCamera(db_.Ctx(), other, "Склад", camera_->Url()));
  ASSERT_EQ(app_->WritingPool(hung), poolC);
  ASSERT_TRUE(testing::Eventually([&] { return segmentFiles(c + "/" + hung) > 0; }));

  ASSERT_TRUE(disk->Suspend());
  // The check gives up on the probe, the camera moves; the other camera
  // can still be stopped. Bounded waits: a fault must not hang the test.
  auto checked = std::async(std::launch::async, [&] { base::RunSync(app_->checkPools(db_.Ctx())); });
  const bool passed = checked.wait_for(60s) == std::future_status::ready;
  auto stopped = std::async(std::launch::async, [&] { base::RunSync(app_->stopCamera(other)); });
  const bool stoppedInTime = stopped.wait_for(60s) == std::future_status::ready;
  disk->Resume();
  EXPECT_TRUE(passed);
  EXPECT_TRUE(stoppedInTime);
  checked.wait();
  stopped.wait();
  EXPECT_EQ(app_->WritingPool(hung), poolB);
  EXPECT_FALSE(cams_->Get(other));
  EXPECT_TRUE(testing::Eventually([&] { return segmentFiles(b + "/" + hung) > 0; }));
  auto ev = storageEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].CameraID, hung);
}

}  // namespace
}  // namespace korvanta::server
