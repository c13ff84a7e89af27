// Network rates over fixture interface tables in the kernel's format.
#include "health/net.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace korvanta::health {
namespace {

using namespace std::chrono_literals;

constexpr char kHead[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string line(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
  std::ostringstream o;
  o << name << ": " << rx << " 10 0 0 0 0 0 0 " << tx << " 20 0 0 0 0 0 0\n";
  return o.str();
}

TEST(ProcNetDev, ParsesKernelLinesAndSkipsTheRest) {
  std::string table = std::string(kHead) + line("    lo", 100, 100) + line("eth0", 5, 7) +
                      "short: 1 2 3 4 5 6 7 8\n" +        // fewer than 9 counters
                      "badrx: x 0 0 0 0 0 0 0 9 0\n" +    // unreadable receive counter
                      "badtx: 9 0 0 0 0 0 0 0 -1 0\n" +   // negative send counter
                      "wlan0:18446744073709551615 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0";  // no line feed
  std::istringstream in(table);
  auto got = parseProcNetDev(in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "lo");
  EXPECT_EQ(got[0].Rx, 100u);
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].Tx, 7u);
  EXPECT_EQ(got[2].Name, "wlan0");
  EXPECT_EQ(got[2].Rx, 18446744073709551615u);

  // A line over 64 KiB ends the read with what came before it.
  std::istringstream longer(line("eth0", 1, 2) + std::string(70000, 'x') + "\n" +
                            line("eth1", 3, 4));
  auto cut = parseProcNetDev(longer);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Name, "eth0");
}

TEST(Net, RatesBetweenSamplesResetsAndOrder) {
  testing::TempDir dir;
  const std::string path = dir / "dev";
  auto write = [&](const std::string& body) {
    std::ofstream(path, std::ios::trunc) << kHead << body;
  };
  testing::ManualClock clock(base::Time::FromUTC(2026, 12, 15, 10));
  Net net(path, clock.Func());
  EXPECT_TRUE(net.Last()->empty());

  write(line("lo", 1000, 1000) + line("eth0", 1'000'000, 500'000) + line("eth1", 0, 0));
  auto first = net.Sample();
  ASSERT_EQ(first->size(), 3u);
  // All rates 0 the first time: equal sums go by name.
  EXPECT_EQ((*first)[0].Name, "eth0");
  EXPECT_EQ((*first)[1].Name, "eth1");
  EXPECT_EQ((*first)[2].Name, "lo");
  EXPECT_TRUE((*first)[2].Loopback);
  EXPECT_EQ((*first)[0].RxBytes, 1'000'000u);
  for (const auto& r : *first) EXPECT_EQ(r.RxMbits + r.TxMbits, 0.0) << r.Name;

  // 2 s later: eth0 received 2,000,000 bytes (8 Mbit/s) and its send counter
  // went down (reset: 0); lo moved a little; eth1 vanished, wg0 is new.
  clock.Add(2s);
  write(line("lo", 1250, 1000) + line("eth0", 3'000'000, 100) + line("wg0", 9'000'000, 0));
  auto second = net.Sample();
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0].Name, "eth0");
  EXPECT_DOUBLE_EQ((*second)[0].RxMbits, 8.0);
  EXPECT_DOUBLE_EQ((*second)[0].TxMbits, 0.0);
  EXPECT_EQ((*second)[1].Name, "lo");
  EXPECT_DOUBLE_EQ((*second)[1].RxMbits, 0.001);
  EXPECT_EQ((*second)[2].Name, "wg0");  // new: rate 0
  EXPECT_EQ((*second)[2].RxMbits, 0.0);
  // The first list was not touched by the second sample.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[1].Name, "eth1");

  // The next sample after the reset shows a normal send rate again.
  clock.Add(1s);
  write(line("eth0", 3'000'000, 125'100));
  auto third = net.Sample();
  ASSERT_EQ(third->size(), 1u);
  EXPECT_DOUBLE_EQ((*third)[0].TxMbits, 1.0);

  // A table that cannot be read answers empty and leaves the last list.
  std::filesystem::remove(path);
  EXPECT_TRUE(net.Sample()->empty());
  EXPECT_EQ(net.Last(), third);

  // No time between two samples: rates 0, not a division by zero.
  write(line("eth0", 4'000'000, 0));
  net.Sample();
  write(line("eth0", 5'000'000, 0));
  EXPECT_EQ((*net.Sample())[0].RxMbits, 0.0);
}

TEST(Net, JSONForm) {
  IfaceRate r{"lo", 1.5, 0, 10, 20, true};
  EXPECT_EQ(base::json_encode(ToJSON(r)),
            R"({"name":"lo","rx_mbits":1.5,"tx_mbits":0,"rx_bytes":10,"tx_bytes":20,"loopback":true})");
  r.Loopback = false;
  EXPECT_EQ(base::json_encode(ToJSON(r)),
            R"({"name":"lo","rx_mbits":1.5,"tx_mbits":0,"rx_bytes":10,"tx_bytes":20})");
}

TEST(Net, RealTableHasLoopback) {
  Net net;
  auto got = net.Sample();
  bool lo = false;
  for (const auto& r : *got) lo = lo || r.Loopback;
  EXPECT_TRUE(lo);
}

}  // namespace
}  // namespace korvanta::health
