// The address scan over silent addresses: dials per second of the scan
// (256 host slots, 256 dials of 700 ms in flight) beside a bare loop that
// keeps 256 dials of the same limit in flight over the same addresses, in
// the same run. The addresses are routed, in a network namespace the
// benchmark makes, to a gateway no host of its veth link answers for, so no
// packet leaves the namespaces and no dial is answered.
//
//   build/bin/devices_bench [prefix bits, 22 by default]     (root)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/asio.h"
#include "base/process.h"
#include "discovery/scan.h"
#include "support/netns.h"

using namespace korvanta;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ip(const std::string& args) {
  if (std::system(("ip " + args).c_str()) != 0) {
    std::fprintf(stderr, "devices_bench: ip %s failed\n", args.c_str());
    std::exit(1);
  }
}

// One dial of at most limit; its result does not matter here.
asio::awaitable<void> dialOnce(tcp::endpoint ep, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket s(co_await asio::this_coro::executor);
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await (s.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
            t.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// 256 workers taking the next of the dials until none is left.
double bareLoop(const std::vector<tcp::endpoint>& eps) {
  asio::io_context io;
  std::size_t next = 0;
  for (int w = 0; w < 256; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < eps.size()) co_await dialOnce(eps[next++], 700ms);
        },
        asio::detached);
  }
  const double t0 = now();
  io.run();
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int bits = argc > 1 ? std::atoi(argv[1]) : 22;
  if (auto why = testing::NetnsUnavailable(); !why.empty()) {
    std::fprintf(stderr, "devices_bench: no network namespaces here: %s\n", why.c_str());
    return 2;
  }
  testing::NetnsPair ns;
  const std::string a = ns.A();
  // A gateway whose hardware address nobody on the link has: the peer
  // namespace drops every frame sent there, unanswered.
  ip("-n " + a + " neigh add " + ns.Addr(99) + " lladdr 02:00:00:00:00:99 dev " + a +
     "v nud permanent");
  ip("-n " + a + " route add 10.201.0.0/" + std::to_string(bits) + " via " + ns.Addr(99));

  discovery::Prefix p;
  p.Addr = 0x0AC90000;  // 10.201.0.0
  p.Bits = bits;
  const auto [first, last] = discovery::hostRange(p);
  std::vector<tcp::endpoint> eps;
  for (std::uint32_t h = first; h <= last; ++h) {
    for (int port : discovery::kScanPorts) {
      eps.emplace_back(asio::ip::address_v4(h), static_cast<unsigned short>(port));
    }
  }
  const double ideal = 256.0 / 0.7;
  std::printf("%zu silent dials (%u hosts x %zu ports); 256 in flight of 700 ms is %.1f/s\n",
              eps.size(), last - first + 1, std::size(discovery::kScanPorts), ideal);
  for (int round = 1; round <= 2; ++round) {
    double bare = 0, scan = 0;
    std::size_t found = 0;
    testing::NetnsPair::In(a, [&] { bare = bareLoop(eps); });
    testing::NetnsPair::In(a, [&] {
      const double t0 = now();
      base::RunSync(discovery::scanAddresses(base::Context(), {p}, 256,
                                             [&](discovery::Device) { ++found; }));
      scan = now() - t0;
    });
    const double n = static_cast<double>(eps.size());
    std::printf("round %d: bare loop %.1f dials/s (%.2f s)  scan %.1f dials/s (%.2f s, %zu found)  "
                "scan/bare %.3f (goal >= 0.9)\n",
                round, n / bare, bare, n / scan, scan, found, bare / scan);
  }
  return 0;
}
