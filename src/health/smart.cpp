#include "health/smart.h"
#include "health/lines.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"

namespace korvanta::health {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const RE2 kDeviceName("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,63}$");


// Members read the way a typed decoder reads them: absent or null leaves
// the zero value, a member of another type is a decoding failure.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& object(const json& j, const char* key, const json& none) {
  const json* m = member(j, key);
  if (!m) return none;
  if (!m->is_object()) throw base::Error(std::string("json: ") + key + ": not an object");
  return *m;
}

std::string text(const json& j, const char* key) {
  const json* m = member(j, key);
  if (!m) return "";
  if (!m->is_string()) throw base::Error(std::string("json: ") + key + ": not a string");
  return m->get<std::string>();
}

std::int64_t integer(const json& j, const char* key) {
  const json* m = member(j, key);
  if (!m) return 0;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      throw base::Error(std::string("json: ") + key + ": number out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  throw base::Error(std::string("json: ") + key + ": not an integer");
}

bool boolean(const json& j, const char* key) {
  const json* m = member(j, key);
  if (!m) return false;
  if (!m->is_boolean()) throw base::Error(std::string("json: ") + key + ": not a boolean");
  return m->get<bool>();
}

int small(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

bool hasDeadline(const std::exception_ptr& e) { return base::is(e, base::ErrDeadlineExceeded); }

}  // namespace

bool Disk::Bad() const {
  return Health == kHealthFailed || Reallocated > 0 || Pending > 0 || WearPct >= 90;
}

json ToJSON(const Disk& d) {
  json j = {{"device", d.Device}};
  if (!d.Model.empty()) j["model"] = d.Model;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  if (d.SizeGB != 0) j["size_gb"] = d.SizeGB;
  if (!d.Health.empty()) j["health"] = d.Health;
  if (d.TempC != 0) j["temp_c"] = d.TempC;
  if (d.Hours != 0) j["hours"] = d.Hours;
  if (d.Reallocated != 0) j["reallocated"] = d.Reallocated;
  if (d.Pending != 0) j["pending"] = d.Pending;
  if (d.WearPct != 0) j["wear_pct"] = d.WearPct;
  if (!d.Pools.empty()) j["pools"] = d.Pools;
  if (!d.Problem.empty()) j["problem"] = d.Problem;
  return j;
}

Disk DiskFromJSON(const json& j) {
  if (!j.is_object()) throw base::Error("json: disk: not an object");
  Disk d;
  d.Device = text(j, "device");
  d.Model = text(j, "model");
  d.Serial = text(j, "serial");
  d.SizeGB = integer(j, "size_gb");
  d.Health = text(j, "health");
  d.TempC = small(integer(j, "temp_c"));
  d.Hours = integer(j, "hours");
  d.Reallocated = integer(j, "reallocated");
  d.Pending = integer(j, "pending");
  d.WearPct = small(integer(j, "wear_pct"));
  if (const json* p = member(j, "pools")) {
    if (!p->is_array()) throw base::Error("json: pools: not an array");
    for (const auto& n : *p) {
      if (!n.is_string()) throw base::Error("json: pools: not a string");
      d.Pools.push_back(n.get<std::string>());
    }
  }
  d.Problem = text(j, "problem");
  return d;
}

std::string EncodeSnapshot(const SmartSnapshot& s) {
  json j = {{"version", s.Version}, {"at", base::FormatRFC3339Nano(s.At)}};
  if (s.Disks.empty()) {
    j["disks"] = nullptr;
  } else {
    json list = json::array();
    for (const Disk& d : s.Disks) list.push_back(ToJSON(d));
    j["disks"] = std::move(list);
  }
  return base::json_encode(j);
}

SmartSnapshot DecodeSnapshot(std::string_view text_) {
  json j = base::json_decode(text_);
  if (!j.is_object()) throw base::Error("json: snapshot: not an object");
  SmartSnapshot s;
  s.Version = small(integer(j, "version"));
  if (const json* at = member(j, "at")) {
    if (!at->is_string()) throw base::Error("json: at: not a string");
    s.At = base::ParseRFC3339(at->get<std::string>());
  }
  if (const json* disks = member(j, "disks")) {
    if (!disks->is_array()) throw base::Error("json: disks: not an array");
    for (const auto& d : *disks) s.Disks.push_back(DiskFromJSON(d));
  }
  return s;
}

bool validDeviceName(std::string_view name) { return RE2::FullMatch(name, kDeviceName); }

Disk parseSmart(const std::string& device, std::string_view output) {
  Disk d;
  d.Device = device;
  try {
    const json none = json::object();
    json j = base::json_decode(output);
    if (!j.is_object()) throw base::Error("json: not an object");
    Disk got;
    got.Device = device;
    got.Model = text(j, "model_name");
    got.Serial = text(j, "serial_number");
    const std::int64_t bytes = integer(object(j, "user_capacity", none), "bytes");
    if (bytes > 0) got.SizeGB = bytes / 1'000'000'000;
    got.TempC = small(integer(object(j, "temperature", none), "current"));
    got.Hours = integer(object(j, "power_on_time", none), "hours");
    boolean(object(j, "smart_support", none), "available");

    const json& tool = object(j, "smartctl", none);
    const std::int64_t exit = integer(tool, "exit_status");
    std::vector<std::pair<std::string, std::string>> messages;
    if (const json* m = member(tool, "messages")) {
      if (!m->is_array()) throw base::Error("json: messages: not an array");
      for (const auto& e : *m) messages.emplace_back(text(e, "string"), text(e, "severity"));
    }
    const json* status = member(j, "smart_status");
    if (status && !status->is_object()) throw base::Error("json: smart_status: not an object");
    const bool passed = status ? boolean(*status, "passed") : false;

    struct Attr {
      std::int64_t id, raw;
      std::string name;
    };
    std::vector<Attr> attrs;
    if (const json* table = member(object(j, "ata_smart_attributes", none), "table")) {
      if (!table->is_array()) throw base::Error("json: table: not an array");
      for (const auto& a : *table) {
        attrs.push_back({integer(a, "id"), integer(object(a, "raw", none), "value"),
                         text(a, "name")});
      }
    }
    const json& nvme = object(j, "nvme_smart_health_information_log", none);
    const std::int64_t used = integer(nvme, "percentage_used");
    const std::int64_t nvmeHours = integer(nvme, "power_on_hours");
    const std::int64_t nvmeTemp = integer(nvme, "temperature");
    integer(nvme, "media_errors");

    d = std::move(got);
    if (exit & 2) {
      // The device could not be opened: nothing else in the output counts.
      for (const auto& [msg, severity] : messages) {
        std::string t(lines::Trim(msg));
        if (severity == "error" && !t.empty()) {
          d.Problem = t;
          break;
        }
      }
      if (d.Problem.empty()) d.Problem = "нет доступа к диску";
      return d;
    }
    if (!status) {
      d.Problem = "SMART недоступен: виртуальный диск или устройство без поддержки";
      return d;
    }
    d.Health = passed ? kHealthPassed : kHealthFailed;
    for (const Attr& a : attrs) {
      if (a.id == 5) d.Reallocated = a.raw;
      if (a.id == 197) d.Pending = a.raw;
      if (a.id == 231 || a.id == 233) {
        std::string lower = a.name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("life") != std::string::npos && a.raw <= 100) {
          d.WearPct = small(100 - a.raw);
        }
      }
    }
    if (nvmeHours > 0) d.Hours = nvmeHours;
    if (used > 0) d.WearPct = small(used);
    if (nvmeTemp > 0 && d.TempC == 0) d.TempC = small(nvmeTemp);
  } catch (const std::exception&) {
    Disk bad;
    bad.Device = device;
    bad.Problem = "ответ smartctl не разобран";
    return bad;
  }
  return d;
}

std::string shortSmartErr(const std::exception_ptr& err) {
  // A run killed at its limit also ends with a status: the limit comes first.
  if (hasDeadline(err)) return "диск не ответил";
  if (base::as<SmartctlExit>(err)) return "smartctl не отвечает";
  return "smartctl: " + base::message(err);
}

Disk readSmart(const base::Context& ctx, const std::string& device) {
  Disk d;
  d.Device = device;
  std::optional<std::string> prog = base::LookPath("smartctl");
  if (!prog) {
    d.Problem = "smartctl не установлен";
    return d;
  }
  base::Context run = ctx.WithTimeout(20s);
  base::ProcessOptions o;
  o.argv = {*prog, "-j", "-H", "-A", "-i", device};
  o.max_output = 4u << 20;
  std::exception_ptr err;
  base::ProcessResult r;
  try {
    r = base::RunProcess(run, o);
  } catch (...) {
    err = std::current_exception();
  }
  if (!err && !r.out.empty()) return parseSmart(device, r.out);
  if (!err) {
    if (r.canceled || r.timed_out) {
      err = run.Err() ? run.Err() : std::make_exception_ptr(base::Error(base::ErrCanceled));
    } else if (!r.Success()) {
      err = std::make_exception_ptr(SmartctlExit(r.Status()));
    }
  }
  d.Problem = err ? shortSmartErr(err) : "smartctl ничего не ответил";
  return d;
}

std::map<std::string, Disk> readSmartSnapshot(const std::string& path, base::Time now) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::OSError("open", path, errno);
  std::string data = base::ReadUpTo(fd.Get(), kMaxSnapshot + 1, path);
  if (data.size() > kMaxSnapshot) throw base::Error("SMART snapshot too large");
  SmartSnapshot s = DecodeSnapshot(data);
  if (s.Version != 1 || s.At > now + 60s || s.At < now - 15min) {
    throw base::Error("SMART snapshot stale");
  }
  std::map<std::string, Disk> out;
  for (Disk& d : s.Disks) out[d.Device] = std::move(d);
  return out;
}

Smart::Smart(SmartOptions opts)
    : opts_(std::move(opts)), last_(std::make_shared<const std::vector<Disk>>()) {}

Disks Smart::Refresh(const base::Context& ctx, const std::map<std::string, std::string>& pools) {
  std::map<std::string, std::vector<std::string>> byDevice;
  for (const auto& [name, path] : pools) {
    std::string dev;
    try {
      dev = deviceFor(path, opts_.mounts);
    } catch (const std::exception&) {
      continue;
    }
    if (!dev.empty()) byDevice[dev].push_back(name);
  }
  const base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  std::map<std::string, Disk> snap;
  std::exception_ptr snapErr;
  try {
    snap = readSmartSnapshot(opts_.snapshot, now);
  } catch (...) {
    snapErr = std::current_exception();
  }
  const bool missing = snapErr && base::is(snapErr, base::ErrNotExist);
  auto list = std::make_shared<std::vector<Disk>>();
  for (auto& [dev, names] : byDevice) {
    Disk d;
    if (!snapErr) {
      auto it = snap.find(dev);
      if (it != snap.end()) {
        d = it->second;
      } else {
        d.Device = dev;
        d.Problem = "SMART-сборщик не нашёл устройство";
      }
    } else if (missing) {
      d = readSmart(ctx, dev);
    } else {
      d.Device = dev;
      d.Problem = "Снимок SMART недоступен или устарел";
    }
    std::sort(names.begin(), names.end());
    d.Pools = names;
    list->push_back(std::move(d));
  }
  // The map already orders the devices.
  std::lock_guard<std::mutex> l(mu_);
  last_ = list;
  at_ = now;
  return last_;
}

Disks Smart::Last() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

base::Time Smart::LastAt() const {
  std::lock_guard<std::mutex> l(mu_);
  return at_;
}

std::unique_ptr<Smart> NewSmart() { return std::make_unique<Smart>(); }

}  // namespace korvanta::health
