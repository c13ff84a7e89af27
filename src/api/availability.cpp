// Archive availability, protection of a span and the motion search.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "api/archive.h"
#include "base/asio.h"
#include "api/request_body.h"
#include "api/server.h"
#include "api/store_call.h"
#include "auth/permission.h"
#include "detect/detector.h"
#include "detect/index.h"
#include "store/protection.h"
#include "store/segments.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kAvailabilityBudget = 10s;
constexpr base::Duration kProtectBudget = 15s;
constexpr base::Duration kSearchBudget = 20s;

nlohmann::ordered_json spansJSON(const std::vector<store::Availability>& spans) {
  if (spans.empty()) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : spans) arr.push_back(store::ToJSON(a));
  return arr;
}

// A time sent in a body, with its offset; nullopt when it does not parse.
std::optional<std::pair<base::Time, int>> bodyTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    int off = 0;
    base::Time t = base::ParseRFC3339(text, &off);
    return std::make_pair(t, off);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The rectangle's cells by their centres; a rectangle too small to hold a
// centre stands for the cell under its own centre, not the whole picture.
detect::CellMask searchMask(double x0, double y0, double x1, double y1) {
  detect::CellMask m{};
  if (!(x1 > x0 && y1 > y0)) return m;
  m = detect::RectMask(x0, y0, x1, y1);
  if (!detect::MaskEmpty(m)) return m;
  const double cx = std::clamp((x0 + x1) / 2, 0.0, 1.0);
  const double cy = std::clamp((y0 + y1) / 2, 0.0, 1.0);
  const int col = std::min(detect::kGridCols - 1, static_cast<int>(cx * detect::kGridCols));
  const int row = std::min(detect::kGridRows - 1, static_cast<int>(cy * detect::kGridRows));
  detect::maskSet(m, row * detect::kGridCols + col);
  return m;
}

}  // namespace

awaitable<void> Server::archiveAvailability(Request& r, Response& w) {
  ScopedContext work{timeout(r, kAvailabilityBudget)};
  WriteDeadlineRelease release = archiveWriteDeadline(w, work.ctx);
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  const base::Time now = base::Time::Now();
  TimeRange span{now - 24h, now, 0, 0};
  if (auto t = bodyTime(r.Query("from"))) std::tie(span.From, span.FromOffset) = *t;
  if (auto t = bodyTime(r.Query("to"))) std::tie(span.To, span.ToOffset) = *t;
  store::ArchiveSpans spans;
  if (auto key = cameraKey(camera)) {
    auto op = [&]() -> awaitable<void> {
      spans = co_await store::ArchiveAvailability(work.ctx, *deps_.pool, *key, span.From, span.To,
                                                  2s);
    };
    if (!co_await storeCall(w, op, OnStoreFailure::Reply500)) co_return;
  }
  nlohmann::ordered_json j;
  j["camera"] = camera;
  j["from"] = base::FormatRFC3339NanoIn(span.From, span.FromOffset);
  j["to"] = base::FormatRFC3339NanoIn(span.To, span.ToOffset);
  j["spans"] = spansJSON(spans.Video);
  j["audio"] = spansJSON(spans.Audio);
  writeJSON(w, 200, j);
}

awaitable<void> Server::protectArchive(Request& r, Response& w) {
  ScopedContext work{timeout(r, kProtectBudget)};
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveProtect, camera)) co_return;
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string fromText, toText;
  bool protect = false;
  if (!decodeOr400(w, [&] {
        fromText = body::Text(*in, "from");
        toText = body::Text(*in, "to");
        protect = body::Bool(*in, "protected");
      })) {
    co_return;
  }
  auto from = bodyTime(fromText);
  auto to = bodyTime(toText);
  if (!from || !to || !(to->first > from->first)) {
    writeErrorMsg(w, 400, "неверный интервал");
    co_return;
  }
  const std::optional<std::string> key = cameraKey(camera);
  if (!key) {
    // Names no camera: no segment of it to change.
    writeJSON(w, 200, {{"ok", true}, {"segments", 0}});
    co_return;
  }
  std::int64_t changed = 0;
  std::exception_ptr err;
  try {
    changed = co_await store::ProtectRangeChecked(work.ctx, *deps_.pool, *key, from->first,
                                                  to->first, protect);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, base::is(err, store::ErrProtectedQuota) ? 409 : 500, base::message(err));
    co_return;
  }
  store::JSONMap details;
  details["from"] = fromText;
  details["to"] = toText;
  details["segments"] = static_cast<long long>(changed);
  co_await audit(r, protect ? "archive.protect" : "archive.unprotect", "camera", camera,
                 std::move(details));
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["segments"] = changed;
  writeJSON(w, 200, j);
}

awaitable<void> Server::motionSearch(Request& r, Response& w) {
  ScopedContext work{timeout(r, kSearchBudget)};
  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string fromText, toText;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!decodeOr400(w, [&] {
        fromText = body::Text(*in, "from");
        toText = body::Text(*in, "to");
        x0 = body::Number(*in, "x0");
        y0 = body::Number(*in, "y0");
        x1 = body::Number(*in, "x1");
        y1 = body::Number(*in, "y1");
      })) {
    co_return;
  }
  const base::Time now = base::Time::Now();
  auto from = bodyTime(fromText).value_or(std::make_pair(now - 24h, 0));
  auto to = bodyTime(toText).value_or(std::make_pair(now, 0));
  const detect::CellMask mask = searchMask(x0, y0, x1, y1);
  const auto started = base::MonoClock::now();
  std::vector<detect::Interval> found;
  // The index lies in a directory named by the camera: only a camera's
  // canonical id may name one. Any other text names no camera and finds
  // nothing, as an unknown camera does.
  if (const std::optional<std::string> key = cameraKey(camera)) {
    std::string root;
    std::string failure;
    try {
      root = co_await store::CameraPoolPath(work.ctx, *deps_.pool, *key);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      writeErrorMsg(w, 404, failure);
      co_return;
    }
    const base::Context& ctx = work.ctx;
    // The walk reads files: off the event loop, bounded by the budget.
    auto job = [&ctx, &root, &key, &from, &to, &mask] {
      return detect::Search(ctx, root, *key, from.first, to.first, mask, 3s);
    };
    try {
      found = co_await base::RunBlocking(job);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      writeErrorMsg(w, 500, failure);
      co_return;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() -
                                                                          started);
  nlohmann::ordered_json j;
  j["camera"] = camera;
  j["from"] = base::FormatRFC3339NanoIn(from.first, from.second);
  j["to"] = base::FormatRFC3339NanoIn(to.first, to.second);
  if (found.empty()) {
    j["intervals"] = nullptr;
  } else {
    j["intervals"] = found;
  }
  j["took_ms"] = static_cast<std::int64_t>(took.count());
  writeJSON(w, 200, j);
}

}  // namespace korvanta::api
