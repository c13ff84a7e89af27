// The status document and its helpers.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/disks.h"
#include "api/server.h"
#include "base/json.h"
#include "base/time.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "catalog/publisher.h"
#include "detect/pipeline.h"
#include "events/bus.h"
#include "events/clock.h"
#include "health/net.h"
#include "health/smart.h"
#include "resource/resources.h"
#include "retention/manager.h"
#include "store/events.h"
#include "store/pools.h"
#include "store/segments.h"

namespace korvanta::api {

namespace {

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Memory the process holds from the system: its resident set.
double memoryMB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Tasks of the process now: its threads. From /proc/self/status, as
// /proc/self/stat sums the times of every thread first.
std::int64_t taskCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 1;
  char line[256];
  std::int64_t v = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      v = std::strtoll(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return std::max<std::int64_t>(1, v);
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string committedAt(base::Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(t);
}

// The waits below end normally on failure: the branches of one request run
// side by side, and a branch that threw would cancel the others.

awaitable<std::optional<std::vector<store::Pool>>> poolList(base::Context ctx, store::DB& db) {
  try {
    co_return co_await store::ListPools(ctx, db);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

awaitable<std::map<std::string, std::int64_t>> poolSizes(base::Context ctx, store::DB& db) {
  try {
    co_return co_await store::PoolSizes(ctx, db);
  } catch (const std::exception&) {
  }
  co_return std::map<std::string, std::int64_t>{};
}

}  // namespace

awaitable<void> Server::stopCamera(std::string id) {
  if (deps_.stop) {
    co_await deps_.stop(std::move(id));
  } else if (deps_.cams) {
    deps_.cams->Stop(id);
  }
}

std::pair<std::string, nlohmann::ordered_json> Server::recordingStatus(
    const camera::Channel& ch) const {
  const auto [mode, writes] = ch.RecordState();
  nlohmann::ordered_json det;
  std::string state;
  if (deps_.detectorStats) {
    auto [st, runs] = deps_.detectorStats(ch.ID());
    if (runs) {
      det = st;
      state = st.State;
    }
  }
  std::string text;
  if (ch.RecordingFailed()) {
    text = "Ошибка записи";
  } else if (ch.ScheduleMissing()) {
    text = "Расписание не назначено — запись выключена";
  } else if (mode == "не писать") {
    text = "Выключена";
  } else if (ch.State() != ingest::kStateStreaming) {
    text = "Нет видеопотока";
  } else if (mode == "по детекции" && !det.is_null() && state != "analyzing") {
    if (state == "disabled") {
      text = "Серверная аналитика выключена";
    } else if (state == "starting") {
      text = "Запуск детектора";
    } else if (state == "no_frames") {
      text = "Детектор не получает кадры";
    } else if (state == "waiting_capacity") {
      text = "Недостаточно ресурсов аналитики";
    } else {
      text = "Ошибка детектора";
    }
  } else if (writes) {
    text = "Идёт · " + std::string(mode);
  } else if (mode == "по событию") {
    text = "Ожидание события";
  } else if (mode == "по детекции") {
    text = "Ожидание движения";
  } else {
    text = "Ожидание записи";
  }
  return {std::move(text), std::move(det)};
}

awaitable<nlohmann::ordered_json> Server::databaseState(base::Context ctx) {
  const auto start = base::MonoClock::now();
  std::string err;
  bool ok = true;
  try {
    co_await deps_.pool->Ping(ctx);
  } catch (const std::exception& e) {
    ok = false;
    err = e.what();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - start);
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["latency_ms"] = ms.count();
  if (!ok) j["error"] = err;
  co_return j;
}

awaitable<nlohmann::ordered_json> Server::poolStatuses(base::Context ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  using namespace boost::asio::experimental::awaitable_operators;
  // The list and the sizes are asked at once; the disks need the list.
  awaitable<std::optional<std::vector<store::Pool>>> listWait = poolList(ctx, *deps_.pool);
  awaitable<std::map<std::string, std::int64_t>> sizesWait = poolSizes(ctx, *deps_.pool);
  auto both = std::move(listWait) && std::move(sizesWait);
  std::tuple<std::optional<std::vector<store::Pool>>, std::map<std::string, std::int64_t>> got =
      co_await std::move(both);
  if (!std::get<0>(got)) co_return out;
  const std::vector<store::Pool> pools = std::move(*std::get<0>(got));
  const std::map<std::string, std::int64_t> sizes = std::move(std::get<1>(got));
  std::vector<PoolDir> dirs;
  for (const store::Pool& p : pools) dirs.push_back({p.Path, p.VolumeID});
  const std::vector<PoolDisk> disks = co_await measurePools(std::move(dirs), true);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    const store::Pool& p = pools[i];
    double free = 0, total = 0, used = 0;
    // A failed query leaves the figures 0; the pool list reports it.
    if (const auto& d = disks[i].space; d && d->Total != 0) {
      free = static_cast<double>(d->Free) / 1e9;
      total = static_cast<double>(d->Total) / 1e9;
      used = static_cast<double>(d->Total - d->Free) * 100 / static_cast<double>(d->Total);
    }
    nlohmann::ordered_json row;
    if (!disks[i].problem.empty()) row["problem"] = disks[i].problem;
    row["name"] = p.Name;
    row["path"] = p.Path;
    row["free_gb"] = free;
    row["total_gb"] = total;
    row["used_pct"] = used;
    auto it = sizes.find(p.ID);
    row["archive_gb"] = static_cast<double>(it == sizes.end() ? 0 : it->second) / 1e9;
    out.push_back(std::move(row));
  }
  co_return out;
}

awaitable<std::map<std::string, std::int64_t>> Server::eventCounts(
    base::Context ctx, std::vector<std::string> cameras) {
  store::EventFilter f;
  const base::Time now = base::Time::Now();
  f.From = now - std::chrono::hours(24);
  f.To = now;
  f.Cameras = std::move(cameras);
  try {
    store::EventCounts c = co_await store::EventSummary(ctx, *deps_.pool, f);
    co_return c.ByType;
  } catch (const std::exception&) {
    co_return std::map<std::string, std::int64_t>{};
  }
}

awaitable<void> Server::systemStatus(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  std::vector<std::shared_ptr<camera::Channel>> all;
  if (deps_.cams) all = deps_.cams->All();
  // Depths of the running cameras only, by index probes: a pass over the
  // whole catalogue per request would not keep up with the status tab.
  std::vector<std::string> ids;
  for (const auto& ch : all) ids.push_back(ch->ID());
  // The database waits run side by side: the request waits for the longest
  // of them, not their sum.
  using namespace boost::asio::experimental::awaitable_operators;
  awaitable<std::map<std::string, store::Depth>> depthWait =
      sharedDepths(ctx, deps_.pool, std::move(ids), deps_.ctx);
  awaitable<nlohmann::ordered_json> databaseWait = databaseState(ctx);
  awaitable<nlohmann::ordered_json> poolsWait = poolStatuses(ctx);
  std::vector<std::string> everyCamera;  // named: see the co_await pitfall
  awaitable<std::map<std::string, std::int64_t>> eventsWait =
      eventCounts(ctx, std::move(everyCamera));
  auto waits =
      std::move(depthWait) && std::move(databaseWait) && std::move(poolsWait) && std::move(eventsWait);
  std::tuple<std::map<std::string, store::Depth>, nlohmann::ordered_json, nlohmann::ordered_json,
             std::map<std::string, std::int64_t>>
      got = co_await std::move(waits);
  std::map<std::string, store::Depth> depths = std::move(std::get<0>(got));
  // A shared depth result may predate a database that stopped answering;
  // then no depth is shown, as when the probe itself fails.
  if (!std::get<1>(got).value("ok", false)) depths.clear();
  const base::Time now = base::Time::Now();
  // The rows are written as text straight away, not as a document tree:
  // through the tree, a hundred channels' rows were half of the request's
  // own work.
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(all.size());
  std::int64_t total = 0, streaming = 0, recording = 0;
  for (const auto& ch : all) {
    const ingest::Stats st = ch->Stats();
    const ingest::State state = ch->State();
    const auto [mode, writes] = ch->RecordState();
    auto [status, det] = recordingStatus(*ch);
    const camera::RecordingQueueStats q = ch->RecordingQueueStats();
    double fps = 0;
    std::int64_t kbps = 0;
    const double span = seconds(st.LastFrameAt - st.FirstFrameAt);
    if (!st.FirstFrameAt.IsZero() && !st.LastFrameAt.IsZero() && span > 0) {
      fps = static_cast<double>(st.Frames - 1) / span;
      kbps = static_cast<std::int64_t>(8.0 * static_cast<double>(st.Bytes) / span / 1000);
    }
    double depth = 0;
    auto it = depths.find(ch->ID());
    if (it != depths.end() && !it->second.Oldest.IsZero()) {
      depth = seconds(it->second.Newest - it->second.Oldest) / 3600;
    }
    std::string row;
    row.reserve(768);
    auto member = [&row](std::string_view key) {
      row += row.empty() ? '{' : ',';
      row += '"';
      row += key;
      row += "\":";
    };
    auto text = [&](std::string_view key, std::string_view v) {
      member(key);
      base::json_append_quoted(row, v);
    };
    auto number = [&](std::string_view key, auto v) {
      member(key);
      row += std::to_string(v);
    };
    auto real = [&](std::string_view key, double v) {
      member(key);
      row += base::json_number(std::isfinite(v) ? v : 0);
    };
    auto flag = [&](std::string_view key, bool v) {
      member(key);
      row += v ? "true" : "false";
    };
    number("buffer_pressure", ch->BufferPressure());
    member("recording_queue");
    row += "{\"bytes\":";
    row += std::to_string(q.Bytes);
    row += ",\"limit\":";
    row += std::to_string(q.Limit);
    row += ",\"dropped\":";
    row += std::to_string(q.Dropped);
    row += ",\"committed_at\":";
    base::json_append_quoted(row, committedAt(q.CommittedAt));
    row += '}';
    text("id", ch->ID());
    text("name", ch->Name());
    text("state", state);
    flag("running", true);
    text("recording_status", status);
    if (!det.is_null()) {
      member("detector");
      base::json_append(row, det);
    }
    flag("recording", writes);
    text("record_mode", mode);
    real("fps", fps);
    number("kbps", kbps);
    number("reconnects", st.Reconnects);
    number("pts_jumps", st.PTSJumps);
    flag("has_sub", ch->HasSub());
    number("subscribers", ch->Subscribers());
    number("silent_sec", st.LastFrameAt.IsZero()
                             ? std::int64_t{0}
                             : static_cast<std::int64_t>(seconds(now - st.LastFrameAt)));
    real("depth_hours", depth);
    row += '}';
    ++total;
    if (state == ingest::kStateStreaming) ++streaming;
    if (writes) ++recording;
    rows.emplace_back(ch->Name(), std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t camsSize = 2;
  for (const auto& [name, row] : rows) camsSize += row.size() + 1;
  std::string cams;
  // Sized once: growing a document of this size faults in fresh pages at
  // each step.
  cams.reserve(camsSize);
  cams += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) cams += ',';
    cams += rows[i].second;
  }
  cams += ']';

  nlohmann::ordered_json resources = nlohmann::ordered_json::object();
  if (deps_.cams) {
    for (const auto& [key, s] : deps_.cams->Resources()->Stats()) resources[key] = s;
  }

  nlohmann::ordered_json j;
  j["product"] = "Корванта VMS";
  j["version"] = deps_.version;
  j["uptime_sec"] =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now() - started_).count();
  j["time"] = base::FormatRFC3339NanoLocal(now);
  j["host"] = hostname();
  j["memory_mb"] = memoryMB();
  j["database"] = std::move(std::get<1>(got));
  j["panics"] = camera::Panics();
  j["channels"] = {{"total", total}, {"streaming", streaming}, {"recording", recording}};
  // The members after the camera rows, joined to them as text below.
  nlohmann::ordered_json k;
  k["pools"] = std::move(std::get<2>(got));
  nlohmann::ordered_json events = nlohmann::ordered_json::object();
  for (const auto& [type, n] : std::get<3>(got)) events[type] = n;
  k["events"] = std::move(events);
  k["resources"] = std::move(resources);
  k["catalog"] = deps_.catalog ? catalog::ToJSON(deps_.catalog->Stats()) : nullptr;
  k["events_queue"] = nullptr;
  if (deps_.bus) k["events_queue"] = deps_.bus->Stats();
  k["retention"] = nullptr;
  if (deps_.retention) k["retention"] = deps_.retention->Last();
  k["clock"] = nullptr;
  if (deps_.clock) k["clock"] = deps_.clock->State();
  k["disks"] = nullptr;
  if (deps_.smart) {
    if (health::Disks d = deps_.smart->Last()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const health::Disk& disk : *d) list.push_back(health::ToJSON(disk));
      k["disks"] = std::move(list);
    }
  }
  k["net"] = nullptr;
  if (deps_.net) {
    if (health::IfaceRates n = deps_.net->Last()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const health::IfaceRate& i : *n) list.push_back(health::ToJSON(i));
      k["net"] = std::move(list);
    }
  }
  k["toolchain"] = "g++ " __VERSION__;
  k["tasks"] = taskCount();
  ctx.Cancel();
  writeJSONWith(w, 200, [&] {
    const std::string head = base::json_encode(j);
    const std::string rest = base::json_encode(k);
    std::string doc;
    // With room for the line break the reply adds.
    doc.reserve(head.size() + cams.size() + rest.size() + 16);
    doc.append(head, 0, head.size() - 1);
    doc += ",\"cameras\":";
    doc += cams;
    // The second object's members go on inside the first.
    doc += ',';
    doc.append(rest, 1);
    return doc;
  });
}

}  // namespace korvanta::api
