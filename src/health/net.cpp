#include "health/net.h"
#include "health/lines.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/error.h"
#include "base/files.h"

namespace korvanta::health {

namespace {

using lines::Fields;
using lines::kMaxLine;
using lines::Trim;

bool parseU64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}


// One line of at most kMaxLine bytes; false at the end or on a longer line.
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    if (line.size() >= kMaxLine) return false;
    line.push_back(c);
  }
  return !line.empty() && !in.bad();
}

}  // namespace

nlohmann::ordered_json ToJSON(const IfaceRate& r) {
  nlohmann::ordered_json j = {{"name", r.Name},         {"rx_mbits", r.RxMbits},
                              {"tx_mbits", r.TxMbits},  {"rx_bytes", r.RxBytes},
                              {"tx_bytes", r.TxBytes}};
  if (r.Loopback) j["loopback"] = true;
  return j;
}

std::vector<Iface> parseProcNetDev(std::istream& in) {
  std::vector<Iface> out;
  std::string line;
  while (readLine(in, line)) {
    std::string_view l = line;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(l.substr(colon + 1));
    if (f.size() < 9) continue;
    Iface i;
    if (!parseU64(f[0], i.Rx) || !parseU64(f[8], i.Tx)) continue;
    i.Name = std::string(Trim(l.substr(0, colon)));
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<Iface> readIfaces(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::OSError("open", path, errno);
  return parseProcNetDev(in);
}

Net::Net(std::string path, std::function<base::Time()> now)
    : path_(std::move(path)),
      now_(now ? std::move(now) : [] { return base::Time::Now(); }),
      last_(std::make_shared<const std::vector<IfaceRate>>()) {}

IfaceRates Net::Sample() {
  std::vector<Iface> cur;
  try {
    cur = readIfaces(path_);
  } catch (const std::exception&) {
    return std::make_shared<const std::vector<IfaceRate>>();
  }
  const base::Time now = now_();
  std::lock_guard<std::mutex> l(mu_);
  const double elapsed =
      sampled_ ? std::chrono::duration<double>(now - prevAt_).count() : 0.0;
  auto rate = [elapsed](std::uint64_t cur, std::uint64_t prev) {
    if (cur < prev) return 0.0;  // the counter was reset
    return static_cast<double>(cur - prev) * 8 / elapsed / 1e6;
  };
  auto list = std::make_shared<std::vector<IfaceRate>>();
  std::unordered_map<std::string, Iface> next;
  for (const Iface& i : cur) {
    IfaceRate r;
    r.Name = i.Name;
    r.RxBytes = i.Rx;
    r.TxBytes = i.Tx;
    r.Loopback = i.Name == "lo" || i.Name == "lo0";
    auto p = prev_.find(i.Name);
    if (p != prev_.end() && elapsed > 0) {
      r.RxMbits = rate(i.Rx, p->second.Rx);
      r.TxMbits = rate(i.Tx, p->second.Tx);
    }
    list->push_back(std::move(r));
    next[i.Name] = i;
  }
  prev_ = std::move(next);
  prevAt_ = now;
  sampled_ = true;
  std::stable_sort(list->begin(), list->end(), [](const IfaceRate& a, const IfaceRate& b) {
    const double sa = a.RxMbits + a.TxMbits, sb = b.RxMbits + b.TxMbits;
    if (sa != sb) return sa > sb;
    return a.Name < b.Name;
  });
  last_ = list;
  return last_;
}

IfaceRates Net::Last() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

std::unique_ptr<Net> NewNet() { return std::make_unique<Net>(); }

}  // namespace korvanta::health
