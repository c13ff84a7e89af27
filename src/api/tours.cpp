// PTZ tours of a camera: the stored tours and the runner's table kept in
// step. Starting, saving the running tour and deleting it change both; the
// tours run under the root context, so they outlive the request.
#include "ptz/tours.h"

#include <nlohmann/json.hpp>

#include "api/archive.h"
#include "api/request_body.h"
#include "api/server.h"
#include "api/store_call.h"
#include "base/error.h"
#include "base/format.h"
#include "base/uuid.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kBudget = 10s;

std::string kindOf(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

std::vector<store::TourStep> stepsFrom(const nlohmann::ordered_json& j) {
  std::vector<store::TourStep> out;
  auto arr = body::Array(j, "steps");
  if (!arr) return out;
  for (const auto& e : *arr) {
    if (!e.is_object()) {
      throw base::errorf("json: cannot unmarshal %s into field steps of type object", kindOf(e));
    }
    store::TourStep s;
    s.Preset = body::Text(e, "preset");
    s.DwellSec = static_cast<int>(body::Int(e, "dwell_sec", INT32_MIN, INT32_MAX, "int"));
    out.push_back(std::move(s));
  }
  return out;
}

// An id of the path in canonical form, as the database and the runner
// spell it; empty when it is no UUID (it then names nothing).
std::string canonical(std::string_view text) {
  auto id = base::UUID::TryParse(text);
  return id ? id->ToString() : "";
}

}  // namespace

void Server::startSavedTour(const std::string& id, const std::string& cameraID,
                            const std::vector<store::TourStep>& steps) {
  if (!deps_.tours) return;
  std::vector<ptz::Step> run;
  run.reserve(steps.size());
  for (const store::TourStep& s : steps) run.push_back({s.Preset, s.DwellSec});
  deps_.tours->Start(deps_.ctx, cameraID, id, std::move(run));
}

awaitable<void> Server::listTours(Request& r, Response& w) {
  const std::string path(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, path)) co_return;
  ScopedContext work{timeout(r, kBudget)};
  const std::string camera = canonical(path);
  std::vector<store::Tour> tours;
  auto call = [&]() -> awaitable<void> {
    tours = co_await store::ListTours(work.ctx, *deps_.pool, camera);
  };
  if (!camera.empty() && !co_await storeCall(w, call, OnStoreFailure::Reply500)) co_return;
  // The list shows what the runner does now, not the stored intent.
  for (store::Tour& t : tours) t.Running = deps_.tours && deps_.tours->ActiveTour(t.CameraID, t.ID);
  nlohmann::ordered_json j;
  j["tours"] = tours;
  writeJSON(w, 200, j);
}

awaitable<void> Server::saveTour(Request& r, Response& w) {
  const std::string path(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, path)) co_return;
  ScopedContext work{timeout(r, kBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  store::Tour t;
  if (!decodeOr400(w, [&] {
        t.Name = body::Text(*in, "name");
        t.Steps = stepsFrom(*in);
      })) {
    co_return;
  }
  if (t.Name.empty() || t.Steps->empty()) {
    writeErrorMsg(w, 400, "нужны имя и хотя бы одно положение");
    co_return;
  }
  t.CameraID = canonical(path);
  const bool update = !r.PathValue("tour").empty();
  if (update) t.ID = canonical(r.PathValue("tour"));
  if (t.CameraID.empty() || (update && t.ID.empty())) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  store::Tour stored;
  auto call = [&]() -> awaitable<void> {
    stored = co_await store::SaveTour(work.ctx, *deps_.pool, t);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  // A change of the running tour takes effect at once, from its first step.
  if (deps_.tours && deps_.tours->ActiveTour(stored.CameraID, stored.ID) && stored.Steps) {
    startSavedTour(stored.ID, stored.CameraID, *stored.Steps);
  }
  store::JSONMap details;
  details["обход"] = stored.Name;
  details["положений"] = static_cast<std::int64_t>(stored.Steps ? stored.Steps->size() : 0);
  co_await audit(r, "ptz.tour.save", "camera", stored.CameraID, std::move(details));
  nlohmann::ordered_json j = stored;
  writeJSON(w, 200, j);
}

awaitable<void> Server::deleteTour(Request& r, Response& w) {
  const std::string path(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, path)) co_return;
  ScopedContext work{timeout(r, kBudget)};
  const std::string camera = canonical(path);
  const std::string id = canonical(r.PathValue("tour"));
  if (camera.empty() || id.empty()) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  std::string name;
  auto call = [&]() -> awaitable<void> {
    name = co_await store::DeleteTour(work.ctx, *deps_.pool, id, camera);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  if (deps_.tours) deps_.tours->StopTour(camera, id);
  store::JSONMap details;
  details["обход"] = name;
  co_await audit(r, "ptz.tour.delete", "camera", camera, std::move(details));
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::runTour(Request& r, Response& w) {
  const std::string path(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraPTZ, path)) co_return;
  ScopedContext work{timeout(r, kBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  bool run = false;
  if (!decodeOr400(w, [&] { run = body::Bool(*in, "run"); })) co_return;
  if (!deps_.tours) {
    writeErrorMsg(w, 503, "обходы недоступны");
    co_return;
  }
  const std::string camera = canonical(path);
  const std::string id = canonical(r.PathValue("tour"));
  if (camera.empty() || id.empty()) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  auto call = [&]() -> awaitable<void> {
    co_await store::SetTourRunning(work.ctx, *deps_.pool, id, camera, run);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  std::vector<store::Tour> tours;
  auto list = [&]() -> awaitable<void> {
    tours = co_await store::ListTours(work.ctx, *deps_.pool, camera);
  };
  if (!co_await storeCall(w, list, OnStoreFailure::Reply500)) co_return;
  const store::Tour* tour = nullptr;
  for (const store::Tour& t : tours) {
    if (t.ID == id) tour = &t;
  }
  if (run) {
    // Deleted between the two statements: there is nothing to start.
    if (tour == nullptr) {
      writeErrorMsg(w, 404, kUnavailable);
      co_return;
    }
    const std::vector<store::TourStep> none;
    startSavedTour(tour->ID, tour->CameraID, tour->Steps ? *tour->Steps : none);
  } else {
    deps_.tours->StopTour(camera, id);
  }
  store::JSONMap details;
  details["идёт"] = run;
  co_await audit(r, "ptz.tour.run", "camera", camera, std::move(details));
  writeJSON(w, 200, okBody());
}

}  // namespace korvanta::api
