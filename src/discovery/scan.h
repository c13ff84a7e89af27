// The network search: the WS-Discovery probe and the address scan side by
// side, merged by host; and the port check and HTTP fingerprint that the
// connect flow shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "discovery/identity.h"

namespace korvanta::discovery {

using boost::asio::awaitable;

// The seven ports of the scan, in the order they are checked.
inline constexpr int kScanPorts[] = {554, 80, 8000, 8899, 2020, 37777, 8554};
inline constexpr int kMaxSubnets = 64;
inline constexpr std::uint64_t kMaxScanAddresses = 65536;
inline constexpr char kUnknownVendor[] = "неизвестен";

struct Prefix {
  std::uint32_t Addr = 0;  // network address, host order
  int Bits = 0;
  std::string String() const;
};

// Checks, normalises and merges a subnet list; throws the operator's text.
std::vector<Prefix> scanNetworks(const std::vector<std::string>& subnets);
// The error scanNetworks gives, or nothing.
void ValidateSubnets(const std::vector<std::string>& subnets);
// The host's own IPv4 networks of /22 or longer, on up non-loopback
// interfaces ("192.168.1.10/24").
std::vector<std::string> localSubnets();

// A counting semaphore of one scan. Used only on the strand it is made on.
class Slots {
 public:
  Slots(boost::asio::any_io_executor strand, int n);
  ~Slots();
  // True when a slot was taken; false when ctx ended first.
  awaitable<bool> Take(base::Context ctx);
  void Give();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The open scan ports of host, each check holding one of slots (which
// must live on the calling coroutine's executor, a strand); ascending.
awaitable<std::vector<int>> openPortsBounded(base::Context ctx, std::string host, Slots& slots);
// The same with seven slots of its own.
awaitable<std::vector<int>> openPorts(base::Context ctx, std::string host);
// The HTTP answer of the first fingerprint port that answers: "Server",
// "WWW-Authenticate", the title and the first 8 KiB of the body; empty
// when none answers.
awaitable<std::string> httpFingerprint(base::Context ctx, std::string host, std::vector<int> ports);

// Every address of the prefixes (network and broadcast skipped up to /30),
// at most hostLimit host probes at once; handler gets each responding host.
awaitable<void> scanAddresses(base::Context ctx, std::vector<Prefix> prefixes, int hostLimit,
                              std::function<void(Device)> handler);
// Per-dial time limit (the benchmark may compare against the same number).
inline constexpr base::Duration kDialLimit = std::chrono::milliseconds(700);

// Found devices merged by host.
class Collector {
 public:
  void Add(Device d);
  // Ports ascending, hosts sorted as byte strings.
  std::vector<Device> Sorted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Device> devices_;
};

// What a search found; Err is the caller's context's end, if it ended.
struct Discovered {
  std::vector<Device> Devices;
  std::exception_ptr Err;
};
// Both searches within the time limit (12 s when not positive); a bad
// subnet list throws before anything is searched.
awaitable<Discovered> Discover(base::Context ctx, std::vector<std::string> subnets,
                                        base::Duration limit, bool skipWSDiscovery,
                                        bool skipScan);

}  // namespace korvanta::discovery
