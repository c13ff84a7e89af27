// Archive listing: the segments of a span, the newest recording, and the
// helpers every archive endpoint shares.
#include "api/archive.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "api/archive_media.h"
#include "api/server.h"
#include "api/store_call.h"
#include "auth/permission.h"
#include "base/asio.h"
#include "base/files.h"
#include "base/uuid.h"
#include "store/segments.h"
#include "volume/volume.h"

namespace korvanta::api {

namespace {

constexpr base::Duration kListBudget = std::chrono::seconds(10);
constexpr base::Duration kLatestBudget = std::chrono::seconds(5);
constexpr base::Duration kInitBudget = std::chrono::seconds(10);
constexpr int kListLimit = 500;

bool absolute(std::string_view p, std::string* out) {
  if (p.starts_with('/')) {
    *out = base::CleanPath(p);
    return true;
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return false;
  *out = base::JoinPath(buf, p);
  return true;
}

}  // namespace

std::optional<std::string> cameraKey(std::string_view id) {
  auto u = base::UUID::TryParse(id);
  if (!u) return std::nullopt;
  return u->ToString();
}

TimeRange parseRange(const Request& r) {
  const base::Time now = base::Time::Now();
  TimeRange t{now - std::chrono::hours(1), now, 0, 0};
  auto take = [&](std::string_view name, base::Time* at, int* offset) {
    std::string v = r.Query(name);
    if (v.empty()) return;
    try {
      int off = 0;
      base::Time parsed = base::ParseRFC3339(v, &off);
      *at = parsed;
      *offset = off;
    } catch (const std::exception&) {
      // Unparsable: the default stands.
    }
  };
  take("from", &t.From, &t.FromOffset);
  take("to", &t.To, &t.ToOffset);
  return t;
}

bool within(std::string_view root, std::string_view path) {
  std::string absRoot, absPath;
  if (!absolute(root, &absRoot) || !absolute(path, &absPath)) return false;
  return absPath.starts_with(absRoot + "/");
}

WriteDeadlineRelease archiveWriteDeadline(Response& w, const base::Context& ctx) {
  if (auto dl = ctx.Deadline()) w.SetWriteDeadline(*dl);
  Response* reply = &w;
  return WriteDeadlineRelease(
      ctx.OnDone([reply] { reply->SetWriteDeadline(base::MonoClock::now()); }));
}

awaitable<void> Server::listSegments(Request& r, Response& w) {
  ScopedContext work{timeout(r, kListBudget)};
  const base::Context& ctx = work.ctx;
  WriteDeadlineRelease release = archiveWriteDeadline(w, ctx);
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  const TimeRange span = parseRange(r);
  std::vector<store::SegmentInfo> list;
  // An id that is no UUID names no camera: nothing is recorded for it.
  if (auto key = cameraKey(camera)) {
    auto call = [&]() -> awaitable<void> {
      list = co_await store::ListSegments(ctx, *deps_.pool, *key, span.From, span.To, kListLimit);
    };
    if (!co_await storeCall(w, call, OnStoreFailure::Reply500)) co_return;
  }
  nlohmann::ordered_json j;
  j["camera"] = camera;
  j["from"] = base::FormatRFC3339NanoIn(span.From, span.FromOffset);
  j["to"] = base::FormatRFC3339NanoIn(span.To, span.ToOffset);
  if (list.empty()) {
    j["segments"] = nullptr;
  } else {
    auto& arr = j["segments"] = nlohmann::ordered_json::array();
    for (const auto& s : list) arr.push_back(store::ToJSON(s));
  }
  writeJSON(w, 200, j);
}

awaitable<void> Server::latestArchive(Request& r, Response& w) {
  ScopedContext work{timeout(r, kLatestBudget)};
  const base::Context& ctx = work.ctx;
  WriteDeadlineRelease release = archiveWriteDeadline(w, ctx);
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  nlohmann::ordered_json j;
  std::optional<std::pair<base::Time, base::Time>> newest;
  if (auto key = cameraKey(camera)) {
    std::exception_ptr err;
    try {
      store::Rows rows = co_await deps_.pool->Query(
          ctx,
          "SELECT ts_start, ts_end FROM segments WHERE camera_id = $1::uuid AND role = 'main' "
          "ORDER BY ts_start DESC LIMIT 1",
          *key);
      if (rows.Next()) {
        base::Time from, to;
        rows.Scan(from, to);
        newest.emplace(from, to);
      }
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 500, base::message(err));
      co_return;
    }
  }
  if (!newest) {
    j["available"] = false;
  } else {
    j["available"] = true;
    j["from"] = base::FormatRFC3339Nano(newest->first);
    j["to"] = base::FormatRFC3339Nano(newest->second);
    // Whole seconds toward zero, negative for an end in the future.
    const auto lag = std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now() - newest->second);
    j["lag_sec"] = static_cast<std::int64_t>(lag.count());
  }
  writeJSON(w, 200, j);
}

awaitable<void> Server::serveInit(Request& r, Response& w) {
  ScopedContext work{timeout(r, kInitBudget)};
  const base::Context& ctx = work.ctx;
  WriteDeadlineRelease release = archiveWriteDeadline(w, ctx);
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  std::int64_t segID = 0;
  if (const std::string q = r.Query("segment"); !q.empty()) {
    std::string_view digits = q;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), segID);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || segID < 1) {
      writeErrorMsg(w, 400, "неверный идентификатор сегмента");
      co_return;
    }
  } else {
    std::exception_ptr err;
    bool found = false;
    if (auto key = cameraKey(camera)) {
      try {
        store::Rows rows = co_await deps_.pool->Query(
            ctx,
            "SELECT id FROM segments WHERE camera_id = $1::uuid AND role = 'main' "
            "ORDER BY ts_end DESC LIMIT 1",
            *key);
        if (rows.Next()) {
          rows.Scan(segID);
          found = true;
        }
      } catch (...) {
        err = std::current_exception();
      }
    }
    if (err) {
      writeErrorMsg(w, 500, base::message(err));
      co_return;
    }
    if (!found) {
      writeErrorMsg(w, 404, "записей нет");
      co_return;
    }
  }
  store::SegmentFile seg;
  bool found = true;
  try {
    seg = co_await store::GetSegmentFile(ctx, *deps_.pool, segID);
  } catch (const std::exception&) {
    found = false;
  }
  if (!found || cameraKey(camera).value_or(camera) != seg.CameraID) {
    writeErrorMsg(w, 404, "сегмент не найден");
    co_return;
  }
  base::Root root;
  {
    std::exception_ptr err;
    try {
      auto job = [&] { return volume::Open(seg.PoolPath, seg.VolumeID); };
      root = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 503, base::message(err));
      co_return;
    }
  }
  const std::string legacyInit = seg.CameraID + "/" + seg.Role + "/init.mp4";
  if (!within(seg.PoolPath, base::JoinPath(seg.PoolPath, seg.Path)) ||
      !within(seg.PoolPath, base::JoinPath(seg.PoolPath, legacyInit))) {
    writeErrorMsg(w, 400, "недопустимый путь");
    co_return;
  }
  const bool videoOnly = r.Query("audio") == "0";
  std::string init;
  std::exception_ptr err;
  try {
    auto job = [&] {
      ArchiveMedia media(root);
      std::string bytes = media.InitBytes(media.InitPath(seg.Path, legacyInit));
      return videoOnly ? media.VideoOnly(bytes) : bytes;
    };
    init = co_await base::RunBlocking(job);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 410, base::message(err));
    co_return;
  }
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("Content-Length", std::to_string(init.size()));
  w.WriteHeader(200);
  w.Write(init);
}

}  // namespace korvanta::api
