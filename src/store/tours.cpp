#include "store/tours.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace korvanta::store {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTourColumns = "id::text, camera_id::text, name, steps::text, running";

// A stored list of steps; anything that does not decode reads as none.
std::vector<TourStep> decodeSteps(std::string_view text) {
  std::vector<TourStep> out;
  try {
    const ordered_json j = base::json_decode(text);
    if (!j.is_array()) return out;
    for (const auto& s : j) {
      TourStep step;
      if (s.contains("preset")) step.Preset = s.at("preset").get<std::string>();
      if (s.contains("dwell_sec")) step.DwellSec = s.at("dwell_sec").get<int>();
      out.push_back(std::move(step));
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::string encodeSteps(const std::optional<std::vector<TourStep>>& steps) {
  if (!steps) return "null";
  ordered_json j = ordered_json::array();
  for (const TourStep& s : *steps) j.push_back(s);
  return base::json_encode(j);
}

Tour scanTour(const Rows& rows) {
  Tour t;
  std::string steps;
  rows.Scan(t.ID, t.CameraID, t.Name, steps, t.Running);
  t.Steps = decodeSteps(steps);
  return t;
}

Tour scanTourRow(const Row& row) {
  Tour t;
  std::string steps;
  row.Scan(t.ID, t.CameraID, t.Name, steps, t.Running);
  t.Steps = decodeSteps(steps);
  return t;
}

}  // namespace

void to_json(ordered_json& j, const TourStep& s) {
  j = ordered_json::object();
  j["preset"] = s.Preset;
  j["dwell_sec"] = s.DwellSec;
}

void to_json(ordered_json& j, const Tour& t) {
  j = ordered_json::object();
  j["id"] = t.ID;
  j["camera_id"] = t.CameraID;
  j["name"] = t.Name;
  ordered_json steps = ordered_json::array();
  if (t.Steps) {
    for (const TourStep& s : *t.Steps) steps.push_back(s);
  }
  j["steps"] = std::move(steps);
  j["running"] = t.Running;
}

awaitable<std::vector<Tour>> ListTours(base::Context ctx, DBTX& db, std::string cameraID) {
  std::string sql = "SELECT ";
  sql += kTourColumns;
  sql += " FROM ptz_tours WHERE ($1::text = '' OR camera_id = NULLIF($1::text, '')::uuid) "
         "ORDER BY name";
  Rows rows = co_await db.Query(ctx, sql, cameraID);
  std::vector<Tour> out;
  out.reserve(rows.Size());
  while (rows.Next()) out.push_back(scanTour(rows));
  co_return out;
}

awaitable<Tour> SaveTour(base::Context ctx, DBTX& db, Tour t) {
  const Json steps{encodeSteps(t.Steps)};
  std::string sql;
  Row row;
  if (!t.ID.empty()) {
    sql = "UPDATE ptz_tours SET name = $3, steps = $4::jsonb WHERE id = $1::uuid "
          "AND camera_id = $2::uuid RETURNING ";
    sql += kTourColumns;
    row = co_await db.QueryRow(ctx, sql, t.ID, t.CameraID, t.Name, steps);
  } else {
    sql = "INSERT INTO ptz_tours (camera_id, name, steps) VALUES ($1::uuid, $2, $3::jsonb) "
          "RETURNING ";
    sql += kTourColumns;
    row = co_await db.QueryRow(ctx, sql, t.CameraID, t.Name, steps);
  }
  co_return scanTourRow(row);
}

awaitable<std::string> DeleteTour(base::Context ctx, DBTX& db, std::string id,
                                  std::string cameraID) {
  Row row = co_await db.QueryRow(
      ctx, "DELETE FROM ptz_tours WHERE id = $1::uuid AND camera_id = $2::uuid RETURNING name",
      id, cameraID);
  std::string name;
  row.Scan(name);
  co_return name;
}

awaitable<void> SetTourRunning(base::Context ctx, DB& db, std::string id, std::string cameraID,
                               bool running) {
  if (!running) {
    const CommandTag tag = co_await db.Exec(
        ctx, "UPDATE ptz_tours SET running = false WHERE id = $1::uuid AND camera_id = $2::uuid",
        id, cameraID);
    if (tag.RowsAffected() == 0) throw base::Error(ErrNoRows);
    co_return;
  }
  auto body = [&](Tx& tx) -> awaitable<void> {
    // The row lock makes two starts of one tour wait for each other.
    std::string locked;
    (co_await tx.QueryRow(ctx,
                          "SELECT id::text FROM ptz_tours WHERE id = $1::uuid "
                          "AND camera_id = $2::uuid FOR UPDATE",
                          id, cameraID))
        .Scan(locked);
    co_await tx.Exec(ctx,
                     "UPDATE ptz_tours SET running = false WHERE camera_id = $1::uuid AND running",
                     cameraID);
    co_await tx.Exec(ctx, "UPDATE ptz_tours SET running = true WHERE id = $1::uuid", id);
  };
  co_await InTx(ctx, db, body);
}

}  // namespace korvanta::store
