// Network rates: byte counters of every interface from the kernel's table,
// turned into receive and send rates between two successive samples.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace korvanta::health {

struct Iface {
  std::string Name;
  std::uint64_t Rx = 0;  // bytes received since the interface came up
  std::uint64_t Tx = 0;  // bytes sent
};

struct IfaceRate {
  std::string Name;
  double RxMbits = 0;  // 10^6 bits per second since the previous sample
  double TxMbits = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  bool Loopback = false;  // "lo" or "lo0"
};

// "name", "rx_mbits", "tx_mbits", "rx_bytes", "tx_bytes", and "loopback"
// only when true.
nlohmann::ordered_json ToJSON(const IfaceRate& r);

using IfaceRates = std::shared_ptr<const std::vector<IfaceRate>>;

// The interface table's lines in file order; heading lines, short lines and
// lines with unreadable counters are skipped. A read failure (a line over
// 64 KiB included) ends the parse with what was read so far.
std::vector<Iface> parseProcNetDev(std::istream& in);
// Opens the table and parses it; a failure to open is thrown.
std::vector<Iface> readIfaces(const std::string& path = "/proc/net/dev");

class Net {
 public:
  // The table path and the clock are for tests.
  explicit Net(std::string path = "/proc/net/dev", std::function<base::Time()> now = {});

  // A new list, larger total rate first, equal totals by name; empty on a
  // read failure, which changes nothing.
  IfaceRates Sample();
  // The list of the last successful sample (empty before the first); never
  // changed afterwards.
  IfaceRates Last() const;

 private:
  const std::string path_;
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Iface> prev_;
  base::Time prevAt_;
  bool sampled_ = false;
  IfaceRates last_;
};

std::unique_ptr<Net> NewNet();

}  // namespace korvanta::health
