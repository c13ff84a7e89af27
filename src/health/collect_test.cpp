// The collector's listing of block devices and its atomic snapshot file.
#include "health/collect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::health {
namespace {

namespace fs = std::filesystem;

int entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteSmartSnapshot, AtomicModeAndLimits) {
  testing::TempDir dir;
  const std::string path = dir / "status.json";
  SmartSnapshot s{1, base::Time::FromUnixNano(1765792800123456789), {}};
  ::umask(077);
  WriteSmartSnapshot(path, s);
  EXPECT_EQ(base::ReadFile(path), R"({"version":1,"at":"2025-12-15T10:00:00.123456789Z","disks":null})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  s.Disks = {Disk{.Device = "/dev/sda", .Problem = "smartctl не установлен"}};
  WriteSmartSnapshot(path, s);
  const std::string good = base::ReadFile(path);
  EXPECT_NE(good.find(R"("disks":[{"device":"/dev/sda","problem":"smartctl не установлен"}])"),
            std::string::npos);
  EXPECT_EQ(entries(dir.path()), 1);

  // Over 1 MiB: refused, the previous file stays, nothing left behind.
  s.Disks = {Disk{.Device = "/dev/sda", .Problem = std::string(kMaxSnapshot, 'x')}};
  EXPECT_EQ(testing::ErrorOf([&] { WriteSmartSnapshot(path, s); }), "SMART snapshot too large");
  EXPECT_EQ(base::ReadFile(path), good);
  // A missing directory is the system's failure.
  EXPECT_NE(testing::ErrorOf([&] { WriteSmartSnapshot(dir / "none/status.json", s); }), "(no error)");
  s.Disks.clear();
  EXPECT_NE(testing::ErrorOf([&] { WriteSmartSnapshot(dir / "none/status.json", s); })
                .find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(CollectSmart, WholeDisksByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  testing::TempDir dir;
  const std::string cls = dir / "class", dev = dir / "dev";
  fs::create_directories(cls);
  fs::create_directories(dev);
  auto entry = [&](const std::string& name, bool partition, char node) {
    fs::create_directories(cls + "/" + name);
    if (partition) std::ofstream(cls + "/" + name + "/partition") << "1\n";
    const std::string n = dev + "/" + name;
    if (node == 'b') {
      ASSERT_EQ(::mknod(n.c_str(), S_IFBLK | 0600, ::makedev(7, 200)), 0) << name;
    }
    if (node == 'c') {
      ASSERT_EQ(::mknod(n.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << name;
    }
  };
  entry("sdb", false, 'b');
  entry("sda", false, 'b');
  entry("sda1", true, 'b');      // a partition
  entry("loop0", false, 'b');    // loop, RAM and compressed RAM devices
  entry("ram0", false, 'b');
  entry("zram0", false, 'b');
  entry("sdc", false, 'c');      // not a block device
  entry("sdd", false, 0);        // no node
  entry("-bad", false, 'b');     // outside the name pattern
  entry(std::string(65, 'a'), false, 'b');

  // No smartctl on the search path: each device carries that problem.
  const char* p = std::getenv("PATH");
  const std::string old = p ? p : "";
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  base::Time before = base::Time::Now();
  SmartSnapshot s = CollectSmart(base::Context(), {cls, dev});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(s.Version, 1);
  EXPECT_GE(s.At, before);
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.Disks[0], (Disk{.Device = "/dev/sda", .Problem = "smartctl не установлен"}));
  EXPECT_EQ(s.Disks[1].Device, "/dev/sdb");

  EXPECT_NE(testing::ErrorOf([&] { CollectSmart(base::Context(), {dir / "none", dev}); }),
            "(no error)");
}

TEST(CollectSmart, AtMost128) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  testing::TempDir dir;
  const std::string cls = dir / "class", dev = dir / "dev";
  fs::create_directories(dev);
  for (int i = 0; i < 130; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "sd%03d", i);
    fs::create_directories(cls + "/" + name);
    ASSERT_EQ(::mknod((dev + "/" + name).c_str(), S_IFBLK | 0600, ::makedev(7, 200)), 0);
  }
  const char* p = std::getenv("PATH");
  const std::string old = p ? p : "";
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  SmartSnapshot s = CollectSmart(base::Context(), {cls, dev});
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_EQ(s.Disks.size(), 128u);
  EXPECT_EQ(s.Disks.back().Device, "/dev/sd127");
}

}  // namespace
}  // namespace korvanta::health
