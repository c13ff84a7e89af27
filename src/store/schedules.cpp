#include "store/schedules.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"

namespace korvanta::store {

nlohmann::ordered_json ToJSON(const Schedule& s) {
  return nlohmann::ordered_json{{"id", s.ID}, {"name", s.Name}, {"grid", s.Grid}};
}

awaitable<std::vector<Schedule>> ListSchedules(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(ctx, "SELECT id::text, name, grid FROM schedules ORDER BY name");
  std::vector<Schedule> out;
  while (rows.Next()) {
    Schedule s;
    rows.Scan(s.ID, s.Name, s.Grid);
    out.push_back(std::move(s));
  }
  co_return out;
}

awaitable<std::optional<schedule::Grid>> GetCameraSchedule(base::Context ctx, DBTX& db,
                                                           std::string camera_id) {
  Row row = co_await db.QueryRow(ctx,
                                 "SELECT s.grid FROM cameras c JOIN schedules s ON s.id = "
                                 "c.schedule_id WHERE c.id = $1::uuid",
                                 camera_id);
  if (!row.Found()) co_return std::nullopt;
  std::string grid;
  row.Scan(grid);
  co_return schedule::Parse(grid);
}

awaitable<std::string> SaveSchedule(base::Context ctx, DBTX& db, std::string id, std::string name,
                                    std::string grid) {
  try {
    schedule::Parse(grid);
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    throw base::errorf("расписание отвергнуто: %w", cause);
  }
  if (!id.empty()) {
    co_await db.Exec(ctx, "UPDATE schedules SET name = $2, grid = $3 WHERE id = $1::uuid", id, name,
                     grid);
    co_return id;
  }
  std::string created;
  (co_await db.QueryRow(
       ctx, "INSERT INTO schedules (name, grid) VALUES ($1, $2) RETURNING id::text", name, grid))
      .Scan(created);
  co_return created;
}

awaitable<void> AssignSchedule(base::Context ctx, DBTX& db, std::string camera_id,
                               std::string schedule_id) {
  std::optional<std::string> target;
  if (!schedule_id.empty()) target = schedule_id;
  co_await db.Exec(ctx, "UPDATE cameras SET schedule_id = $2::uuid WHERE id = $1::uuid", camera_id,
                   target);
}

}  // namespace korvanta::store
