// Named weekly schedules and their assignment to cameras.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "schedule/schedule.h"
#include "store/pool.h"

namespace korvanta::store {

// One row of schedules.
struct Schedule {
  std::string ID;
  std::string Name;
  std::string Grid;  // the 672 mode characters

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// {"id":…,"name":…,"grid":…}
nlohmann::ordered_json ToJSON(const Schedule& s);

// Every schedule by name.
awaitable<std::vector<Schedule>> ListSchedules(base::Context ctx, DBTX& db);

// The grid of the schedule assigned to the camera; nullopt when the camera
// has none or does not exist.
awaitable<std::optional<schedule::Grid>> GetCameraSchedule(base::Context ctx, DBTX& db,
                                                           std::string camera_id);

// Sets name and grid of the row with that id (no such row: nothing changes,
// no error) or, with an empty id, inserts a new row; answers the id. A grid
// that does not parse fails with "расписание отвергнуто: %w"; a taken name
// fails on the unique constraint.
awaitable<std::string> SaveSchedule(base::Context ctx, DBTX& db, std::string id,
                                    std::string name, std::string grid);

// Assigns the schedule to the camera; an empty schedule id takes the
// assignment away. An unknown camera changes nothing; an unknown schedule
// fails on the foreign key.
awaitable<void> AssignSchedule(base::Context ctx, DBTX& db, std::string camera_id,
                               std::string schedule_id);

}  // namespace korvanta::store
