// The event journal: a filtered page with counts, acknowledgements and
// operator notes. Notes go straight into the journal, never onto the event
// bus, so no reaction rule sees them.
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/archive.h"
#include "api/request_body.h"
#include "api/server.h"
#include "base/uuid.h"
#include "api/store_call.h"
#include "auth/permission.h"
#include "store/events.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kJournalBudget = 10s;

// A decimal integer, else 0.
int queryInt(const Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

std::string authorOf(const Request& r) {
  const auth::User* u = userFrom(r);
  return u != nullptr ? u->Username : "аноним";
}

}  // namespace

awaitable<void> Server::listEvents(Request& r, Response& w) {
  ScopedContext work{timeout(r, kJournalBudget)};
  const TimeRange span = parseRange(r);
  store::EventFilter f;
  f.CameraID = r.Query("camera");
  f.Type = r.Query("type");
  f.Severity = r.Query("severity");
  f.From = span.From;
  f.To = span.To;
  f.Unacked = r.Query("unacked") == "1";
  f.Offset = queryInt(r, "offset");
  f.Limit = queryInt(r, "limit");
  f.Cameras = auth::AllowedCameras(userFrom(r), {auth::kLiveView, auth::kArchiveView}).FilterArray();
  if (!f.CameraID.empty() && !auth::CanCamera(userFrom(r), auth::kLiveView, f.CameraID)) {
    if (!co_await allowCamera(w, r, auth::kArchiveView, f.CameraID)) co_return;
  }
  store::EventPage page;
  store::EventCounts counts;
  auto op = [&]() -> awaitable<void> {
    page = co_await store::ListEvents(work.ctx, *deps_.pool, f);
    counts = co_await store::EventSummary(work.ctx, *deps_.pool, f);
  };
  // A filter text no stored row can hold matches nothing; the database is
  // not asked to read it.
  const bool matchable =
      storableText(f.CameraID) && storableText(f.Type) && storableText(f.Severity);
  if (matchable && !co_await storeCall(w, op, OnStoreFailure::Reply500)) co_return;
  nlohmann::ordered_json j;
  j["from"] = base::FormatRFC3339NanoIn(span.From, span.FromOffset);
  j["to"] = base::FormatRFC3339NanoIn(span.To, span.ToOffset);
  if (page.Events.empty()) {
    j["events"] = nullptr;
  } else {
    j["events"] = page.Events;
  }
  j["total"] = page.Total;
  j["offset"] = f.Offset;
  j["limit"] = f.Limit;
  auto& byType = j["by_type"] = nlohmann::ordered_json::object();
  for (const auto& [k, n] : counts.ByType) byType[k] = n;
  auto& bySeverity = j["by_severity"] = nlohmann::ordered_json::object();
  for (const auto& [k, n] : counts.BySeverity) bySeverity[k] = n;
  writeJSON(w, 200, j);
}

awaitable<void> Server::ackEvent(Request& r, Response& w) {
  ScopedContext work{timeout(r, kJournalBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::int64_t id = 0;
  std::string ts, comment;
  if (!decodeOr400(w, [&] {
        id = body::Int(*in, "id", INT64_MIN, INT64_MAX, "int64");
        ts = body::Text(*in, "ts");
        comment = body::Text(*in, "comment");
      })) {
    co_return;
  }
  base::Time at;
  bool parsed = true;
  try {
    at = base::ParseRFC3339(ts);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    writeErrorMsg(w, 400, "неверное время события");
    co_return;
  }
  const auth::User* u = userFrom(r);
  std::vector<std::string> visible = auth::AllowedCameras(u, {auth::kEventsAck}).FilterArray();
  std::optional<std::string> who;
  if (u != nullptr) who = u->ID;
  std::string failure;
  try {
    co_await store::AckEvent(work.ctx, *deps_.pool, id, at, who, comment, std::move(visible));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 404, failure);
    co_return;
  }
  co_await audit(r, "event.ack", "event", std::to_string(id));
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::addNote(Request& r, Response& w) {
  ScopedContext work{timeout(r, kJournalBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  std::string camera, ts, text;
  std::optional<base::Time> at;
  if (!decodeOr400(w, [&] {
        camera = body::Text(*in, "camera");
        ts = body::Text(*in, "ts");
        text = body::Text(*in, "text");
        if (!ts.empty()) at = base::ParseRFC3339(ts);
      })) {
    co_return;
  }
  if (!camera.empty() && !co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  if (text.empty()) {
    writeErrorMsg(w, 400, "пустая метка");
    co_return;
  }
  store::Event e;
  e.TS = at && *at != base::Time{} ? *at : base::Time::Now().Truncate(std::chrono::microseconds(1));
  e.Type = "note";
  e.Severity = "info";
  if (!camera.empty()) {
    // Only a camera's id can name one; the database is never asked to read
    // another text as one.
    auto key = base::UUID::TryParse(camera);
    if (!key) {
      writeErrorMsg(w, 400, "камера не найдена");
      co_return;
    }
    e.CameraID = key->ToString();
  }
  e.Payload["текст"] = text;
  e.Payload["автор"] = authorOf(r);
  std::string failure;
  try {
    co_await store::InsertEvent(work.ctx, *deps_.pool, std::move(e));
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  if (!failure.empty()) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  store::JSONMap details;
  details["текст"] = text;
  co_await audit(r, "event.note", "camera", camera, std::move(details));
  writeJSON(w, 200, okBody());
}

}  // namespace korvanta::api
