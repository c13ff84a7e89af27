// The block device that holds a path: the longest enclosing mount with a
// device source in the mount table, reduced to its whole disk through
// sysfs, where partitions name their parent.
#pragma once

#include <string>

namespace korvanta::health {

// Where the kernel tables are read from; tests point both at fixtures.
struct MountSources {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";  // holds "dev/block/<major>:<minor>"
};

// The whole-disk device path ("/dev/sdb") that holds path, which must be
// absolute and clean. "устройство не найдено" when no mount with a device
// encloses it; a table that cannot be read is thrown.
std::string mountDevice(const std::string& path, const MountSources& src = {});

// The whole disk of a partition's device path by its name alone: "p" and
// digits cut for nvme, mmcblk and nbd names, "s" and digits for "disk"
// names, trailing digits for the rest; mapper, md and dm devices stay.
std::string baseDevice(const std::string& device);

// mountDevice of the path made absolute and clean.
std::string deviceFor(const std::string& path, const MountSources& src = {});

}  // namespace korvanta::health
