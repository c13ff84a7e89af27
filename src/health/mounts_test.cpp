// The device under a path, over fixture mount tables in the kernel's
// mountinfo format and a fixture sysfs tree.
#include "health/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::health {
namespace {

namespace fs = std::filesystem;

// sysfs as the kernel lays it out: dev/block/<major>:<minor> links to the
// device's directory; a partition's directory lies in its disk's and holds
// a file "partition".
class Sysfs {
 public:
  explicit Sysfs(const std::string& root) : root_(root) { fs::create_directories(root + "/dev/block"); }
  void Disk(const std::string& majmin, const std::string& name) {
    fs::create_directories(root_ + "/devices/" + name);
    fs::create_directory_symlink("../../devices/" + name, root_ + "/dev/block/" + majmin);
  }
  void Partition(const std::string& majmin, const std::string& disk, const std::string& name) {
    const std::string dir = root_ + "/devices/" + disk + "/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/partition") << "1\n";
    fs::create_directory_symlink("../../devices/" + disk + "/" + name,
                                 root_ + "/dev/block/" + majmin);
  }

 private:
  std::string root_;
};

class Mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    Sysfs s(dir_ / "sys");
    s.Partition("8:2", "sda", "sda2");
    s.Partition("8:17", "sdb", "sdb1");
    s.Partition("259:2", "nvme0n1", "nvme0n1p2");
    s.Partition("179:1", "mmcblk0", "mmcblk0p1");
    s.Disk("9:0", "md0");
    s.Disk("253:0", "dm-0");
    s.Disk("254:0", "vda");
    src_.sysfs = dir_ / "sys";
    src_.mountinfo = dir_ / "mountinfo";
  }
  void table(const std::string& text) { std::ofstream(src_.mountinfo) << text; }

  testing::TempDir dir_;
  MountSources src_;
};

constexpr char kHost[] =
    "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "22 21 0:20 / /proc rw,nosuid - proc proc rw\n"
    "23 21 8:17 / /var/lib/archive rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "24 23 0:30 / /var/lib/archive/tmp rw - tmpfs tmpfs rw\n"
    "25 21 8:17 /pool /srv/my\\040pool rw master:2 - ext4 /dev/sdb1 rw\n"
    "26 21 259:2 / /mnt/nvme rw - xfs /dev/nvme0n1p2 rw\n"
    "27 21 179:1 / /mnt/sd rw - vfat /dev/mmcblk0p1 rw\n"
    "28 21 9:0 / /mnt/raid rw - ext4 /dev/md0 rw\n"
    "29 21 253:0 / /mnt/lvm rw - ext4 /dev/mapper/vg-data rw\n"
    "30 21 8:33 / /mnt/nosys rw - ext4 /dev/sdc10 rw\n"
    "31 21 254:0 / /mnt/root rw - ext4 /dev/root rw\n"
    "32 21 8:17 / /mnt/stack rw - ext4 /dev/sdb1 rw\n"
    "33 32 259:2 / /mnt/stack rw - xfs /dev/nvme0n1p2 rw\n"
    "34 21 8:17 / /mnt/tab\\011and\\134slash rw - ext4 /dev/sdb1 rw\n"
    "35 21 0:50 / /net rw - nfs4 server:/export rw\n"
    "bad line\n";

TEST_F(Mounts, LongestEnclosingDeviceMountToWholeDisk) {
  table(kHost);
  struct Case {
    const char* path;
    const char* device;
  };
  for (const Case& c : {
           Case{"/", "/dev/sda"},
           Case{"/var/lib/archive", "/dev/sdb"},
           Case{"/var/lib/archive/pool1", "/dev/sdb"},
           Case{"/var/lib/archivex", "/dev/sda"},          // not on a component boundary
           Case{"/var/lib/archive/tmp/x", "/dev/sdb"},     // tmpfs has no device
           Case{"/srv/my pool/cam", "/dev/sdb"},           // "\040" decoded
           Case{"/srv/my", "/dev/sda"},
           Case{"/mnt/nvme/a/b", "/dev/nvme0n1"},
           Case{"/mnt/sd", "/dev/mmcblk0"},
           Case{"/mnt/raid/x", "/dev/md0"},
           Case{"/mnt/lvm/x", "/dev/dm-0"},                // the kernel's name, not the mapper link
           Case{"/mnt/nosys/x", "/dev/sdc"},               // no sysfs entry: by the name
           Case{"/mnt/root", "/dev/vda"},                  // "/dev/root" by its device number
           Case{"/mnt/stack/x", "/dev/nvme0n1"},           // the later mount hides the earlier
           Case{"/mnt/tab\tand\\slash/y", "/dev/sdb"},
           Case{"/net/share", "/dev/sda"},
       }) {
    EXPECT_EQ(mountDevice(c.path, src_), c.device) << c.path;
  }
  EXPECT_EQ(deviceFor("/var/lib/archive/./x/../pool1//", src_), "/dev/sdb");
}

TEST_F(Mounts, NoDeviceAndNoTable) {
  // A root on overlay with tmpfs beside it: nothing with a device encloses.
  table("1 0 0:40 / / rw - overlay overlay rw,lowerdir=/a\n"
        "2 1 0:41 / /data rw - tmpfs tmpfs rw\n");
  EXPECT_EQ(testing::ErrorOf([&] { mountDevice("/data/pool", src_); }), "устройство не найдено");
  src_.mountinfo = dir_ / "missing";
  EXPECT_NE(testing::ErrorOf([&] { mountDevice("/", src_); }).find("No such file"),
            std::string::npos);
}

TEST(BaseDevice, ByNameAlone) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"/dev/nvme0n1p2", "/dev/nvme0n1"},
           Case{"/dev/nvme0n1", "/dev/nvme0n1"},
           Case{"/dev/md0", "/dev/md0"},
           Case{"/dev/md127p1", "/dev/md127p1"},
           Case{"/dev/mapper/vg-data", "/dev/mapper/vg-data"},
           Case{"/dev/dm-3", "/dev/dm-3"},
           Case{"/dev/vdb", "/dev/vdb"},
           Case{"/dev/sdc10", "/dev/sdc"},
           Case{"/dev/sda", "/dev/sda"},
           Case{"/dev/mmcblk0p1", "/dev/mmcblk0"},
           Case{"/dev/mmcblk0", "/dev/mmcblk0"},
           Case{"/dev/nbd0p3", "/dev/nbd0"},
           Case{"/dev/nbd1", "/dev/nbd1"},
           Case{"/dev/disk0s2", "/dev/disk0"},
           Case{"/dev/disk0", "/dev/disk0"},
           Case{"/dev/nvme0n1px", "/dev/nvme0n1px"},
       }) {
    EXPECT_EQ(baseDevice(c.in), c.out) << c.in;
  }
}

TEST(MountDeviceHost, RootHasADiskHere) {
  // Where the host's root is on a block device, the real tables name it.
  std::string dev;
  try {
    dev = deviceFor("/");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the root of this host has no block device: " << e.what();
  }
  EXPECT_EQ(dev.rfind("/dev/", 0), 0u) << dev;
  EXPECT_TRUE(fs::exists("/sys/class/block/" + dev.substr(5))) << dev;
}

}  // namespace
}  // namespace korvanta::health
