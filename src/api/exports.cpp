// Export jobs over the API: start, list, download, cancel and delete, each
// bound to the caller's archive.export right on the job's camera.
#include "api/exports.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "api/archive.h"
#include "api/request_body.h"
#include "api/server.h"
#include "auth/permission.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "store/segments.h"
#include "store/settings.h"

namespace korvanta::api {

namespace {

constexpr base::Duration kStartBudget = std::chrono::seconds(20);
constexpr base::Duration kMaxSpan = std::chrono::hours(4);
constexpr int kMaxSegments = 2000;
constexpr std::int64_t kMiB = 1 << 20;

// The job as its JSON object (the manager's own writer, member order kept).
nlohmann::ordered_json jobObject(const exports::Job& j) {
  return base::json_decode(exports::jobJSON(j));
}

// "from" or "to" of the body: absent or null reads "", another type is the
// decoder's refusal.
bool textMember(const nlohmann::ordered_json& body, const char* name, std::string* out,
                Response& w) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type string",
                                        it->type_name(), name));
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool parseTime(const std::string& text, base::Time* at, int* offset) {
  try {
    *at = base::ParseRFC3339(text, offset);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Servers built without the manager (tests of other areas) answer 503.
bool ready(const std::shared_ptr<exports::Manager>& m, Response& w) {
  if (m) return true;
  writeErrorMsg(w, 503, "выгрузки недоступны");
  return false;
}

// The job of the path, read off the event loop (the manager's lock may be
// held across a lease call).
awaitable<std::optional<exports::Job>> jobOf(std::shared_ptr<exports::Manager> m, std::string id) {
  auto get = [m, id] { return m->Get(id); };
  co_return co_await base::RunBlocking(get);
}

bool attrChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

exports::Limits exportLimits(const config::Chain& c) {
  exports::Limits l;
  l.Concurrent = static_cast<int>(c.Int("export.max_concurrent"));
  l.MaxBytes = c.Int("export.max_file_mb") * kMiB;
  l.Queued = static_cast<int>(c.Int("export.max_queued"));
  l.QuotaBytes = c.Int("export.quota_mb") * kMiB;
  l.TTL = std::chrono::hours(c.Int("export.retention_hours"));
  return l;
}

std::string contentDisposition(std::string_view name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    ascii.push_back(c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
    if (attrChar(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += base::sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

awaitable<void> Server::startExport(Request& r, Response& w) {
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveExport, camera)) co_return;
  if (!ready(deps_.exports, w)) co_return;
  std::string body;
  try {
    body = co_await r.Body();
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    writeErrorMsg(w, 400, "EOF");
    co_return;
  }
  nlohmann::ordered_json req;
  try {
    req = base::json_decode(body);
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  if (!storableJSON(req)) {
    writeErrorMsg(w, 400, kUnstorableText);
    co_return;
  }
  if (!req.is_object() && !req.is_null()) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into an object", req.type_name()));
    co_return;
  }
  if (req.is_null()) req = nlohmann::ordered_json::object();
  std::string fromText, toText;
  if (!textMember(req, "from", &fromText, w) || !textMember(req, "to", &toText, w)) co_return;
  base::Time from, to;
  int fromOffset = 0, toOffset = 0;
  if (!parseTime(fromText, &from, &fromOffset)) {
    writeErrorMsg(w, 400, "неверное начало интервала");
    co_return;
  }
  if (!parseTime(toText, &to, &toOffset)) {
    writeErrorMsg(w, 400, "неверный конец интервала");
    co_return;
  }
  if (!(from < to)) {
    writeErrorMsg(w, 400, "конец интервала не позже начала");
    co_return;
  }
  if (to - from > kMaxSpan) {
    writeErrorMsg(w, 400, "интервал выгрузки не может превышать четыре часа");
    co_return;
  }

  ScopedContext work{timeout(r, kStartBudget)};
  const base::Context& ctx = work.ctx;
  std::string name;
  {
    bool found = cameraKey(camera).has_value();
    if (found) {
      try {
        (co_await deps_.pool->QueryRow(ctx, "SELECT name FROM cameras WHERE id = $1", camera))
            .Scan(name);
      } catch (const std::exception&) {
        found = false;
      }
    }
    if (!found) {
      writeErrorMsg(w, 404, "камера недоступна");
      co_return;
    }
  }
  std::vector<store::SegmentFile> rows;
  try {
    rows = co_await store::PlaybackSegments(ctx, *deps_.pool, camera, from, to, kMaxSegments);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  if (rows.empty()) {
    writeErrorMsg(w, 404, "за указанный интервал записей нет");
    co_return;
  }
  if (rows.size() >= static_cast<std::size_t>(kMaxSegments)) {
    writeErrorMsg(w, 400, "в интервале слишком много фрагментов; выберите меньший интервал");
    co_return;
  }
  std::vector<exports::Segment> segs;
  segs.reserve(rows.size());
  bool anyPool = false;
  for (const store::SegmentFile& s : rows) {
    exports::Segment seg;
    seg.Root = s.PoolPath;
    seg.VolumeID = s.VolumeID;
    seg.Bytes = s.Bytes;
    seg.Path = base::JoinPath(s.PoolPath, s.Path);
    seg.InitPath = seg.Path;
    seg.LegacyInitPath =
        base::JoinPath(base::JoinPath(base::JoinPath(s.PoolPath, s.CameraID), s.Role), "init.mp4");
    seg.Start = s.Start;
    seg.End = s.End;
    anyPool = anyPool || !s.PoolPath.empty();
    segs.push_back(std::move(seg));
  }
  if (!anyPool) {
    writeErrorMsg(w, 404, "файлы записей недоступны");
    co_return;
  }
  config::Chain chain;
  try {
    chain = co_await store::SettingsChain(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  const exports::Limits limits = exportLimits(chain);
  const auth::User* u = userFrom(r);
  exports::Request job;
  job.OwnerID = u != nullptr ? u->ID : "";
  job.CameraID = camera;
  job.CameraName = name;
  job.From = exports::Stamp::Of(from, fromOffset);
  job.To = exports::Stamp::Of(to, toOffset);
  job.ExportedBy = u != nullptr ? u->Username : "аноним";
  job.InitPath = segs.front().InitPath;
  job.Segments = std::move(segs);
  const std::size_t count = job.Segments.size();
  const std::string id = base::UUID::NewV4().ToString();

  // The lease hook waits on the database: off the event loop.
  std::shared_ptr<exports::Manager> m = deps_.exports;
  exports::Job queued;
  std::exception_ptr refused;
  {
    auto start = [m, id, limits, &job, &queued, &refused] {
      try {
        queued = m->Start(id, limits, std::move(job));
      } catch (...) {
        refused = std::current_exception();
      }
    };
    co_await base::RunBlocking(start);
  }
  if (refused) {
    if (base::is(refused, exports::ErrExportBusy)) {
      w.Header().Set("Retry-After", "5");
      writeErrorMsg(w, 429, base::message(refused));
    } else {
      writeErrorMsg(w, 500, base::message(refused));
    }
    co_return;
  }
  store::JSONMap details;
  details["from"] = exports::FormatStamp(exports::Stamp::Of(from, fromOffset));
  details["to"] = exports::FormatStamp(exports::Stamp::Of(to, toOffset));
  details["segments"] = static_cast<std::int64_t>(count);
  co_await audit(r, "archive.export", "camera", camera, std::move(details));
  writeJSON(w, 202, jobObject(queued));
}

awaitable<void> Server::listExports(Request& r, Response& w) {
  std::shared_ptr<exports::Manager> m = deps_.exports;
  if (!ready(m, w)) co_return;
  std::vector<exports::Job> jobs;
  std::string key;
  {
    auto read = [m, &jobs, &key] {
      jobs = m->List();
      key = m->PublicKey();
    };
    co_await base::RunBlocking(read);
  }
  const auth::User* u = userFrom(r);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const exports::Job& j : jobs) {
    if (auth::CanCamera(u, auth::kArchiveExport, j.Camera)) list.push_back(jobObject(j));
  }
  nlohmann::ordered_json reply;
  reply["exports"] = std::move(list);
  reply["public_key"] = key;
  writeJSON(w, 200, reply);
}

awaitable<void> Server::downloadExport(Request& r, Response& w) {
  std::shared_ptr<exports::Manager> m = deps_.exports;
  if (!ready(m, w)) co_return;
  std::optional<exports::Job> job = co_await jobOf(m, std::string(r.PathValue("id")));
  if (!job || job->State != "done") {
    writeErrorMsg(w, 404, "выгрузка не готова");
    co_return;
  }
  if (!co_await allowCamera(w, r, auth::kArchiveExport, job->Camera)) co_return;
  w.Header().Set("Cache-Control", "private, no-store");
  const bool manifest = r.Query("manifest") == "1";
  const std::string name = manifest ? job->FileName + ".json" : job->FileName;
  std::string path;
  try {
    path = m->FilePath(job->ID, name);
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  base::UniqueFd fd;
  struct stat st {};
  int openErr = 0;
  {
    auto open = [&] {
      int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (f < 0) {
        openErr = errno;
        return;
      }
      fd = base::UniqueFd(f);
      if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) openErr = EISDIR;
    };
    co_await base::RunBlocking(open);
  }
  if (openErr != 0) {
    const bool gone = openErr == ENOENT || openErr == ENOTDIR;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(gone ? 404 : 500);
    w.Write(gone ? "404 page not found\n" : "500 Internal Server Error\n");
    co_return;
  }
  w.Header().Set("Content-Disposition", contentDisposition(name));
  w.Header().Set("Content-Type", manifest ? "application/json" : "video/mp4");
  const base::Time modtime = base::Time::FromUnixNano(
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  try {
    co_await serveFileRanges(r, w, fd.Get(), static_cast<std::int64_t>(st.st_size), modtime);
  } catch (const std::exception&) {
    // The client went away: nothing more to say.
  }
}

awaitable<void> Server::cancelExport(Request& r, Response& w) {
  co_await endExport(r, w, false);
}

awaitable<void> Server::deleteExport(Request& r, Response& w) {
  co_await endExport(r, w, true);
}

awaitable<void> Server::endExport(Request& r, Response& w, bool remove) {
  std::shared_ptr<exports::Manager> m = deps_.exports;
  if (!ready(m, w)) co_return;
  std::optional<exports::Job> job = co_await jobOf(m, std::string(r.PathValue("id")));
  if (!job) {
    writeErrorMsg(w, 404, "выгрузка не найдена");
    co_return;
  }
  if (!co_await allowCamera(w, r, auth::kArchiveExport, job->Camera)) co_return;
  std::exception_ptr refused;
  {
    auto act = [m, remove, jid = job->ID, &refused] {
      try {
        if (remove) {
          m->Delete(jid);
        } else {
          m->Cancel(jid);
        }
      } catch (...) {
        refused = std::current_exception();
      }
    };
    co_await base::RunBlocking(act);
  }
  if (refused) {
    writeErrorMsg(w, 409, base::message(refused));
    co_return;
  }
  store::JSONMap details;
  details["job"] = job->ID;
  std::string action = remove ? "archive.export.delete" : "archive.export.cancel";
  co_await audit(r, std::move(action), "camera", job->Camera, std::move(details));
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  writeJSON(w, 200, ok);
}

awaitable<void> Server::reloadExportLimits(base::Context ctx) {
  std::shared_ptr<exports::Manager> m = deps_.exports;
  if (!m) co_return;
  config::Chain chain = co_await store::SettingsChain(ctx, *deps_.pool);
  const exports::Limits limits = exportLimits(chain);
  auto set = [m, limits] { m->SetLimits(limits); };
  co_await base::RunBlocking(set);
}

}  // namespace korvanta::api
