#include "store/pools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/uuid.h"
#include "volume/volume.h"

namespace korvanta::store {
namespace {

constexpr std::string_view kProbePrefix = ".korvanta-write-check-";
const char* const kNotFound = "место хранения не найдено";
// A usable pool is any pool that is not disabled.
constexpr std::string_view kPoolColumns = "id::text, name, path, COALESCE(volume_id, '')";

std::string trim(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<Pool> scanPools(Rows& rows) {
  std::vector<Pool> out;
  while (rows.Next()) {
    Pool p;
    rows.Scan(p.ID, p.Name, p.Path, p.VolumeID);
    out.push_back(std::move(p));
  }
  return out;
}

// Writes "ok", flushes it when the write succeeded and closes the file; the
// first failure of the three.
std::exception_ptr writeProbe(base::UniqueFd& fd, const std::string& shown) {
  std::exception_ptr werr, serr, cerr;
  try {
    base::WriteAll(fd.Get(), "ok", shown);
  } catch (...) {
    werr = std::current_exception();
  }
  if (!werr) {
    try {
      base::SyncFd(fd.Get(), shown);
    } catch (...) {
      serr = std::current_exception();
    }
  }
  try {
    fd.Close(shown);
  } catch (...) {
    cerr = std::current_exception();
  }
  return werr ? werr : serr ? serr : cerr;
}

void probePool(const Pool& p) {
  base::Root root = volume::Open(p.Path, p.VolumeID);
  const std::string name = std::string(kProbePrefix) + base::UUID::NewV4().ToString();
  base::UniqueFd fd = root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::exception_ptr err = writeProbe(fd, base::JoinPath(p.Path, name));
  try {
    root.Remove(name);
  } catch (const std::exception&) {
    // A probe that cannot be removed says nothing more about the pool.
  }
  if (err) std::rethrow_exception(err);
}

void probeDirectory(const std::string& path) {
  base::AtomicOptions opts;
  opts.temp_prefix = std::string(kProbePrefix);
  base::TempFile tmp = base::CreateTemp(path, opts);
  std::exception_ptr err = writeProbe(tmp.fd, tmp.name);
  ::unlink(tmp.name.c_str());
  if (err) std::rethrow_exception(err);
}

// The newest catalogued file proves that the directory is the disk the
// catalogue describes; then the volume is bound.
std::string bindByControlFile(const std::string& dir, const std::string& rel, std::int64_t size) {
  base::Root root = base::Root::Open(dir);
  {
    const std::string clean = base::CleanPath(rel);
    base::UniqueFd f = root.OpenFile(clean, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(f.Get(), &st) != 0) throw base::OSError("stat", base::JoinPath(dir, clean), errno);
    if (!S_ISREG(st.st_mode) || size <= 0 || st.st_size < size) {
      throw base::Error("контрольная запись повреждена");
    }
  }
  return volume::BindAt(root);
}

awaitable<void> bindPoolTx(base::Context ctx, DBTX& tx, std::string id) {
  std::string path, vol;
  (co_await tx.QueryRow(ctx,
                        "SELECT path, COALESCE(volume_id, '') FROM storage_pools WHERE id = $1 "
                        "FOR UPDATE",
                        id))
      .Scan(path, vol);
  if (!vol.empty()) {
    // A bound pool is only verified, never rebound to another volume.
    auto job = [p = &path, v = &vol] { volume::Check(*p, *v); };
    co_await base::RunBlocking(job);
    co_return;
  }
  auto job = [p = &path] { return volume::Bind(*p); };
  const std::string got = co_await base::RunBlocking(job);
  co_await tx.Exec(ctx, "UPDATE storage_pools SET volume_id = $1 WHERE id = $2", got, id);
}

}  // namespace

// The blocking jobs below are named locals that point into the coroutine
// frame: g++ 12 destroys a temporary lambda with owning captures twice when
// it is the argument of an awaited coroutine call.

nlohmann::ordered_json ToJSON(const PoolInfo& p) {
  nlohmann::ordered_json j = {
      {"id", p.ID},
      {"name", p.Name},
      {"path", p.Path},
      {"priority", p.Priority},
      {"state", p.State},
      {"cameras", p.Cameras},
      {"segments", p.Segments},
      {"bytes", p.Bytes},
      {"default", p.Default},
  };
  if (!p.VolumeID.empty()) j["volume_id"] = p.VolumeID;
  return j;
}

namespace {

// A disk that stops answering (a suspended device, a dead controller) hangs
// its probe in the kernel for good: each probe runs on a thread of its own
// that the caller may leave behind, and a pool whose probe has not come
// back gets no second one.
constexpr auto kProbeLimit = std::chrono::seconds(5);
std::mutex probesMu;
std::set<std::string> probesOut;

struct Probe {
  base::Signal done;
  std::mutex mu;
  std::exception_ptr err;
};

}  // namespace

awaitable<void> Pool::Writable(base::Context ctx) const {
  ctx.Check();
  {
    std::lock_guard<std::mutex> l(probesMu);
    if (!probesOut.insert(Path).second) {
      throw base::Error("хранилище не ответило на пробную запись");
    }
  }
  auto probe = std::make_shared<Probe>();
  std::thread([pool = *this, probe] {
    std::exception_ptr err;
    try {
      probePool(pool);
    } catch (...) {
      err = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> l(probesMu);
      probesOut.erase(pool.Path);
    }
    {
      std::lock_guard<std::mutex> l(probe->mu);
      probe->err = err;
    }
    probe->done.Notify();
  }).detach();
  const bool answered = co_await probe->done.Wait(ctx, kProbeLimit);
  if (!answered) throw base::Error("хранилище не ответило на пробную запись");
  std::lock_guard<std::mutex> l(probe->mu);
  if (probe->err) std::rethrow_exception(probe->err);
}

awaitable<std::vector<PoolInfo>> ListPoolInfos(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(
      ctx,
      "SELECT p.id::text, p.name, p.path, p.priority, p.state, "
      "(SELECT count(*) FROM cameras c WHERE c.pool_id = p.id)::int, s.n, s.bytes, "
      "p.is_default, COALESCE(p.volume_id, '') "
      "FROM storage_pools p LEFT JOIN LATERAL ("
      "SELECT count(*) AS n, COALESCE(sum(size_bytes), 0)::bigint AS bytes "
      "FROM segments WHERE pool_id = p.id) s ON true "
      "ORDER BY p.priority DESC, p.name");
  std::vector<PoolInfo> out;
  while (rows.Next()) {
    PoolInfo p;
    rows.Scan(p.ID, p.Name, p.Path, p.Priority, p.State, p.Cameras, p.Segments, p.Bytes, p.Default,
              p.VolumeID);
    out.push_back(std::move(p));
  }
  co_return out;
}

awaitable<std::vector<Pool>> ListPools(base::Context ctx, DBTX& db) {
  Rows rows =
      co_await db.Query(ctx, base::sprintf("SELECT %s FROM storage_pools "
                                           "WHERE state <> 'disabled' ORDER BY priority DESC",
                                           kPoolColumns));
  co_return scanPools(rows);
}

awaitable<std::string> PoolIDByPath(base::Context ctx, DBTX& db, std::string path) {
  std::string id;
  (co_await db.QueryRow(ctx, "SELECT id::text FROM storage_pools WHERE path = $1", path)).Scan(id);
  co_return id;
}

awaitable<std::string> PoolVolumeID(base::Context ctx, DBTX& db, std::string path) {
  std::string vol;
  (co_await db.QueryRow(ctx, "SELECT COALESCE(volume_id, '') FROM storage_pools WHERE path = $1",
                        path))
      .Scan(vol);
  co_return vol;
}

bool nested(std::string_view parent, std::string_view child) {
  const std::string p = base::CleanPath(parent), c = base::CleanPath(child);
  if ((p[0] == '/') != (c[0] == '/')) return false;
  if (p == c) return true;
  std::string rest;
  if (p == "/") {
    rest = c.substr(1);
  } else if (p == ".") {
    rest = c;
  } else if (c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/') {
    rest = c.substr(p.size() + 1);
  } else {
    return false;  // the relative path would climb out with ".."
  }
  return rest.rfind("..", 0) != 0;
}

awaitable<std::string> CreatePool(base::Context ctx, DB& db, std::string name, std::string path,
                                  int priority) {
  name = trim(name);
  path = trim(path);
  if (!path.empty()) {
    path = base::CleanPath(path);
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  if (name.empty() || path.empty()) throw base::Error("нужны название и путь");
  if (path.front() != '/') throw base::Error("путь должен быть полным, от корня");

  co_return co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<std::string> {
    const std::vector<Pool> pools = co_await ListPools(ctx, tx);
    for (const Pool& p : pools) {
      if (nested(p.Path, path) || nested(path, p.Path)) {
        throw base::errorf("путь пересекается с местом хранения «%s» (%s)", p.Name, p.Path);
      }
    }
    const bool first = pools.empty();
    // A disabled pool may still hold the default flag; the first usable
    // pool takes it over.
    if (first) {
      co_await tx.Exec(ctx,
                       "UPDATE storage_pools SET is_default = false "
                       "WHERE is_default AND state = 'disabled'");
    }
    std::string id;
    std::exception_ptr err;
    try {
      (co_await tx.QueryRow(ctx,
                            "INSERT INTO storage_pools (name, path, priority, is_default) "
                            "VALUES ($1, $2, $3, $4) RETURNING id::text",
                            name, path, priority, first))
          .Scan(id);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("место хранения не создано: %w", err);
    // Binding in the same transaction: a pool that cannot be bound leaves
    // no row and no lost default flag.
    co_await bindPoolTx(ctx, tx, id);
    co_return id;
  });
}

awaitable<void> UpdatePool(base::Context ctx, DBTX& db, std::string id,
                           std::optional<std::string> name, std::optional<int> priority,
                           std::optional<std::string> state) {
  CommandTag tag = co_await db.Exec(ctx,
                                    "UPDATE storage_pools SET name = COALESCE($2, name), "
                                    "priority = COALESCE($3, priority), "
                                    "state = COALESCE($4, state) WHERE id = $1",
                                    id, name, priority, state);
  if (tag.RowsAffected() == 0) throw base::Error(kNotFound);
}

awaitable<void> DeletePool(base::Context ctx, DBTX& db, std::string id) {
  std::int64_t segments = 0, cameras = 0, pools = 0;
  (co_await db.QueryRow(ctx,
                        "SELECT (SELECT count(*) FROM segments WHERE pool_id = $1), "
                        "(SELECT count(*) FROM cameras WHERE pool_id = $1), "
                        "(SELECT count(*) FROM storage_pools)",
                        id))
      .Scan(segments, cameras, pools);
  if (segments > 0) throw base::errorf("здесь лежат записи (%d)", segments);
  if (cameras > 0) throw base::errorf("сюда пишут камеры (%d)", cameras);
  if (pools <= 1) throw base::Error("это единственное место хранения");
  co_await db.Exec(ctx, "DELETE FROM storage_pools WHERE id = $1", id);
}

awaitable<void> SetDefaultPool(base::Context ctx, DB& db, std::string id) {
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    // Compared as text, so an id that is no UUID is simply not found.
    Rows rows = co_await tx.Query(
        ctx, "SELECT state FROM storage_pools WHERE id::text = $1 FOR UPDATE", id);
    std::string state;
    if (!rows.Next()) throw base::Error(kNotFound);
    rows.Scan(state);
    if (state == "disabled") throw base::Error("отключённое место не может быть основным");
    co_await tx.Exec(ctx, "UPDATE storage_pools SET is_default = false WHERE is_default");
    co_await tx.Exec(ctx, "UPDATE storage_pools SET is_default = true WHERE id = $1", id);
  });
}

awaitable<std::string> EnsureDefaultPool(base::Context ctx, DB& db, std::string root) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT id::text FROM storage_pools "
                                "ORDER BY is_default DESC, priority DESC LIMIT 1");
  std::string id;
  if (rows.Next()) {
    rows.Scan(id);
    co_return id;
  }
  (co_await db.QueryRow(ctx,
                        "INSERT INTO storage_pools (name, path, is_default) "
                        "VALUES ('pool-1', $1, true) RETURNING id::text",
                        root))
      .Scan(id);
  co_await BindPool(ctx, db, id);
  co_return id;
}

awaitable<void> SetCameraPool(base::Context ctx, DBTX& db, std::string cameraID,
                              std::string poolID) {
  std::optional<std::string> pool;
  if (!poolID.empty()) pool = poolID;
  CommandTag tag = co_await db.Exec(
      ctx, "UPDATE cameras SET pool_id = $2, updated_at = now() WHERE id = $1", cameraID, pool);
  if (tag.RowsAffected() == 0) throw base::Error("камера не найдена");
}

awaitable<Pool> PoolForCamera(base::Context ctx, DBTX& db, std::string cameraID) {
  Rows own = co_await db.Query(ctx,
                               "SELECT p.id::text, p.name, p.path, COALESCE(p.volume_id, '') "
                               "FROM cameras c JOIN storage_pools p ON p.id = c.pool_id "
                               "WHERE c.id = $1 AND p.state <> 'disabled'",
                               cameraID);
  auto pools = scanPools(own);
  if (!pools.empty()) co_return pools.front();
  Rows any = co_await db.Query(ctx, base::sprintf("SELECT %s FROM storage_pools "
                                                  "WHERE state <> 'disabled' "
                                                  "ORDER BY is_default DESC, priority DESC, name "
                                                  "LIMIT 1",
                                                  kPoolColumns));
  pools = scanPools(any);
  if (pools.empty()) throw base::Error("нет ни одного места хранения");
  co_return pools.front();
}

awaitable<WritablePool> WritablePoolForCamera(base::Context ctx, DB& db, std::string cameraID) {
  WritablePool out;
  try {
    out.pool = co_await PoolForCamera(ctx, db, cameraID);
  } catch (...) {
    out.err = std::current_exception();
  }
  if (out.err) co_return out;

  std::exception_ptr probeErr;
  try {
    co_await out.pool.Writable(ctx);
    co_return out;
  } catch (...) {
    probeErr = std::current_exception();
  }

  std::vector<Pool> others;
  try {
    Rows rows = co_await db.Query(ctx,
                                  base::sprintf("SELECT %s FROM storage_pools "
                                                "WHERE state <> 'disabled' AND id <> $1 "
                                                "ORDER BY is_default DESC, priority DESC, name",
                                                kPoolColumns),
                                  out.pool.ID);
    others = scanPools(rows);
  } catch (...) {
    out.err = std::current_exception();
  }
  if (out.err) co_return out;

  for (const Pool& p : others) {
    bool ok = true;
    try {
      co_await p.Writable(ctx);
    } catch (...) {
      ok = false;
    }
    if (ok) {
      out.pool = p;
      out.fallback = true;
      co_return out;
    }
  }
  // Probes that failed because the caller gave up say nothing about the pools.
  out.err = ctx.Done()
                ? ctx.Err()
                : std::make_exception_ptr(base::Error("нет доступного проверенного хранилища"));
  co_return out;
}

awaitable<void> PoolWritable(base::Context ctx, std::string path) {
  if (path.empty()) throw base::Error("путь не задан");
  ctx.Check();
  auto job = [p = &path] { probeDirectory(*p); };
  co_await base::RunBlocking(job);
}

awaitable<void> BindPool(base::Context ctx, DB& db, std::string id) {
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> { co_await bindPoolTx(ctx, tx, id); });
}

awaitable<std::map<std::string, std::exception_ptr>> BindLegacyPools(base::Context ctx, DB& db) {
  std::map<std::string, std::exception_ptr> out;
  std::vector<Pool> pools;
  try {
    pools = co_await ListPools(ctx, db);
  } catch (...) {
    out["catalog"] = std::current_exception();
  }
  for (const Pool& p : pools) {
    if (!p.VolumeID.empty()) continue;
    std::string rel;
    std::int64_t size = 0;
    bool control = false;
    try {
      (co_await db.QueryRow(ctx,
                            "SELECT path, size_bytes FROM segments WHERE pool_id = $1 "
                            "ORDER BY ts_start DESC LIMIT 1",
                            p.ID))
          .Scan(rel, size);
      control = true;
    } catch (...) {
    }
    if (!control) {
      out[p.ID] = std::make_exception_ptr(
          base::Error("нужно подтвердить каталог хранилища: нет доступной контрольной записи"));
      continue;
    }
    try {
      auto job = [d = &p.Path, r = &rel, size] { return bindByControlFile(*d, *r, size); };
      const std::string id = co_await base::RunBlocking(job);
      // A pool bound meanwhile keeps its identity.
      co_await db.Exec(
          ctx, "UPDATE storage_pools SET volume_id = $1 WHERE id = $2 AND volume_id IS NULL", id,
          p.ID);
    } catch (...) {
      out[p.ID] = std::current_exception();
    }
  }
  co_return out;
}

}  // namespace korvanta::store
