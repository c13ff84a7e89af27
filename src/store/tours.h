// PTZ tours: named routes of a camera through its stored presets. Whether a
// tour runs is stored, so the tour runner resumes it after a restart; a
// camera has at most one tour marked running.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "store/pool.h"

namespace korvanta::store {

// JSON {"preset", "dwell_sec"}.
struct TourStep {
  std::string Preset;  // token of the camera's stored preset
  int DwellSec = 0;    // seconds to stay there
  friend bool operator==(const TourStep&, const TourStep&) = default;
};

// One ptz_tours row. JSON {"id", "camera_id", "name", "steps", "running"};
// "steps" is always a list.
struct Tour {
  std::string ID;
  std::string CameraID;
  std::string Name;
  // Absent: saved without a list (stored as JSON null). Read back always a
  // list, empty when there are none.
  std::optional<std::vector<TourStep>> Steps;
  bool Running = false;
};

void to_json(nlohmann::ordered_json& j, const TourStep& s);
void to_json(nlohmann::ordered_json& j, const Tour& t);

// The tours of the camera (empty id: of every camera), by name.
awaitable<std::vector<Tour>> ListTours(base::Context ctx, DBTX& db, std::string cameraID);

// Inserts a tour (empty ID, not running) or sets name and steps of the
// camera's tour with that ID (ErrNoRows when the camera has none); Running
// is never written. Answers the row as stored.
awaitable<Tour> SaveTour(base::Context ctx, DBTX& db, Tour t);

// Answers the deleted tour's name; ErrNoRows when the camera has no tour
// with that id.
awaitable<std::string> DeleteTour(base::Context ctx, DBTX& db, std::string id, std::string cameraID);

// Start: in one transaction, marks every other tour of the camera not
// running and this one running. Stop: marks it not running. ErrNoRows when
// the camera has no tour with that id.
awaitable<void> SetTourRunning(base::Context ctx, DB& db, std::string id, std::string cameraID,
                               bool running);

}  // namespace korvanta::store
