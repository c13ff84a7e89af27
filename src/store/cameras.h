// Cameras and their stream addresses: the list and a camera's detail, add,
// update and delete, the stored PTZ capability, the figures of a stream
// probe, the motion detector's mask and the next default camera name.
//
// Only AddCamera wraps its error and only DeleteCamera reports a missing row;
// the other writers by id report success when no row matched.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// One cameras row as the list gives it. Vendor, Model, VendorProfile and
// State are never written by the system: they read "", "", "generic-onvif"
// and "idle".
struct Camera {
  std::string ID;
  std::string Name;
  std::string Host;
  std::string Vendor;
  std::string Model;
  std::string VendorProfile;
  bool Enabled = false;
  std::string State;
  std::optional<std::string> PoolID;  // absent: the default choice
  base::Time CreatedAt;
  bool PTZSupported = false;
};

// One streams row; measurements never taken read 0.
struct Stream {
  std::string CameraID;
  std::string Role;  // "main" or "sub"
  std::string URI;
  std::string Codec;
  int Width = 0;
  int Height = 0;
  double FPS = 0;
  int BitrateKbps = 0;
  std::string Source;  // how the address was found; may be empty
};

struct CameraDetail : Camera {
  std::optional<std::string> ScheduleID;
  std::string ScheduleName;
  std::string ONVIFXAddr;
  std::vector<Stream> Streams;  // "main" before "sub"
};

// GetCameraDetail could read the camera but not its streams: the message and
// cause are the stream read's failure, Partial what was read before it.
class CameraDetailError : public base::Error {
 public:
  CameraDetailError(CameraDetail partial, std::exception_ptr cause);
  const CameraDetail& Partial() const { return partial_; }

 private:
  CameraDetail partial_;
};

// {"id", "name", "host", "vendor", "model", "vendor_profile", "enabled",
// "state", "pool_id" (when set), "created_at", "ptz_supported"}.
nlohmann::ordered_json ToJSON(const Camera& c);
// The camera's keys, then "schedule_id", "schedule_name", "onvif_xaddr"
// (each when set) and "streams" (null when none).
nlohmann::ordered_json ToJSON(const CameraDetail& c);
// {"camera_id", "role", "uri", "codec", "width", "height", "fps",
// "bitrate_kbps", "source" (when set)}.
nlohmann::ordered_json ToJSON(const Stream& s);

// The detector's grid: 20 columns by 15 rows, cell index row * 20 + column
// from the top-left corner; bit (index % 8) of byte (index / 8), least
// significant first, set = ignore the cell. 300 bits fill 38 bytes.
inline constexpr int kDetectMaskColumns = 20;
inline constexpr int kDetectMaskRows = 15;
inline constexpr int kDetectMaskCells = kDetectMaskColumns * kDetectMaskRows;
inline constexpr std::size_t kDetectMaskBytes = 38;
// Whether the mask ignores the cell; cells past a short mask's end are not
// ignored, nor is an index outside the grid.
bool DetectMaskIgnores(std::span<const std::uint8_t> mask, int index);
inline bool DetectMaskIgnores(std::span<const std::uint8_t> mask, int row, int column) {
  if (row < 0 || row >= kDetectMaskRows || column < 0 || column >= kDetectMaskColumns) {
    return false;
  }
  return DetectMaskIgnores(mask, row * kDetectMaskColumns + column);
}

// Every camera by name.
awaitable<std::vector<Camera>> ListCameras(base::Context ctx, DBTX& db);
// The camera's stream of that role; ErrNoRows when none.
awaitable<Stream> GetStream(base::Context ctx, DBTX& db, std::string cameraID, std::string role);
// A new enabled camera with only name and host, and one stream per entry
// (role → address), in one transaction; the new id. Any failure rolls back
// and is wrapped "добавление камеры: %w".
awaitable<std::string> AddCamera(base::Context ctx, DB& db, std::string name, std::string host,
                                 std::map<std::string, std::string> streams);
// In one transaction, each step only when its value is given: name, host,
// enabled (each also sets updated_at); a non-empty main address inserts or
// replaces the main stream's address (measurements and source stay); a sub
// address does the same, or deletes the sub stream when empty. An unknown
// camera: base::Error(ErrNoRows), nothing written. Errors come back
// unchanged.
awaitable<void> UpdateCamera(base::Context ctx, DB& db, std::string cameraID,
                             std::optional<std::string> name, std::optional<std::string> host,
                             std::optional<bool> enabled, std::optional<std::string> mainURI,
                             std::optional<std::string> subURI);
// Deletes the camera with its streams, tours, rights and protection windows
// (segments and events stay); "камера %s не найдена" when no row went.
awaitable<void> DeleteCamera(base::Context ctx, DBTX& db, std::string cameraID);
awaitable<void> SetPTZ(base::Context ctx, DBTX& db, std::string cameraID, bool supported,
                       std::string xaddr);
// Stores the measured figures of the stream of s.CameraID and s.Role and the
// probe time; s.Source replaces the stored source only when not empty. The
// address is not used.
awaitable<void> UpdateStreamProbe(base::Context ctx, DBTX& db, Stream s);
// The camera with its schedule name and streams; ErrNoRows when no camera.
// A failure to read the streams throws CameraDetailError.
awaitable<CameraDetail> GetCameraDetail(base::Context ctx, DBTX& db, std::string cameraID);
// The stored mask, empty when none; ErrNoRows when no camera.
awaitable<Bytes> GetDetectMask(base::Context ctx, DBTX& db, std::string cameraID);
// Stores the mask as given; an empty one clears it.
awaitable<void> SetDetectMask(base::Context ctx, DBTX& db, std::string cameraID, Bytes mask);
// "Камера N" with N one past the largest number among the names "Камера
// <digits>"; "Камера 1" when there is none or the query fails. Never throws
// a database error.
awaitable<std::string> NextCameraName(base::Context ctx, DBTX& db);

// The number of a default camera name ("Камера 12" → 12); nothing when the
// text is not one or its number does not fit a 64-bit integer.
std::optional<std::int64_t> defaultCameraNumber(std::string_view name);

}  // namespace korvanta::store
