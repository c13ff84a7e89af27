// The motion index: for every analysed picture with a changed cell, its
// time and cell mask, appended to hourly files beside the camera's
// recordings:
//
//   <pool>/<camera>/motion/YYYY/MM/DD/HH.midx   (UTC)
//
// A file is a plain run of 46-byte records: the picture's time as signed
// 64-bit little-endian microseconds since the epoch, then its 38-byte mask.
// A file being written carries the recordings' exclusive advisory lock.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/time.h"
#include "detect/detector.h"

namespace korvanta::detect {

inline constexpr std::size_t kRecordSize = 8 + kMaskBytes;  // 46
inline constexpr std::size_t kIndexBuffer = 64 * 1024;
inline constexpr std::string_view kIndexChanged = "индекс движения изменён во время открытия";

// The hour file of t, relative to the pool root:
// "<camera>/motion/YYYY/MM/DD/HH.midx".
std::string IndexPath(std::string_view cameraID, base::Time t);
// Its day directory "<camera>/motion/YYYY/MM/DD".
std::string IndexDayDir(std::string_view cameraID, base::Time t);

class IndexWriter {
 public:
  // root: the pool directory; volumeID: the pool's recorded identity.
  IndexWriter(std::string root, std::string cameraID, std::string volumeID);
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Appends a record for a non-empty mask (opening the hour's file through
  // the volume check when needed); an empty mask flushes. Throws on failure.
  void Write(const Frame& f);
  // Flushes and closes the open file.
  void Close();

 private:
  void rotateLocked(base::Time hour);
  void closeLocked();
  void flushLocked();

  std::string root_;
  std::string cameraID_;
  std::string volumeID_;
  bool requireVolume_ = true;
  std::mutex mu_;
  base::UniqueFd file_;
  std::string shown_;               // the open file's path, for messages
  std::vector<std::uint8_t> buf_;   // pending records, at most 64 KiB
  std::exception_ptr bufErr_;       // a failed write sticks until the file changes
  base::Time hour_;
  bool flushed_ = false;            // lastFlushed is set
  base::Time lastFlushed_;
};

inline std::unique_ptr<IndexWriter> NewVerifiedIndexWriter(std::string root, std::string cameraID,
                                                           std::string volumeID) {
  return std::make_unique<IndexWriter>(std::move(root), std::move(cameraID), std::move(volumeID));
}

struct Interval {
  base::Time Start;
  base::Time End;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// {"start": RFC 3339 with nanoseconds, "end": …}
void to_json(nlohmann::ordered_json& j, const Interval& iv);

// The time intervals in which motion touched mask (an empty mask: any
// cell) between from and to (inclusive, either order), records closer than
// gap (0 or less: 3 s) merged. Hour files are opened by their plain path
// under root; missing years, months and days are skipped by directory, so
// the cost follows what the archive holds. Throws ctx's error when it ends.
std::vector<Interval> Search(const base::Context& ctx, const std::string& root,
                             std::string_view cameraID, base::Time from, base::Time to,
                             const CellMask& mask, base::Duration gap);

}  // namespace korvanta::detect
