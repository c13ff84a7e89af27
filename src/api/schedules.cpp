// Weekly recording schedules and detector zone masks over HTTP; running
// channels follow a change at once through the application's hooks.
#include "api/archive.h"
#include "api/body.h"
#include "api/request_body.h"
#include "api/server.h"
#include "api/settings.h"
#include "auth/permission.h"
#include "base/crypto.h"
#include "base/error.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "store/cameras.h"
#include "store/pool.h"
#include "store/schedules.h"

namespace korvanta::api {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoSchedule = "расписание не найдено";

// The database refused the schedule id: no such row, or no id at all.
bool noSuchSchedule(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return store::HasSQLState(e, "23503") || store::HasSQLState(e, "22P02");
  } catch (...) {
  }
  return false;
}

nlohmann::ordered_json scheduleTables() {
  nlohmann::ordered_json modes = nlohmann::ordered_json::array();
  const std::pair<const char*, const char*> table[] = {
      {"-", "не писать"}, {"c", "непрерывно"}, {"m", "по детекции"}, {"e", "по событию"}};
  for (const auto& [code, title] : table) {
    nlohmann::ordered_json m;
    m["code"] = code;
    m["title"] = title;
    modes.push_back(std::move(m));
  }
  return modes;
}

}  // namespace

awaitable<void> Server::listSchedules(Request& r, Response& w) {
  base::Context ctx = timeout(r, 5s);
  std::vector<store::Schedule> list;
  try {
    list = co_await store::ListSchedules(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  nlohmann::ordered_json out;
  out["schedules"] = nullptr;
  for (const store::Schedule& s : list) out["schedules"].push_back(store::ToJSON(s));
  out["modes"] = scheduleTables();
  out["days"] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};
  out["slots_a_day"] = 96;
  writeJSON(w, 200, out);
}

awaitable<void> Server::saveSchedule(Request& r, Response& w) {
  base::Context ctx = timeout(r, 10s);
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string id, name, grid;
  if (!stringMember(*body, "id", &id, w) || !stringMember(*body, "name", &name, w) ||
      !stringMember(*body, "grid", &grid, w)) {
    co_return;
  }
  if (name.empty()) {
    writeErrorMsg(w, 400, "не задано название расписания");
    co_return;
  }
  std::string saved;
  try {
    saved = co_await store::SaveSchedule(ctx, *deps_.pool, id, name, grid);
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  // Stored: audited whether or not the running channels take it.
  co_await audit(r, "schedule.save", "schedule", name);
  try {
    co_await reloadSchedule(ctx, saved);
  } catch (const std::exception&) {
    writeErrorMsg(w, 500, "Расписание сохранено, но запись не смогла применить его");
    co_return;
  }
  nlohmann::ordered_json out;
  out["id"] = saved;
  writeJSON(w, 200, out);
}

awaitable<void> Server::reloadSchedule(base::Context ctx, std::string scheduleID) {
  if (!deps_.cams || deps_.cams->All().empty()) co_return;
  std::vector<std::string> ids;
  store::Rows rows = co_await deps_.pool->Query(
      ctx, "SELECT id::text FROM cameras WHERE schedule_id = $1::uuid ORDER BY id", scheduleID);
  while (rows.Next()) {
    std::string id;
    rows.Scan(id);
    ids.push_back(std::move(id));
  }
  std::string failed;
  for (const std::string& id : ids) {
    std::shared_ptr<camera::Channel> ch = deps_.cams->Get(id);
    if (!ch) continue;
    if (!deps_.reloadRecording) throw base::Error("применение записи недоступно");
    try {
      co_await deps_.reloadRecording(ctx, id, ch);
    } catch (const std::exception& e) {
      if (!failed.empty()) failed += "; ";
      failed += id + ": " + e.what();
    }
  }
  if (!failed.empty()) throw base::Error(failed);
}

awaitable<void> Server::assignSchedule(Request& r, Response& w) {
  base::Context ctx = timeout(r, 10s);
  const std::string camera(r.PathValue("id"));
  const std::string cam = canonicalID(camera);
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string scheduleID;
  if (!stringMember(*body, "schedule_id", &scheduleID, w)) co_return;
  if (!co_await allowCamera(w, r, auth::kConfigEdit, cam)) co_return;
  // Only ids reach the database; a text that is none names nothing.
  if (!scheduleID.empty() && !cameraKey(scheduleID)) {
    writeErrorMsg(w, 400, kNoSchedule);
    co_return;
  }
  const std::optional<std::string> key = cameraKey(camera);
  if (!key) {
    // Names no camera: nothing changes, nothing is reported.
    writeJSON(w, 200, okBody());
    co_return;
  }
  std::exception_ptr err;
  try {
    co_await store::AssignSchedule(ctx, *deps_.pool, *key, scheduleID);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 400, noSuchSchedule(err) ? std::string(kNoSchedule) : base::message(err));
    co_return;
  }
  store::JSONMap details;
  details["schedule_id"] = scheduleID;
  co_await audit(r, "schedule.assign", "camera", *key, std::move(details));
  std::shared_ptr<camera::Channel> ch = deps_.cams ? deps_.cams->Get(cam) : nullptr;
  if (ch) {
    if (!deps_.reloadRecording) {
      writeErrorMsg(w, 503, "Расписание сохранено, но применение записи недоступно");
      co_return;
    }
    try {
      co_await deps_.reloadRecording(ctx, cam, ch);
    } catch (const std::exception&) {
      writeErrorMsg(w, 500, "Расписание сохранено, но запись не смогла применить его");
      co_return;
    }
  }
  nlohmann::ordered_json out;
  out["ok"] = true;
  writeJSON(w, 200, out);
}

awaitable<void> Server::getMotionMask(Request& r, Response& w) {
  const std::string camera(r.PathValue("id"));
  const std::string cam = canonicalID(camera);
  if (!auth::VisibleCamera(userFrom(r), cam)) {
    if (!co_await allowCamera(w, r, auth::kLiveView, cam)) co_return;
  }
  base::Context ctx = timeout(r, 5s);
  store::Bytes mask;
  try {
    if (!cameraKey(camera)) throw base::Error(store::ErrNoRows);
    mask = co_await store::GetDetectMask(ctx, *deps_.pool, cam);
  } catch (const std::exception&) {
    writeErrorMsg(w, 404, "камера не найдена");
    co_return;
  }
  nlohmann::ordered_json out;
  out["mask"] = base::Base64Encode(std::span<const std::uint8_t>(mask));
  out["cols"] = store::kDetectMaskColumns;
  out["rows"] = store::kDetectMaskRows;
  writeJSON(w, 200, out);
}

awaitable<void> Server::setMotionMask(Request& r, Response& w) {
  const std::string camera(r.PathValue("id"));
  const std::string cam = canonicalID(camera);
  if (!co_await allowCamera(w, r, auth::kConfigEdit, cam)) co_return;
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string text;
  if (!stringMember(*body, "mask", &text, w)) co_return;
  std::string raw;
  try {
    raw = base::Base64Decode(text);
  } catch (const std::exception&) {
    writeErrorMsg(w, 400, "маска зон испорчена");
    co_return;
  }
  if (raw.size() > store::kDetectMaskBytes) {
    writeErrorMsg(w, 400, "маска зон длиннее сетки детектора");
    co_return;
  }
  store::Bytes mask(raw.begin(), raw.end());
  if (!cameraKey(camera)) {
    // Names no camera: nothing changes, nothing is reported.
    writeJSON(w, 200, okBody());
    co_return;
  }
  base::Context ctx = timeout(r, 10s);
  try {
    co_await store::SetDetectMask(ctx, *deps_.pool, cam, mask);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  if (deps_.setMask) deps_.setMask(cam, mask);
  co_await audit(r, "camera.zones", "camera", cam);
  nlohmann::ordered_json out;
  out["ok"] = true;
  writeJSON(w, 200, out);
}

}  // namespace korvanta::api
