// The metrics text and the response counts behind it.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/disks.h"
#include "api/figures.h"
#include "api/server.h"
#include "audiolevel/meter.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "health/net.h"
#include "health/smart.h"
#include "retention/manager.h"
#include "store/segments.h"

namespace korvanta::api {

void httpStats::observe(int code) {
  std::lock_guard lock(mu);
  ++codes[code];
}

std::map<int, std::uint64_t> httpStats::snapshot() const {
  std::lock_guard lock(mu);
  return codes;
}

namespace {

class Text {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  template <class V>
  void sample(std::string_view name, std::string_view labels, V v) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(v);
    out_ += '\n';
  }
  void sampleText(std::string_view name, std::string_view labels, std::string_view v) {
    out_ += name;
    out_ += '{';
    out_ += labels;
    out_ += "} ";
    out_ += v;
    out_ += '\n';
  }
  // Sized once: growing a text of some tens of kilobytes faults in fresh
  // pages at each step.
  void reserve(std::size_t n) { out_.reserve(n); }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

struct CameraLine {
  std::string labels;
  std::string name;
  std::string id;
  ingest::Stats stats;
  double silent = -1;
};

std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

awaitable<void> Server::metrics(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  Text t;
  t.family("korvanta_build_info", "gauge", "Версия сборки сервера");
  t.sample("korvanta_build_info", "version=" + metricLabel(deps_.version), 1);
  t.family("korvanta_uptime_seconds", "gauge", "Время работы службы");
  t.sample("korvanta_uptime_seconds", "",
           std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now() - started_).count());

  std::vector<std::shared_ptr<camera::Channel>> all;
  if (deps_.cams) all = deps_.cams->All();
  // About 700 bytes of text per camera, 4 KiB for the rest.
  t.reserve(4096 + 768 * all.size());
  const base::Time now = base::Time::Now();
  std::int64_t streaming = 0, recording = 0;
  std::vector<CameraLine> lines;
  for (const auto& ch : all) {
    CameraLine l;
    l.id = ch->ID();
    l.name = ch->Name();
    l.labels = "camera=" + metricLabel(l.id) + ",name=" + metricLabel(l.name);
    l.stats = ch->Stats();
    if (!l.stats.LastFrameAt.IsZero()) {
      l.silent = std::chrono::duration<double>(now - l.stats.LastFrameAt).count();
    }
    if (ch->State() == ingest::kStateStreaming) ++streaming;
    if (ch->RecordState().second) ++recording;
    lines.push_back(std::move(l));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const CameraLine& a, const CameraLine& b) { return a.name < b.name; });
  t.family("korvanta_channels", "gauge", "Каналы: всего, в эфире, пишущие");
  t.sample("korvanta_channels", "state=\"total\"", all.size());
  t.sample("korvanta_channels", "state=\"streaming\"", streaming);
  t.sample("korvanta_channels", "state=\"recording\"", recording);

  // One group per family: the format wants a family's samples together.
  t.family("korvanta_camera_frames_total", "counter", "Принято кадров с запуска");
  for (const CameraLine& l : lines) t.sample("korvanta_camera_frames_total", l.labels, l.stats.Frames);
  t.family("korvanta_camera_bytes_total", "counter", "Принято байтов с запуска");
  for (const CameraLine& l : lines) t.sample("korvanta_camera_bytes_total", l.labels, l.stats.Bytes);
  t.family("korvanta_camera_reconnects_total", "counter", "Переподключений к камере");
  for (const CameraLine& l : lines) {
    t.sample("korvanta_camera_reconnects_total", l.labels, l.stats.Reconnects);
  }
  t.family("korvanta_camera_pts_jumps_total", "counter", "Скачков временных меток");
  for (const CameraLine& l : lines) {
    t.sample("korvanta_camera_pts_jumps_total", l.labels, l.stats.PTSJumps);
  }
  t.family("korvanta_camera_silent_seconds", "gauge", "Сколько секунд назад пришёл кадр");
  for (const CameraLine& l : lines) {
    t.sampleText("korvanta_camera_silent_seconds", l.labels, oneDecimal(l.silent));
  }

  // The depth probes and the pool figures are asked side by side.
  std::vector<std::string> ids;
  for (const CameraLine& l : lines) ids.push_back(l.id);
  using namespace boost::asio::experimental::awaitable_operators;
  // Empty when the probes fail: the depth family then stands without samples.
  awaitable<std::map<std::string, store::Depth>> depthWait =
      sharedDepths(ctx, deps_.pool, std::move(ids), deps_.ctx);
  awaitable<nlohmann::ordered_json> poolsWait = poolStatuses(ctx);
  auto waits = std::move(depthWait) && std::move(poolsWait);
  std::tuple<std::map<std::string, store::Depth>, nlohmann::ordered_json> got =
      co_await std::move(waits);
  const std::map<std::string, store::Depth>& depths = std::get<0>(got);
  const nlohmann::ordered_json& pools = std::get<1>(got);

  t.family("korvanta_archive_depth_seconds", "gauge", "Глубина архива камеры");
  for (const CameraLine& l : lines) {
    auto it = depths.find(l.id);
    if (it == depths.end() || it->second.Oldest.IsZero()) continue;
    t.sample("korvanta_archive_depth_seconds", l.labels,
             std::chrono::duration_cast<std::chrono::seconds>(it->second.Newest -
                                                              it->second.Oldest)
                 .count());
  }

  t.family("korvanta_pool_bytes", "gauge", "Место в пуле хранения");
  for (const auto& p : pools) {
    const std::string pool = "pool=" + metricLabel(p["name"].get<std::string>());
    t.sample("korvanta_pool_bytes", pool + ",kind=\"free\"",
             static_cast<std::int64_t>(p["free_gb"].get<double>() * 1e9));
    t.sample("korvanta_pool_bytes", pool + ",kind=\"total\"",
             static_cast<std::int64_t>(p["total_gb"].get<double>() * 1e9));
    t.sample("korvanta_pool_bytes", pool + ",kind=\"archive\"",
             static_cast<std::int64_t>(p["archive_gb"].get<double>() * 1e9));
  }

  if (deps_.retention) {
    const retention::Report rep = deps_.retention->Last();
    t.family("korvanta_retention_stuck", "gauge",
             "Месту хранения не хватает места, а удалять нечего");
    // The same pool rows as above: one set of figures per scrape.
    for (const auto& p : pools) {
      const std::string name = p["name"].get<std::string>();
      const bool stuck = std::find(rep.Stuck.begin(), rep.Stuck.end(), name) != rep.Stuck.end();
      t.sample("korvanta_retention_stuck", "pool=" + metricLabel(name), stuck ? 1 : 0);
    }
    t.family("korvanta_retention_freed_bytes", "gauge", "Освобождено последним проходом уборки");
    t.sample("korvanta_retention_freed_bytes", "", rep.Freed);
    t.family("korvanta_retention_errors", "gauge", "Ошибок в последнем проходе уборки");
    t.sample("korvanta_retention_errors", "", rep.Errors);
    t.family("korvanta_retention_last_run_seconds", "gauge",
             "Время последнего прохода уборки, unix");
    t.sample("korvanta_retention_last_run_seconds", "", rep.At.IsZero() ? 0 : rep.At.Unix());
  }

  if (deps_.net) {
    health::IfaceRates n = deps_.net->Last();
    if (n && !n->empty()) {
      t.family("korvanta_net_bytes_total", "counter", "Байты на интерфейсах сервера");
      for (const health::IfaceRate& i : *n) {
        const std::string iface = "iface=" + metricLabel(i.Name);
        t.sample("korvanta_net_bytes_total", iface + ",dir=\"rx\"", i.RxBytes);
        t.sample("korvanta_net_bytes_total", iface + ",dir=\"tx\"", i.TxBytes);
      }
    }
  }

  if (deps_.smart) {
    std::vector<health::Disk> kept;
    if (health::Disks d = deps_.smart->Last()) {
      for (const health::Disk& disk : *d) {
        if (disk.Problem.empty()) kept.push_back(disk);
      }
    }
    if (!kept.empty()) {
      t.family("korvanta_disk_healthy", "gauge", "Диск отвечает «в норме» по SMART");
      for (const health::Disk& d : kept) {
        t.sample("korvanta_disk_healthy", "device=" + metricLabel(d.Device),
                 d.Health == "в норме" ? 1 : 0);
      }
      if (std::any_of(kept.begin(), kept.end(), [](const health::Disk& d) { return d.TempC >= 1; })) {
        t.family("korvanta_disk_temperature_celsius", "gauge", "Температура диска");
        for (const health::Disk& d : kept) {
          if (d.TempC > 0) {
            t.sample("korvanta_disk_temperature_celsius", "device=" + metricLabel(d.Device),
                     d.TempC);
          }
        }
      }
      t.family("korvanta_disk_bad_sectors", "gauge", "Секторы диска: переназначенные и ожидающие");
      for (const health::Disk& d : kept) {
        const std::string dev = "device=" + metricLabel(d.Device);
        t.sample("korvanta_disk_bad_sectors", dev + ",kind=\"reallocated\"", d.Reallocated);
        t.sample("korvanta_disk_bad_sectors", dev + ",kind=\"pending\"", d.Pending);
      }
      if (std::any_of(kept.begin(), kept.end(),
                      [](const health::Disk& d) { return d.WearPct >= 1; })) {
        t.family("korvanta_disk_wear_percent", "gauge", "Израсходованный ресурс SSD");
        for (const health::Disk& d : kept) {
          if (d.WearPct > 0) {
            t.sample("korvanta_disk_wear_percent", "device=" + metricLabel(d.Device), d.WearPct);
          }
        }
      }
    }
  }

  t.family("korvanta_http_requests_total", "counter", "Запросы к API по кодам ответа");
  for (const auto& [code, n] : http_.snapshot()) {
    t.sample("korvanta_http_requests_total", "code=\"" + std::to_string(code) + "\"", n);
  }
  t.family("korvanta_panics_total", "counter", "Подавленные паники в обработке кадров");
  t.sample("korvanta_panics_total", "", camera::Panics());
  ctx.Cancel();

  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(std::move(t.str()));
}

awaitable<void> Server::audioLevels(Request& r, Response& w) {
  const auth::User* u = userFrom(r);
  std::vector<std::shared_ptr<camera::Channel>> all;
  if (deps_.cams) all = deps_.cams->All();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& ch : all) {
    const std::shared_ptr<audiolevel::Meter>& m = ch->AudioMeter();
    if (!m) continue;
    // Every meter keeps measuring while anyone watches, seen or not.
    m->Want(std::chrono::seconds(10));
    const ingest::Stats st = ch->Stats();
    const bool loud = m->Loud();
    const std::string failure = m->Failure();
    const auto [level, fresh] = m->Level();
    if (u == nullptr || (!u->Can(auth::kSystemAdmin) && !u->VisibleCamera(ch->ID()))) continue;
    nlohmann::ordered_json rec;
    rec["camera"] = ch->ID();
    rec["receiving"] = st.AudioReceiving;
    rec["level_db"] = fresh ? nlohmann::ordered_json(roundTenth(level)) : nullptr;
    rec["loud"] = loud;
    if (!failure.empty()) rec["failure"] = failure;
    out.push_back(std::move(rec));
  }
  writeJSON(w, 200, out);
  co_return;
}

}  // namespace korvanta::api
