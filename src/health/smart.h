// Disk health: the block device of every storage pool with its SMART
// figures, taken from the snapshot the root collector writes or, while
// that file does not exist, from smartctl run here.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/time.h"
#include "health/mounts.h"

namespace korvanta::health {

inline constexpr char kSnapshotPath[] = "/run/korvanta-smart/status.json";
inline constexpr std::size_t kMaxSnapshot = 1048576;

inline constexpr char kHealthPassed[] = "в норме";
inline constexpr char kHealthFailed[] = "отказ";

struct Disk {
  std::string Device{};  // "/dev/" and the kernel's name of the whole disk
  std::string Model{};
  std::string Serial{};
  std::int64_t SizeGB = 0;  // 10^9 bytes, fraction dropped
  std::string Health{};       // kHealthPassed, kHealthFailed or empty
  int TempC = 0;
  std::int64_t Hours = 0;
  std::int64_t Reallocated = 0;  // raw value of ATA attribute 5
  std::int64_t Pending = 0;      // raw value of ATA attribute 197
  int WearPct = 0;
  std::vector<std::string> Pools{};  // ascending
  std::string Problem{};             // why the data is missing or incomplete

  bool Bad() const;
  friend bool operator==(const Disk&, const Disk&) = default;
};

using Disks = std::shared_ptr<const std::vector<Disk>>;

// Members in field order; every one but "device" left out when empty or 0.
nlohmann::ordered_json ToJSON(const Disk& d);
// The record as the snapshot holds it; a member of the wrong type throws.
Disk DiskFromJSON(const nlohmann::ordered_json& j);

struct SmartSnapshot {
  int Version = 0;
  base::Time At;
  std::vector<Disk> Disks;
};

// Compact JSON: "version", "at" (UTC, nanoseconds), "disks" (null when
// empty).
std::string EncodeSnapshot(const SmartSnapshot& s);
// Throws the decoder's error for text that is not a snapshot.
SmartSnapshot DecodeSnapshot(std::string_view text);

// A letter or digit, then up to 63 letters, digits, "_", "." or "-".
bool validDeviceName(std::string_view name);

// A failed smartctl run that ended with an exit status or a signal.
class SmartctlExit : public base::Error {
 public:
  explicit SmartctlExit(base::ExitStatus st) : base::Error(st.String()), status_(st) {}
  const base::ExitStatus& Status() const { return status_; }

 private:
  base::ExitStatus status_;
};

// The disk that smartctl's JSON output describes.
Disk parseSmart(const std::string& device, std::string_view output);
// The short text of a failed smartctl run: "диск не ответил" when its time
// ran out, "smartctl не отвечает" when it ended with an exit status, else
// "smartctl: " and the message.
std::string shortSmartErr(const std::exception_ptr& err);
// smartctl run on the device within 20 s of ctx; never fails: a failure
// becomes Problem.
Disk readSmart(const base::Context& ctx, const std::string& device);

// The snapshot's records by device; "SMART snapshot too large" above 1 MiB,
// "SMART snapshot stale" for another version or a time more than 60 s
// ahead of now or more than 15 minutes behind it; the open failure as it
// is (base::ErrNotExist for a missing file).
std::map<std::string, Disk> readSmartSnapshot(const std::string& path, base::Time now);

struct SmartOptions {
  std::string snapshot = kSnapshotPath;
  MountSources mounts{};
  std::function<base::Time()> now{};  // empty: the wall clock
};

class Smart {
 public:
  explicit Smart(SmartOptions opts = {});

  // One Disk per device holding a pool of the map (name → path), by device;
  // kept as the last list. Never fails.
  Disks Refresh(const base::Context& ctx, const std::map<std::string, std::string>& pools);
  // The list of the last refresh (empty before the first).
  Disks Last() const;
  base::Time LastAt() const;

 private:
  const SmartOptions opts_;
  mutable std::mutex mu_;
  Disks last_;
  base::Time at_;
};

std::unique_ptr<Smart> NewSmart();

}  // namespace korvanta::health
