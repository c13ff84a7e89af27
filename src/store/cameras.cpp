#include "store/cameras.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"

namespace korvanta::store {
namespace {

constexpr std::string_view kCameraColumns =
    "c.id::text, c.name, c.host, c.vendor, c.model, c.vendor_profile, c.enabled, c.state, "
    "c.pool_id::text, c.created_at, c.ptz_supported";

constexpr std::string_view kStreamColumns =
    "camera_id::text, role, uri, codec, COALESCE(width, 0), COALESCE(height, 0), "
    "COALESCE(fps, 0)::float8, COALESCE(bitrate_kbps, 0), source";

constexpr std::string_view kDefaultNamePrefix = "Камера ";

void scanStream(const Rows& rows, Stream& s) {
  rows.Scan(s.CameraID, s.Role, s.URI, s.Codec, s.Width, s.Height, s.FPS, s.BitrateKbps, s.Source);
}

void putCamera(nlohmann::ordered_json& j, const Camera& c) {
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["host"] = c.Host;
  j["vendor"] = c.Vendor;
  j["model"] = c.Model;
  j["vendor_profile"] = c.VendorProfile;
  j["enabled"] = c.Enabled;
  j["state"] = c.State;
  if (c.PoolID) j["pool_id"] = *c.PoolID;
  j["created_at"] = base::FormatRFC3339Nano(c.CreatedAt);
  j["ptz_supported"] = c.PTZSupported;
}

awaitable<void> putStream(base::Context ctx, DBTX& tx, std::string cameraID, std::string role,
                          std::string uri) {
  co_await tx.Exec(ctx,
                   "INSERT INTO streams (camera_id, role, uri) VALUES ($1, $2, $3) "
                   "ON CONFLICT (camera_id, role) DO UPDATE SET uri = EXCLUDED.uri",
                   cameraID, role, uri);
}

}  // namespace

CameraDetailError::CameraDetailError(CameraDetail partial, std::exception_ptr cause)
    : base::Error(base::message(cause), cause), partial_(std::move(partial)) {}

nlohmann::ordered_json ToJSON(const Camera& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putCamera(j, c);
  return j;
}

nlohmann::ordered_json ToJSON(const CameraDetail& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putCamera(j, c);
  if (c.ScheduleID) j["schedule_id"] = *c.ScheduleID;
  if (!c.ScheduleName.empty()) j["schedule_name"] = c.ScheduleName;
  if (!c.ONVIFXAddr.empty()) j["onvif_xaddr"] = c.ONVIFXAddr;
  if (c.Streams.empty()) {
    j["streams"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Stream& s : c.Streams) list.push_back(ToJSON(s));
    j["streams"] = std::move(list);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Stream& s) {
  nlohmann::ordered_json j = {
      {"camera_id", s.CameraID}, {"role", s.Role},     {"uri", s.URI},
      {"codec", s.Codec},        {"width", s.Width},   {"height", s.Height},
      {"fps", s.FPS},            {"bitrate_kbps", s.BitrateKbps},
  };
  if (!s.Source.empty()) j["source"] = s.Source;
  return j;
}

bool DetectMaskIgnores(std::span<const std::uint8_t> mask, int index) {
  if (index < 0 || index >= kDetectMaskCells) return false;
  const auto byte = static_cast<std::size_t>(index / 8);
  if (byte >= mask.size()) return false;
  return (mask[byte] >> (index % 8)) & 1;
}

awaitable<std::vector<Camera>> ListCameras(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(
      ctx, base::sprintf("SELECT %s FROM cameras c ORDER BY c.name", kCameraColumns));
  std::vector<Camera> out;
  while (rows.Next()) {
    Camera c;
    rows.Scan(c.ID, c.Name, c.Host, c.Vendor, c.Model, c.VendorProfile, c.Enabled, c.State,
              c.PoolID, c.CreatedAt, c.PTZSupported);
    out.push_back(std::move(c));
  }
  co_return out;
}

awaitable<Stream> GetStream(base::Context ctx, DBTX& db, std::string cameraID, std::string role) {
  Rows rows = co_await db.Query(
      ctx,
      base::sprintf("SELECT %s FROM streams WHERE camera_id = $1 AND role = $2", kStreamColumns),
      cameraID, role);
  if (!rows.Next()) throw base::Error(ErrNoRows);
  Stream s;
  scanStream(rows, s);
  // The source is shown with the camera's detail only.
  s.Source.clear();
  co_return s;
}

awaitable<std::string> AddCamera(base::Context ctx, DB& db, std::string name, std::string host,
                                 std::map<std::string, std::string> streams) {
  std::exception_ptr err;
  std::string id;
  try {
    id = co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<std::string> {
      std::string newID;
      (co_await tx.QueryRow(ctx,
                            "INSERT INTO cameras (name, host) VALUES ($1, $2) RETURNING id::text",
                            name, host))
          .Scan(newID);
      for (const auto& [role, uri] : streams) {
        co_await tx.Exec(ctx, "INSERT INTO streams (camera_id, role, uri) VALUES ($1, $2, $3)",
                         newID, role, uri);
      }
      co_return newID;
    });
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("добавление камеры: %w", err);
  co_return id;
}

awaitable<void> UpdateCamera(base::Context ctx, DB& db, std::string cameraID,
                             std::optional<std::string> name, std::optional<std::string> host,
                             std::optional<bool> enabled, std::optional<std::string> mainURI,
                             std::optional<std::string> subURI) {
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    {
      // An unknown camera is refused, not updated in nothing; the row stays
      // locked against deletion until the changes are in.
      Rows rows = co_await tx.Query(ctx, "SELECT 1 FROM cameras WHERE id = $1 FOR UPDATE",
                                    cameraID);
      if (!rows.Next()) throw base::Error(ErrNoRows);
    }
    if (name) {
      co_await tx.Exec(ctx, "UPDATE cameras SET name = $1, updated_at = now() WHERE id = $2",
                       *name, cameraID);
    }
    if (host) {
      co_await tx.Exec(ctx, "UPDATE cameras SET host = $1, updated_at = now() WHERE id = $2",
                       *host, cameraID);
    }
    if (enabled) {
      co_await tx.Exec(ctx, "UPDATE cameras SET enabled = $1, updated_at = now() WHERE id = $2",
                       *enabled, cameraID);
    }
    if (mainURI && !mainURI->empty()) {
      co_await putStream(ctx, tx, cameraID, "main", *mainURI);
    }
    if (subURI) {
      if (subURI->empty()) {
        co_await tx.Exec(ctx, "DELETE FROM streams WHERE camera_id = $1 AND role = 'sub'",
                         cameraID);
      } else {
        co_await putStream(ctx, tx, cameraID, "sub", *subURI);
      }
    }
  });
}

awaitable<void> DeleteCamera(base::Context ctx, DBTX& db, std::string cameraID) {
  const CommandTag tag = co_await db.Exec(ctx, "DELETE FROM cameras WHERE id = $1", cameraID);
  if (tag.RowsAffected() == 0) throw base::errorf("камера %s не найдена", cameraID);
}

awaitable<void> SetPTZ(base::Context ctx, DBTX& db, std::string cameraID, bool supported,
                       std::string xaddr) {
  co_await db.Exec(ctx, "UPDATE cameras SET ptz_supported = $1, onvif_xaddr = $2 WHERE id = $3",
                   supported, xaddr, cameraID);
}

awaitable<void> UpdateStreamProbe(base::Context ctx, DBTX& db, Stream s) {
  co_await db.Exec(ctx,
                   "UPDATE streams SET codec = $1, width = $2, height = $3, fps = $4, "
                   "bitrate_kbps = $5, probed_at = now(), "
                   "source = CASE WHEN $6 = '' THEN source ELSE $6 END "
                   "WHERE camera_id = $7 AND role = $8",
                   s.Codec, s.Width, s.Height, s.FPS, s.BitrateKbps, s.Source, s.CameraID, s.Role);
}

awaitable<CameraDetail> GetCameraDetail(base::Context ctx, DBTX& db, std::string cameraID) {
  CameraDetail d;
  {
    Rows rows = co_await db.Query(
        ctx,
        base::sprintf("SELECT %s, s.id::text, COALESCE(s.name, ''), c.onvif_xaddr "
                      "FROM cameras c LEFT JOIN schedules s ON s.id = c.schedule_id "
                      "WHERE c.id = $1",
                      kCameraColumns),
        cameraID);
    if (!rows.Next()) throw base::Error(ErrNoRows);
    rows.Scan(d.ID, d.Name, d.Host, d.Vendor, d.Model, d.VendorProfile, d.Enabled, d.State,
              d.PoolID, d.CreatedAt, d.PTZSupported, d.ScheduleID, d.ScheduleName, d.ONVIFXAddr);
  }
  std::exception_ptr err;
  try {
    Rows rows = co_await db.Query(
        ctx,
        base::sprintf("SELECT %s FROM streams WHERE camera_id = $1 ORDER BY role", kStreamColumns),
        cameraID);
    while (rows.Next()) {
      Stream s;
      scanStream(rows, s);
      d.Streams.push_back(std::move(s));
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw CameraDetailError(std::move(d), err);
  co_return d;
}

awaitable<Bytes> GetDetectMask(base::Context ctx, DBTX& db, std::string cameraID) {
  std::optional<Bytes> mask;
  (co_await db.QueryRow(ctx, "SELECT detect_mask FROM cameras WHERE id = $1", cameraID))
      .Scan(mask);
  co_return mask ? std::move(*mask) : Bytes{};
}

awaitable<void> SetDetectMask(base::Context ctx, DBTX& db, std::string cameraID, Bytes mask) {
  std::optional<Bytes> stored;
  if (!mask.empty()) stored = std::move(mask);
  co_await db.Exec(ctx, "UPDATE cameras SET detect_mask = $1 WHERE id = $2", stored, cameraID);
}

std::optional<std::int64_t> defaultCameraNumber(std::string_view name) {
  if (name.substr(0, kDefaultNamePrefix.size()) != kDefaultNamePrefix) return std::nullopt;
  const std::string_view digits = name.substr(kDefaultNamePrefix.size());
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

awaitable<std::string> NextCameraName(base::Context ctx, DBTX& db) {
  const std::string fallback = std::string(kDefaultNamePrefix) + "1";
  std::exception_ptr err;
  Rows rows;
  try {
    rows = co_await db.Query(ctx, "SELECT name FROM cameras WHERE name ~ '^Камера [0-9]+$'");
  } catch (...) {
    err = std::current_exception();
  }
  if (err) co_return fallback;
  std::int64_t largest = 0;
  while (rows.Next()) {
    std::string name;
    try {
      rows.Scan(name);
    } catch (const std::exception&) {
      continue;
    }
    const auto n = defaultCameraNumber(name);
    // The largest number has no successor: such a name is passed over like
    // one that does not fit, so the answer never wraps around.
    if (!n || *n == std::numeric_limits<std::int64_t>::max()) continue;
    if (*n > largest) largest = *n;
  }
  co_return base::sprintf("Камера %d", largest + 1);
}

}  // namespace korvanta::store
