// The segment catalogue: one segments row per recorded file, its writers
// (under the per-camera catalogue lock), the archive reads of the API and
// playback, the sizes per pool and camera, and the retention candidates.
//
// A row is addressed by its id together with its start, a file by camera,
// start and path; paths are relative to the pool directory and begin with
// the camera id. Overlap with [from, to) means ts_start < to and
// ts_end > from. Errors are the database client's, unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "config/chain.h"
#include "store/pool.h"

namespace korvanta::store {

// Seed of the per-camera catalogue lock: pg_advisory_xact_lock of
// hashtextextended(<camera uuid as canonical text>, seed).
inline constexpr std::int64_t kCatalogLockSeed = 714238;

// The record of one segment file as written by InsertSegment and
// PublishSegment.
struct SegmentRecord {
  bool Active = false;  // still being written; Bytes is then its readable prefix
  std::string CameraID;
  std::string PoolID;
  std::string Role = "main";
  base::Time Start;
  base::Time End;
  std::string Path;  // relative to the pool root, beginning with the camera id
  std::int64_t Bytes = 0;
  int Frames = 0;
  int Keyframes = 0;
  // Millisecond ranges from Start in which audio was kept.
  std::vector<std::pair<std::int64_t, std::int64_t>> Audio;

  friend bool operator==(const SegmentRecord&, const SegmentRecord&) = default;
};

// The audio_ms column of a record: start, end, start, end ... in the
// record's order; nothing (NULL) when there are no ranges. Values outside
// the 32-bit range are clamped to it.
std::optional<std::vector<std::int32_t>> audioArray(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);

// JSON {"id", "start", "end", "bytes"}.
struct SegmentInfo {
  std::int64_t ID = 0;
  base::Time Start;
  base::Time End;
  std::int64_t Bytes = 0;
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};
nlohmann::ordered_json ToJSON(const SegmentInfo& s);

struct SegmentFile {
  std::string VolumeID;  // empty when the pool is not bound
  std::int64_t Bytes = 0;
  bool Active = false;
  std::string CameraID;
  std::string Role;
  std::string Path;      // relative
  std::string PoolPath;  // the pool's directory
  base::Time Start;
  base::Time End;
};

struct SegmentToDelete {
  std::int64_t ID = 0;
  base::Time Start;
  std::string Path;  // relative
  std::string PoolPath;
  std::int64_t Bytes = 0;
  bool Protected = false;
};

// JSON {"start", "end"}.
struct Availability {
  base::Time Start;
  base::Time End;
  friend bool operator==(const Availability&, const Availability&) = default;
};
nlohmann::ordered_json ToJSON(const Availability& a);

struct ArchiveSpans {
  std::vector<Availability> Video;
  std::vector<Availability> Audio;
};

struct Depth {
  base::Time Oldest;
  base::Time Newest;
  std::int64_t Bytes = 0;
};

// Adds span to a list kept by start: when the list is not empty and the
// span begins at most gap after the last span's end (overlapping and
// touching spans included), the last span is stretched to the span's end if
// that is later; otherwise the span is appended. Nothing is clipped.
void mergeSpan(std::vector<Availability>& list, Availability span, base::Duration gap);

// Inserts the row unless the file (camera, start, path) is catalogued
// already; true when a row was inserted. Camera and pool are not checked.
awaitable<bool> InsertSegment(base::Context ctx, DBTX& db, SegmentRecord r);
// Inserts the row when the camera and the pool exist, or grows the existing
// row of the file: only while it is active, on the same pool, and neither
// its size nor its end exceeds the record's. A stale, repeated or shrinking
// report, another pool or a missing camera or pool changes nothing and is
// no error.
awaitable<void> PublishSegment(base::Context ctx, DBTX& db, SegmentRecord r);

// The camera's rows of every role overlapping [from, to) by start; a limit
// outside 1..2000 becomes 500.
awaitable<std::vector<SegmentInfo>> ListSegments(base::Context ctx, DBTX& db,
                                                 std::string cameraID, base::Time from,
                                                 base::Time to, int limit);
// The row joined with its pool; ErrNoRows when either is missing.
awaitable<SegmentFile> GetSegmentFile(base::Context ctx, DBTX& db, std::int64_t id);
// As ListSegments, "main" rows only, with their pools.
awaitable<std::vector<SegmentFile>> PlaybackSegments(base::Context ctx, DBTX& db,
                                                     std::string cameraID, base::Time from,
                                                     base::Time to, int limit);
// The earliest start at or after the moment among the camera's "main" rows.
awaitable<std::optional<base::Time>> NextSegmentStart(base::Context ctx, DBTX& db,
                                                      std::string cameraID, base::Time at);
// Video and audio spans of the camera's rows overlapping [from, to), each
// merged across gaps of at most gap.
awaitable<ArchiveSpans> ArchiveAvailability(base::Context ctx, DBTX& db, std::string cameraID,
                                            base::Time from, base::Time to, base::Duration gap);
// Per camera with rows: the earliest start, the latest end, the bytes.
awaitable<std::map<std::string, Depth>> ArchiveDepth(base::Context ctx, DBTX& db);
// The same depths of the named cameras through index probes instead of a
// pass over every row; Bytes stays 0. The newest end is the latest end
// among the rows of the newest start (a camera's files do not overlap).
// Ids that are no UUID name no camera.
awaitable<std::map<std::string, Depth>> ArchiveDepthOf(base::Context ctx, DBTX& db,
                                                       std::vector<std::string> cameraIDs);
// Per pool with rows: the bytes, from the running totals the triggers keep.
awaitable<std::map<std::string, std::int64_t>> PoolSizes(base::Context ctx, DBTX& db);
// The bytes of one pool's rows, 0 when none (from the running totals).
awaitable<std::int64_t> PoolUsage(base::Context ctx, DBTX& db, std::string poolID);
// Where the camera's files are to be looked for: the pool of its newest row,
// else its assigned pool, else the pool of highest priority in any state;
// only the last read's error is thrown.
awaitable<std::string> CameraPoolPath(base::Context ctx, DBTX& db, std::string cameraID);
// The camera's rows on the pool as path → start.
awaitable<std::map<std::string, base::Time>> SegmentIndex(base::Context ctx, DBTX& db,
                                                          std::string cameraID,
                                                          std::string poolID);
// Paths of the camera's active rows on the pool.
awaitable<std::set<std::string>> ActiveSegmentPaths(base::Context ctx, DBTX& db,
                                                    std::string cameraID, std::string poolID);
// Every cameras row's id.
awaitable<std::set<std::string>> CameraIDs(base::Context ctx, DBTX& db);
// The chain [system, pool].
awaitable<config::Chain> PoolChain(base::Context ctx, DBTX& db, std::string poolID);

// Retention by age: the camera's rows ending before the moment that are
// neither protected, active nor pinned by a live export lease, by start,
// at most limit (passed to the database as given).
awaitable<std::vector<SegmentToDelete>> SegmentsOlderThan(base::Context ctx, DBTX& db,
                                                          std::string cameraID, base::Time before,
                                                          int limit);
// Retention by space: the pool's rows that are neither protected, active nor
// pinned, of cameras whose effective recording.retention_policy is "size" or
// "both", by the camera's effective camera.priority ascending, then by
// start; at most limit. Effective: the camera's own override, else the
// system value.
awaitable<std::vector<SegmentToDelete>> OldestSegments(base::Context ctx, DBTX& db,
                                                       std::string poolID, int limit);
// Deletes the camera's row with exactly that path and start (no lock).
awaitable<void> DeleteSegmentRow(base::Context ctx, DBTX& db, std::string cameraID,
                                 std::string path, base::Time start);

}  // namespace korvanta::store
