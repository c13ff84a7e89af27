// Storage pools: the list with disk usage, creation after path checks with
// a background import, change, delete, bind, a camera's pool, the forecast.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "api/disks.h"
#include "api/body.h"
#include "api/figures.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "config/chain.h"
#include "reconcile/reconcile.h"
#include "retention/manager.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/segments.h"
#include "store/settings.h"

namespace korvanta::api {

namespace {

namespace log = base::log;

// Field readers of a request object: absent or null leaves out unset; a
// value of another type answers 400.
bool field(const nlohmann::ordered_json& j, const char* name, std::optional<std::string>* out,
           Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type string",
                                        it->type_name(), name));
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool field(const nlohmann::ordered_json& j, const char* name, std::optional<int>* out,
           Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer() || it->get<std::int64_t>() < INT32_MIN ||
      it->get<std::int64_t>() > INT32_MAX) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type int",
                                        it->type_name(), name));
    return false;
  }
  *out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

bool field(const nlohmann::ordered_json& j, const char* name, std::optional<bool>* out,
           Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type bool",
                                        it->type_name(), name));
    return false;
  }
  *out = it->get<bool>();
  return true;
}

struct PoolRequest {
  std::optional<std::string> name, path, state;
  std::optional<int> priority;
  std::optional<bool> isDefault;
};

awaitable<std::optional<PoolRequest>> poolRequest(Request& r, Response& w) {
  auto j = co_await readObject(r, w);
  if (!j) co_return std::nullopt;
  PoolRequest p;
  if (!field(*j, "name", &p.name, w) || !field(*j, "path", &p.path, w) ||
      !field(*j, "priority", &p.priority, w) || !field(*j, "state", &p.state, w) ||
      !field(*j, "default", &p.isDefault, w)) {
    co_return std::nullopt;
  }
  co_return p;
}

double gb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// The checks of a candidate pool directory, on the path as it will be
// stored.
awaitable<void> checkPath(base::Context ctx, const std::string& path) {
  if (path.empty()) throw base::Error("не указан путь");
  if (path.front() != '/') throw base::Error("путь должен быть полным, от корня");
  auto makeDir = [p = &path] {
    std::error_code ec;
    std::filesystem::create_directories(*p, ec);
    if (!ec) {
      std::filesystem::permissions(*p, std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace, ec);
      ec.clear();
    }
    if (ec || !std::filesystem::is_directory(*p)) {
      const std::string cause = ec ? ec.message() : "не каталог";
      throw base::Error("каталог недоступен: " + cause);
    }
  };
  co_await base::RunBlocking(makeDir);
  co_await store::PoolWritable(ctx, path);
  retention::DiskSpace d;
  try {
    d = co_await diskFreeOf(path);
  } catch (...) {
    base::rethrow_wrapped("не удалось узнать свободное место");
  }
  if (d.Total == 0) throw base::Error("раздел не смонтирован");
  if (d.Free < (std::uint64_t{1} << 30)) throw base::Error("свободно меньше гигабайта");
}

// Takes an archive already lying in a new pool into the catalogue; the
// outcome is only logged (AdoptPool writes both lines).
awaitable<void> importPool(base::Context root, std::shared_ptr<store::DB> db, std::string path) {
  try {
    co_await reconcile::AdoptPool(root, std::move(db), std::move(path));
  } catch (const std::exception&) {
    // Logged already; the pool stays created.
  }
}

}  // namespace

awaitable<void> Server::listStoragePools(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(10));
  std::vector<store::PoolInfo> pools;
  try {
    pools = co_await store::ListPoolInfos(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  std::vector<PoolDir> dirs;
  for (const store::PoolInfo& p : pools) dirs.push_back({p.Path, p.VolumeID});
  const std::vector<PoolDisk> disks = co_await measurePools(std::move(dirs), true);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < pools.size(); ++i) {
    nlohmann::ordered_json v = store::ToJSON(pools[i]);
    double free = 0, total = 0, used = 0;
    std::string problem;
    if (const auto& d = disks[i].space) {
      if (d->Total != 0) {
        free = gb(d->Free);
        total = gb(d->Total);
        used = static_cast<double>(d->Total - d->Free) * 100 / static_cast<double>(d->Total);
      }
    } else {
      problem = "каталог недоступен: " + disks[i].spaceError;
    }
    if (!disks[i].problem.empty()) problem = disks[i].problem;
    v["free_gb"] = free;
    v["total_gb"] = total;
    v["used_pct"] = used;
    if (!problem.empty()) v["problem"] = problem;
    list.push_back(std::move(v));
  }
  writeJSON(w, 200, {{"pools", std::move(list)}});
}

awaitable<void> Server::createStoragePool(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  auto req = co_await poolRequest(r, w);
  if (!req) co_return;
  const std::string sentPath = req->path.value_or("");
  const std::string sentName = req->name.value_or("");
  // Checked in the form the row stores, so the checks see the directory
  // that will be bound.
  const std::string path = poolPath(sentPath);
  std::string id;
  try {
    co_await checkPath(ctx, path);
    id = co_await store::CreatePool(ctx, *deps_.pool, sentName, path, req->priority.value_or(50));
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  store::JSONMap details;
  details["path"] = sentPath;
  co_await audit(r, "storage.pool.create", "pool", sentName, std::move(details));
  base::Spawn(co_await boost::asio::this_coro::executor, importPool(deps_.ctx, deps_.pool, path),
              "pool-import");
  writeJSON(w, 201, {{"id", id}, {"import", "started"}});
}

namespace {

constexpr std::string_view kNoPool = "место хранения не найдено";

// Only a pool's id names a pool; any other text never reaches the database.
bool poolKey(std::string_view id) { return base::UUID::TryParse(id).has_value(); }

}  // namespace

awaitable<void> Server::updateStoragePool(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(10));
  const std::string id(r.PathValue("id"));
  auto req = co_await poolRequest(r, w);
  if (!req) co_return;
  if (!poolKey(id)) {
    writeErrorMsg(w, 400, kNoPool);
    co_return;
  }
  if (req->isDefault.value_or(false)) {
    try {
      co_await store::SetDefaultPool(ctx, *deps_.pool, id);
    } catch (const std::exception& e) {
      writeError(w, 400, e);
      co_return;
    }
    co_await audit(r, "storage.pool.default", "pool", id);
  }
  std::optional<std::string> name;
  if (req->name && !req->name->empty()) name = req->name;
  try {
    co_await store::UpdatePool(ctx, *deps_.pool, id, name, req->priority, req->state);
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  co_await audit(r, "storage.pool.update", "pool", id);
  writeJSON(w, 200, {{"ok", true}});
}

awaitable<void> Server::deleteStoragePool(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(10));
  const std::string id(r.PathValue("id"));
  if (!poolKey(id)) {
    // Names no pool: nothing to delete.
    writeJSON(w, 200, {{"ok", true}});
    co_return;
  }
  try {
    co_await store::DeletePool(ctx, *deps_.pool, id);
  } catch (const std::exception& e) {
    writeError(w, 409, e);
    co_return;
  }
  co_await audit(r, "storage.pool.delete", "pool", id);
  writeJSON(w, 200, {{"ok", true}});
}

awaitable<void> Server::bindStoragePool(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  const std::string id(r.PathValue("id"));
  if (!poolKey(id)) {
    writeErrorMsg(w, 409, kNoPool);
    co_return;
  }
  try {
    co_await store::BindPool(ctx, *deps_.pool, id);
  } catch (const std::exception& e) {
    writeError(w, 409, e);
    co_return;
  }
  co_await audit(r, "storage.pool.bind", "pool", id);
  writeJSON(w, 200, {{"ok", true}});
}

awaitable<void> Server::setCameraPool(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  const std::string id(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kCameraManage, id)) co_return;
  auto j = co_await readObject(r, w);
  if (!j) co_return;
  std::optional<std::string> poolID;
  if (!field(*j, "pool_id", &poolID, w)) co_return;
  const std::string pool = poolID.value_or("");
  if (!base::UUID::TryParse(id)) {
    writeErrorMsg(w, 400, "камера не найдена");
    co_return;
  }
  if (!pool.empty() && !poolKey(pool)) {
    writeErrorMsg(w, 400, kNoPool);
    co_return;
  }
  try {
    co_await store::SetCameraPool(ctx, *deps_.pool, id, pool);
  } catch (const std::exception& e) {
    // A pool id the database does not know: its refusal in our words.
    if (store::HasSQLState(e, "23503")) {
      writeErrorMsg(w, 400, kNoPool);
    } else {
      writeError(w, 400, e);
    }
    co_return;
  }
  store::JSONMap details;
  details["pool"] = pool;
  co_await audit(r, "camera.pool", "camera", id, std::move(details));

  bool restarted = false;
  if (deps_.startCamera) {
    std::optional<store::CameraDetail> cam;
    try {
      cam = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
    } catch (const std::exception&) {
      cam.reset();
    }
    std::string uri;
    if (cam && cam->Enabled) {
      for (const store::Stream& s : cam->Streams) {
        if (s.Role == "main") uri = s.URI;
      }
    }
    if (!uri.empty()) {
      if (deps_.cams && deps_.cams->Get(id)) {
        std::string failure;
        try {
          co_await stopCamera(id);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) {
          writeErrorMsg(w, 500, "Не удалось остановить работающий канал: " + failure);
          co_return;
        }
      }
      // The channel lives on after the request: it runs under the root.
      std::string failure;
      try {
        co_await deps_.startCamera(deps_.ctx, id, cam->Name, uri);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        writeJSON(w, 200, {{"ok", true}, {"restarted", false}, {"error", failure}});
        co_return;
      }
      restarted = true;
    }
  }
  writeJSON(w, 200, {{"ok", true}, {"restarted", restarted}});
}

awaitable<void> Server::storageForecast(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  std::vector<store::Camera> cams;
  try {
    cams = co_await store::ListCameras(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  nlohmann::ordered_json camList;  // null when there is none
  double needTotal = 0, perDayTotal = 0;
  for (const store::Camera& c : cams) {
    std::optional<config::Chain> chain;
    try {
      chain = co_await store::CameraChain(ctx, *deps_.pool, c.ID);
    } catch (const std::exception&) {
      continue;
    }
    const std::int64_t days = chain->Int("recording.retention_days");
    const std::string m = chain->String("recording.mode");
    std::uint64_t bytes = 0;
    double span = 0;
    std::string mode;
    bool recording = false;
    if (deps_.cams) {
      if (auto ch = deps_.cams->Get(c.ID)) {
        const ingest::Stats st = ch->Stats();
        if (!st.FirstFrameAt.IsZero() && !st.LastFrameAt.IsZero()) {
          span = std::chrono::duration<double>(st.LastFrameAt - st.FirstFrameAt).count();
        }
        bytes = st.Bytes;
        const auto rs = ch->RecordState();
        mode = std::string(rs.first);
        recording = rs.second;
      }
    }
    const Growth g = growthOf(bytes, span, m, days);
    nlohmann::ordered_json v;
    v["id"] = c.ID;
    v["name"] = c.Name;
    v["kbps"] = g.kbps;
    v["mode"] = mode;
    v["days"] = days;
    v["gb_per_day"] = g.gbPerDay;
    v["need_gb"] = g.needGB;
    v["recording"] = recording;
    camList.push_back(std::move(v));
    perDayTotal += g.gbPerDay;
    needTotal += g.needGB;
  }
  std::vector<store::Pool> pools;
  try {
    pools = co_await store::ListPools(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  std::vector<PoolDir> dirs;
  for (const store::Pool& p : pools) dirs.push_back({p.Path, p.VolumeID});
  const std::vector<PoolDisk> disks = co_await measurePools(std::move(dirs), false);
  nlohmann::ordered_json poolList;
  double freeTotal = 0;
  for (std::size_t i = 0; i < pools.size(); ++i) {
    const store::Pool& p = pools[i];
    if (!disks[i].space) continue;
    const retention::DiskSpace d = *disks[i].space;
    std::int64_t used = 0;
    try {
      used = co_await store::PoolUsage(ctx, *deps_.pool, p.ID);
    } catch (const std::exception&) {
      used = 0;
    }
    poolList.push_back({{"name", p.Name},
                        {"path", p.Path},
                        {"free_gb", gb(d.Free)},
                        {"total_gb", gb(d.Total)},
                        {"used_gb", static_cast<double>(used) / 1e9}});
    freeTotal += gb(d.Free);
  }
  nlohmann::ordered_json j;
  j["cameras"] = std::move(camList);
  j["pools"] = std::move(poolList);
  j["need_gb"] = needTotal;
  j["gb_per_day"] = perDayTotal;
  j["free_gb"] = freeTotal;
  j["days_possible"] = perDayTotal > 0 ? freeTotal / perDayTotal : 0.0;
  j["enough"] = needTotal <= freeTotal;
  writeJSON(w, 200, j);
}

}  // namespace korvanta::api
