#include "exports/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"

namespace korvanta::exports {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = 1LL << 30;
constexpr std::size_t kMaxJobs = 128;
constexpr std::size_t kMaxSegments = 2000;
constexpr std::size_t kMaxJobFile = 4 << 20;
constexpr base::Duration kJobDeadline = 40min;
constexpr base::Duration kLeaseGrace = 5min;
const char* const kJobFile = "job.json";

bool isUUID(std::string_view s) {
  auto u = base::UUID::TryParse(s);
  return u && u->ToString() == s;
}

bool active(const std::string& state) {
  return state == "queued" || state == "running" || state == "cancelling";
}

base::Error fsError(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return base::OSError(op, p.string(), ec.value());
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) throw fsError("remove", p, ec);
}

base::Time modTime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw base::OSError("stat", p.string(), errno);
  return base::Time::FromUnixNano(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                  st.st_mtim.tv_nsec);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The member of an object named name in any letter case; null when absent.
const ordered_json& member(const ordered_json& obj, std::string_view name) {
  static const ordered_json none;
  if (!obj.is_object()) return none;
  std::string want = lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == want) return it.value();
  return none;
}

std::string text(const ordered_json& o, std::string_view k) {
  const auto& v = member(o, k);
  if (v.is_null()) return {};
  if (!v.is_string()) throw base::Error("json: " + std::string(k));
  return v.get<std::string>();
}
std::int64_t integer(const ordered_json& o, std::string_view k) {
  const auto& v = member(o, k);
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) throw base::Error("json: " + std::string(k));
  return v.get<std::int64_t>();
}
Stamp stamp(const ordered_json& o, std::string_view k) {
  const auto& v = member(o, k);
  if (v.is_null()) return Stamp{};
  return ParseStamp(text(o, k));
}

ordered_json jobObject(const Job& j) {
  ordered_json o = ordered_json::object();
  o["id"] = j.ID;
  o["state"] = j.State;
  if (!j.Error.empty()) o["error"] = j.Error;
  o["camera"] = j.Camera;
  o["camera_name"] = j.Name;
  o["from"] = FormatStamp(j.From);
  o["to"] = FormatStamp(j.To);
  o["started"] = FormatStamp(j.Started);
  o["finished"] = FormatStamp(j.Finished);
  o["expires"] = FormatStamp(j.Expires);
  if (!j.FileName.empty()) o["file_name"] = j.FileName;
  if (j.Size != 0) o["size"] = j.Size;
  if (!j.SHA256.empty()) o["sha256"] = j.SHA256;
  return o;
}

Stamp now() { return Stamp::Local(base::Time::Now()); }

}  // namespace

Limits DefaultLimits() { return Limits{2, 2 * kGiB, 16, 8 * kGiB, 24h}; }

Limits normalized(Limits l) {
  if (l.QuotaBytes == 0) l.QuotaBytes = 8 * kGiB;
  if (l.TTL.count() == 0) l.TTL = 24h;
  bool ok = l.Concurrent >= 1 && l.Concurrent <= 16 && l.MaxBytes >= 1 && l.MaxBytes <= 64 * kGiB &&
            l.Queued >= 0 && l.Queued <= 128 && l.QuotaBytes >= l.MaxBytes && l.TTL >= 1min &&
            l.TTL <= std::chrono::hours(24 * 30);
  if (!ok) throw base::Error("неверные ограничения выгрузки");
  return l;
}

std::string jobJSON(const Job& j) { return base::json_encode(jobObject(j)); }

std::string recordJSON(const Manager::record& r) {
  ordered_json req = ordered_json::object();
  req["OwnerID"] = r.request.OwnerID;
  req["CameraID"] = r.request.CameraID;
  req["CameraName"] = r.request.CameraName;
  req["From"] = FormatStamp(r.request.From);
  req["To"] = FormatStamp(r.request.To);
  req["ExportedBy"] = r.request.ExportedBy;
  req["InitPath"] = r.request.InitPath;
  ordered_json segs = ordered_json::array();
  for (const auto& s : r.request.Segments) {
    ordered_json o = ordered_json::object();
    o["Root"] = s.Root;
    o["VolumeID"] = s.VolumeID;
    o["Bytes"] = s.Bytes;
    o["LegacyInitPath"] = s.LegacyInitPath;
    o["InitPath"] = s.InitPath;
    o["Path"] = s.Path;
    o["Start"] = FormatStamp(Stamp::Of(s.Start, s.StartOffset));
    o["End"] = FormatStamp(Stamp::Of(s.End, s.EndOffset));
    segs.push_back(std::move(o));
  }
  req["Segments"] = std::move(segs);
  ordered_json o = ordered_json::object();
  o["Version"] = r.Version;
  o["Job"] = jobObject(r.job);
  o["Request"] = std::move(req);
  o["MaxBytes"] = r.MaxBytes;
  o["Deadline"] = FormatStamp(r.Deadline);
  return base::json_encode(o);
}

Manager::record parseRecord(std::string_view textIn) {
  ordered_json o = base::json_decode(textIn);
  if (!o.is_object()) throw base::Error("json: not an object");
  Manager::record r;
  r.Version = static_cast<int>(integer(o, "Version"));
  const auto& j = member(o, "Job");
  r.job.ID = text(j, "id");
  r.job.State = text(j, "state");
  r.job.Error = text(j, "error");
  r.job.Camera = text(j, "camera");
  r.job.Name = text(j, "camera_name");
  r.job.From = stamp(j, "from");
  r.job.To = stamp(j, "to");
  r.job.Started = stamp(j, "started");
  r.job.Finished = stamp(j, "finished");
  r.job.Expires = stamp(j, "expires");
  r.job.FileName = text(j, "file_name");
  r.job.Size = integer(j, "size");
  r.job.SHA256 = text(j, "sha256");
  const auto& q = member(o, "Request");
  r.request.OwnerID = text(q, "OwnerID");
  r.request.CameraID = text(q, "CameraID");
  r.request.CameraName = text(q, "CameraName");
  r.request.From = stamp(q, "From");
  r.request.To = stamp(q, "To");
  r.request.ExportedBy = text(q, "ExportedBy");
  r.request.InitPath = text(q, "InitPath");
  const auto& segs = member(q, "Segments");
  if (!segs.is_null() && !segs.is_array()) throw base::Error("json: Segments");
  if (segs.is_array()) {
    if (segs.size() > kMaxSegments) throw base::Error("json: too many segments");
    for (const auto& so : segs) {
      Segment s;
      s.Root = text(so, "Root");
      s.VolumeID = text(so, "VolumeID");
      s.Bytes = integer(so, "Bytes");
      s.LegacyInitPath = text(so, "LegacyInitPath");
      s.InitPath = text(so, "InitPath");
      s.Path = text(so, "Path");
      Stamp st = stamp(so, "Start"), en = stamp(so, "End");
      s.Start = st.At;
      s.StartOffset = st.Offset;
      s.End = en.At;
      s.EndOffset = en.Offset;
      r.request.Segments.push_back(std::move(s));
    }
  }
  r.MaxBytes = integer(o, "MaxBytes");
  r.Deadline = stamp(o, "Deadline");
  return r;
}

std::int64_t directoryBytes(const std::string& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) throw fsError("open", dir, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw fsError("read", dir, ec);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw base::OSError("stat", it->path().string(), errno);
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  if (ec) throw fsError("read", dir, ec);
  return total;
}

// --- manager ---

Manager::Manager(std::string dir, const base::Ed25519PrivateKey& key, Options o)
    : dir_(std::move(dir)), key_(key), limits_(o.limits), hooks_(std::move(o)) {
  ctx_ = base::Context::Background().WithCancel();
}

std::unique_ptr<Manager> Manager::NewManager(const std::string& dir,
                                             const base::Ed25519PrivateKey& key,
                                             std::optional<Options> options) {
  Options o = options ? std::move(*options) : Options{};
  if (o.limits.Concurrent == 0) o.limits = DefaultLimits();
  o.limits = normalized(o.limits);
  std::unique_ptr<Manager> m(new Manager(dir, key, std::move(o)));
  base::MkdirAll(dir, 0700);
  const std::string lockPath = base::JoinPath(dir, ".manager.lock");
  std::optional<base::FileLock> lock;
  try {
    lock = base::FileLock::TryLockPath(lockPath, O_RDWR | O_CREAT, 0600);
  } catch (const std::exception& e) {
    throw base::Error(std::string("каталог выгрузок уже используется: ") + e.what(),
                      std::current_exception());
  }
  if (!lock) {
    throw base::Error("каталог выгрузок уже используется: " +
                      base::OSError("flock", lockPath, EWOULDBLOCK).message());
  }
  m->lock_ = std::move(lock);
  try {
    m->recover();
  } catch (...) {
    m->ctx_.Cancel();
    m->lock_.reset();
    throw;
  }
  m->onDone_.emplace(m->ctx_.OnDone([raw = m.get()] { raw->signal(); }));
  m->scheduler_ = std::thread([raw = m.get()] { raw->loop(); });
  m->signal();
  return m;
}

Manager::~Manager() { Close(); }

void Manager::signal() {
  {
    std::lock_guard lk(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

void Manager::SetLimits(Limits l) {
  l = normalized(l);
  {
    std::unique_lock lk(mu_);
    limits_ = l;
  }
  signal();
}

Job Manager::Start(const std::string& id, Limits l, Request r) {
  l = normalized(l);
  if (!isUUID(id)) throw base::Error("недопустимый идентификатор");
  if (r.Segments.empty() || r.Segments.size() > kMaxSegments)
    throw base::Error("неверный состав выгрузки");
  std::unique_lock lk(mu_);
  if (closed_) throw base::Error(base::ErrCanceled);
  limits_ = l;
  if (jobs_.count(id)) throw base::Error("задание уже существует");
  std::size_t activeJobs = 0;
  for (const auto& [_, rec] : jobs_)
    if (active(rec.job.State)) ++activeJobs;
  if (activeJobs >= static_cast<std::size_t>(l.Concurrent + l.Queued)) throw base::Error(ErrExportBusy);
  pruneLocked(base::Time::Now());
  if (jobs_.size() >= kMaxJobs) throw base::Error(ErrExportBusy);
  record rec;
  Stamp t = now();
  rec.job.ID = id;
  rec.job.State = "queued";
  rec.job.Camera = r.CameraID;
  rec.job.Name = r.CameraName;
  rec.job.From = r.From;
  rec.job.To = r.To;
  rec.job.Started = t;
  rec.job.Expires = Stamp::Of(t.At + l.TTL, t.Offset);
  rec.MaxBytes = l.MaxBytes;
  rec.Deadline = Stamp::Of(t.At + kJobDeadline, t.Offset);
  rec.request = std::move(r);
  acquire(ctx_, rec);
  try {
    save(rec);
  } catch (...) {
    release(id);
    throw;
  }
  Job copy = rec.job;
  jobs_.emplace(id, std::move(rec));
  lk.unlock();
  signal();
  return copy;
}

void Manager::acquire(const base::Context& ctx, const record& r) {
  if (!hooks_.Acquire) return;
  hooks_.Acquire(ctx.WithTimeout(10s), r.job.ID, r.request, r.Deadline.At + kLeaseGrace);
}

void Manager::release(const std::string& id) {
  if (!hooks_.Release) return;
  try {
    hooks_.Release(base::Context::Background().WithTimeout(3s), id);
  } catch (const std::exception& e) {
    base::log::Warn("временная защита выгрузки истечёт по сроку", {{"id", id}, {"err", e.what()}});
  }
}

void Manager::Cancel(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw base::OSError("cancel", id, ENOENT);
  record& r = it->second;
  if (auto a = active_.find(id); a != active_.end()) {
    r.job.State = "cancelling";
    save(r);
    a->second.Cancel();
    return;
  }
  if (r.job.State == "queued") {
    r.job.State = "cancelled";
    r.job.Finished = now();
    save(r);
    release(id);
  }
}

void Manager::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw base::OSError("delete", id, ENOENT);
  if (active_.count(id) || it->second.job.State == "queued") throw base::Error(ErrExportBusy);
  removeAll(fs::path(dir_) / id);
  jobs_.erase(it);
  release(id);
  lk.unlock();
  signal();
}

void Manager::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_ && !scheduler_.joinable() && !lock_) return;
    closed_ = true;
    ctx_.Cancel();
  }
  signal();
  if (scheduler_.joinable()) scheduler_.join();
  {
    std::unique_lock lk(tasksMu_);
    tasksCv_.wait(lk, [&] { return tasks_ == 0; });
  }
  onDone_.reset();
  lock_.reset();
}

std::optional<Job> Manager::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

std::vector<Job> Manager::List() const {
  std::vector<Job> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [_, r] : jobs_) out.push_back(r.job);
  }
  std::sort(out.begin(), out.end(),
            [](const Job& a, const Job& b) { return a.Started.At > b.Started.At; });
  return out;
}

std::string Manager::FilePath(const std::string& id, const std::string& name) const {
  if (!isUUID(id) || name.empty() || name == "." || name == ".." || base::PathBase(name) != name ||
      name.find('/') != std::string::npos)
    throw base::Error("недопустимый путь");
  return base::JoinPath(base::JoinPath(dir_, id), name);
}

std::string Manager::PublicKey() const {
  return base::HexEncode(std::span<const std::uint8_t>(key_.data() + 32, 32));
}

void Manager::loop() {
  for (;;) {
    {
      std::unique_lock lk(wakeMu_);
      wakeCv_.wait_for(lk, 60s, [&] { return wake_ || ctx_.Done(); });
      wake_ = false;
    }
    std::unique_lock lk(mu_);
    if (closed_ || ctx_.Done()) return;
    roundLocked();
  }
}

void Manager::roundLocked() {
  try {
    pruneLocked(base::Time::Now());
  } catch (const std::exception& e) {
    base::log::Error("очистка выгрузок", {{"err", e.what()}});
  }
  std::vector<record*> queued;
  for (auto& [_, r] : jobs_)
    if (r.job.State == "queued" && !active_.count(r.job.ID)) queued.push_back(&r);
  std::sort(queued.begin(), queued.end(),
            [](const record* a, const record* b) { return a->job.Started.At < b->job.Started.At; });
  for (record* r : queued) {
    if (active_.size() >= static_cast<std::size_t>(limits_.Concurrent)) return;
    base::Time t = base::Time::Now();
    if (t > r->Deadline.At) {
      failLocked(*r, "истёк срок ожидания выгрузки");
      continue;
    }
    std::int64_t size = 0;
    try {
      size = directoryBytes(dir_);
    } catch (const std::exception&) {
      failLocked(*r, "не удалось проверить место выгрузок");
      continue;
    }
    std::int64_t reserved = 0;
    for (const auto& [aid, _] : active_) reserved += jobs_[aid].MaxBytes + kMiB;
    if (limits_.QuotaBytes < size + reserved + r->MaxBytes + kMiB) {
      if (!active_.empty()) return;
      failLocked(*r, "исчерпана квота выгрузок; дождитесь очистки или удалите готовые задания");
      continue;
    }
    base::Context jobCtx = ctx_.WithTimeout(r->Deadline.At - t);
    active_.emplace(r->job.ID, jobCtx);
    r->job.State = "running";
    try {
      save(*r);
    } catch (const std::exception&) {
      active_.erase(r->job.ID);
      jobCtx.Cancel();
      failLocked(*r, "не удалось сохранить состояние задания");
      continue;
    }
    {
      std::lock_guard tl(tasksMu_);
      ++tasks_;
    }
    std::thread([this, id = r->job.ID, jobCtx] { worker(id, jobCtx); }).detach();
  }
}

void Manager::failLocked(record& r, const std::string& msg) {
  r.job.State = "failed";
  r.job.Error = msg;
  r.job.Finished = now();
  try {
    save(r);
  } catch (const std::exception& e) {
    base::log::Error("состояние выгрузки не сохранено", {{"id", r.job.ID}, {"err", e.what()}});
  }
  release(r.job.ID);
}

void Manager::worker(std::string id, base::Context ctx) {
  Request req;
  std::int64_t maxBytes = 0;
  {
    std::shared_lock lk(mu_);
    const record& r = jobs_.at(id);
    req = r.request;
    maxBytes = r.MaxBytes;
  }
  std::string err;
  try {
    record shadow;
    shadow.job.ID = id;
    shadow.request = req;
    {
      std::shared_lock lk(mu_);
      shadow.Deadline = jobs_.at(id).Deadline;
    }
    acquire(ctx, shadow);
    run(ctx, id, maxBytes, req);
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "unknown error";
  }
  {
    std::unique_lock lk(mu_);
    ctx.Cancel();
    active_.erase(id);
    record& r = jobs_.at(id);
    // A finished body is kept even while closing: requeueing it would
    // throw away a complete export.
    if (err.empty() && r.job.State == "running") {
      r.job.State = "done";
    } else if (closed_ && r.job.State != "cancelling") {
      r.job.State = "queued";
      r.job.Error.clear();
    } else if (r.job.State == "cancelling") {
      r.job.State = "cancelled";
      r.job.Error.clear();
    } else if (!err.empty()) {
      r.job.State = "failed";
      r.job.Error = "Не удалось собрать выгрузку: " + err;
    } else {
      r.job.State = "done";
    }
    if (r.job.State != "done") {
      try {
        cleanOutput(r);
      } catch (const std::exception& e) {
        base::log::Error("неполная выгрузка не удалена", {{"id", id}, {"err", e.what()}});
      }
    }
    if (r.job.State != "queued") {
      r.job.Finished = now();
      release(id);
    }
    try {
      save(r);
    } catch (const std::exception& e) {
      r.job.State = "failed";
      r.job.Error = "результат не зафиксирован на диске";
      base::log::Error("состояние выгрузки не сохранено", {{"id", id}, {"err", e.what()}});
    }
  }
  signal();
  std::lock_guard tl(tasksMu_);
  --tasks_;
  tasksCv_.notify_all();
}

// --- job directory ---

void Manager::save(const record& r) {
  const std::string jobDir = base::JoinPath(dir_, r.job.ID);
  base::MkdirAll(jobDir, 0700);
  std::string data = recordJSON(r);
  if (data.size() > kMaxJobFile) throw base::Error("слишком большое задание");
  writeDurable(base::JoinPath(jobDir, kJobFile), data);
  base::SyncDir(dir_);
}

void Manager::cleanOutput(record& r) {
  const fs::path jobDir = fs::path(dir_) / r.job.ID;
  std::error_code ec;
  fs::directory_iterator it(jobDir, ec), end;
  if (ec && ec != std::errc::no_such_file_or_directory) throw fsError("open", jobDir, ec);
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) throw fsError("read", jobDir, ec);
      if (it->path().filename() == kJobFile) continue;
      removeAll(it->path());
    }
    if (ec) throw fsError("read", jobDir, ec);
  }
  r.job.FileName.clear();
  r.job.Size = 0;
  r.job.SHA256.clear();
}

void Manager::pruneLocked(base::Time t) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const record& r = it->second;
    if (active_.count(it->first) || r.job.State == "queued" || r.job.State == "running" ||
        r.job.State == "cancelling" || r.job.Expires.At > t) {
      ++it;
      continue;
    }
    removeAll(fs::path(dir_) / it->first);
    it = jobs_.erase(it);
  }
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) throw fsError("open", dir_, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw fsError("read", dir_, ec);
    const std::string name = it->path().filename().string();
    if (!isUUID(name) || jobs_.count(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw base::OSError("stat", it->path().string(), errno);
    if (!S_ISDIR(st.st_mode)) continue;
    if (modTime(it->path()) + limits_.TTL < t) removeAll(it->path());
  }
  if (ec) throw fsError("read", dir_, ec);
}

void Manager::recover() {
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    if (ec) throw fsError("open", dir_, ec);
    for (; it != end; it.increment(ec)) {
      if (ec) throw fsError("read", dir_, ec);
      std::error_code sec;
      if (isUUID(it->path().filename().string()) && it->is_directory(sec) && !it->is_symlink(sec))
        names.push_back(it->path().filename().string());
    }
    if (ec) throw fsError("read", dir_, ec);
  }
  std::sort(names.begin(), names.end());
  const base::Time t = base::Time::Now();
  for (const std::string& name : names) {
    const fs::path jobDir = fs::path(dir_) / name;
    base::UniqueFd fd(::open((jobDir / kJobFile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (modTime(jobDir) + limits_.TTL < t) removeAll(jobDir);
      continue;
    }
    record r;
    try {
      std::string data = base::ReadUpTo(fd.Get(), kMaxJobFile + 1, (jobDir / kJobFile).string());
      fd.Reset();
      if (data.size() > kMaxJobFile) throw base::Error("too large");
      r = parseRecord(data);
      if (r.Version != 1 || r.job.ID != name) throw base::Error("mismatch");
    } catch (const std::exception&) {
      throw base::Error("повреждён журнал выгрузки " + name);
    }
    if (jobs_.size() >= kMaxJobs) throw base::Error("превышен предел истории выгрузок");
    const std::string& st = r.job.State;
    if (st == "done") {
      if (r.job.FileName.empty() || base::PathBase(r.job.FileName) != r.job.FileName ||
          r.job.FileName == "." || r.job.FileName == "..")
        throw base::Error("повреждено имя выгрузки");
      struct stat fst {};
      if (::stat((jobDir / r.job.FileName).c_str(), &fst) != 0 || fst.st_size != r.job.Size) {
        r.job.State = "failed";
        r.job.Error = "файл выгрузки отсутствует или изменён";
      }
    } else if (st == "failed" || st == "cancelled") {
    } else if (st == "queued") {
      cleanOutput(r);
    } else if (st == "running") {
      r.job.State = "queued";
      cleanOutput(r);
    } else if (st == "cancelling") {
      r.job.State = "cancelled";
      cleanOutput(r);
    } else {
      throw base::Error("неизвестное состояние выгрузки");
    }
    save(r);
    jobs_.emplace(name, std::move(r));
  }
  pruneLocked(base::Time::Now());
}

void Manager::run(const base::Context& ctx, const std::string& id, std::int64_t maxBytes,
                  const Request& req) {
  if (req.Segments.empty()) throw base::Error("за указанный интервал записей нет");
  const std::string jobDir = base::JoinPath(dir_, id);
  base::MkdirAll(jobDir, 0700);
  const std::string name = exportFileName(req.CameraName, req.From.At);
  const std::string file = base::JoinPath(jobDir, name);
  BuildResult b = buildLimited(ctx, req.InitPath, req.Segments, file, req.From.At, req.To.At, maxBytes);
  base::log::Info("выгрузка собрана", {{"камера", req.CameraName},
                                       {"кадров", b.Frames},
                                       {"с", base::FormatRFC3339(b.CoversFrom)},
                                       {"по", base::FormatRFC3339(b.CoversTo)}});
  FileDigest d = hashFileContext(ctx, file);
  const int zone = req.Segments.front().StartOffset;
  Manifest m;
  m.Product = std::string(kProduct);
  m.Camera = req.CameraID;
  m.CameraName = req.CameraName;
  m.From = req.From;
  m.To = req.To;
  m.CoversFrom = Stamp::Of(b.CoversFrom, zone);
  m.CoversTo = Stamp::Of(b.CoversTo, zone);
  m.Frames = b.Frames;
  m.ExportedAt = Stamp::Of(base::Time::Now(), 0);
  m.ExportedBy = req.ExportedBy;
  m.FileName = name;
  m.FileSize = d.Size;
  m.SHA256 = d.Hex;
  m.PublicKey = PublicKey();
  m.Sign(key_);
  writeDurable(file + ".json", m.FileText());
  std::unique_lock lk(mu_);
  record& r = jobs_.at(id);
  r.job.FileName = name;
  r.job.Size = d.Size;
  r.job.SHA256 = d.Hex;
}

}  // namespace korvanta::exports
