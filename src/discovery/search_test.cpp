#include <gtest/gtest.h>

#include "discovery/scan.h"
#include "discovery/wsdiscovery.h"
#include "support/check.h"

namespace korvanta::discovery {
namespace {

using testing::ErrorOf;

TEST(Subnets, CheckNormaliseMerge) {
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("10.0." + std::to_string(i) + ".0/24");
  struct Case {
    std::vector<std::string> in;
    std::string want;  // the prefixes joined by blanks, or the error
  } cases[] = {
      {many, "не более 64 подсетей за один поиск"},
      {{"10.0.0.0/16"}, "10.0.0.0/16"},
      {{"10.0.0.0/15"}, "область поиска превышает 65536 IPv4 адресов"},
      {{"10.0.0.0/16", "10.1.0.0/16"}, "область поиска превышает 65536 IPv4 адресов"},
      {{"192.168.1.0/24", "192.168.1.77/25"}, "192.168.1.0/24"},
      {{"192.168.1.128/25", "192.168.1.0/24"}, "192.168.1.0/24"},
      {{"192.168.1.128/25", "10.0.0.1/32", "192.168.1.0/24"}, "10.0.0.1/32 192.168.1.0/24"},
      {{"10.0.0.1/32", "10.1.0.0/16"}, "область поиска превышает 65536 IPv4 адресов"},
      {{"192.168.1.77/24", "10.0.0.7/31"}, "192.168.1.0/24 10.0.0.6/31"},
      {{"fe80::/64"}, "неверная IPv4 подсеть: \"fe80::/64\""},
      {{"::ffff:10.0.0.0/120"}, "неверная IPv4 подсеть: \"::ffff:10.0.0.0/120\""},
      {{"10.0.0.0/24", "300.0.0.0/24"}, "неверная IPv4 подсеть: \"300.0.0.0/24\""},
      {{"10.0.0.1"}, "неверная IPv4 подсеть: \"10.0.0.1\""},
      {{"10.0.0.0/33"}, "неверная IPv4 подсеть: \"10.0.0.0/33\""},
      {{"010.0.0.0/24"}, "неверная IPv4 подсеть: \"010.0.0.0/24\""},
      {{"a\n/24"}, "неверная IPv4 подсеть: \"a\\n/24\""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      for (const Prefix& p : scanNetworks(c.in)) got += (got.empty() ? "" : " ") + p.String();
      EXPECT_EQ(ErrorOf([&] { ValidateSubnets(c.in); }), "(no error)");
    } catch (const std::exception& e) {
      got = e.what();
      EXPECT_EQ(ErrorOf([&] { ValidateSubnets(c.in); }), got);
    }
    EXPECT_EQ(got, c.want) << (c.in.empty() ? "" : c.in[0]);
  }
}

TEST(Subnets, HostsOfAPrefix) {
  struct Case {
    std::string prefix;
    std::uint32_t count;
    std::string first;
  } cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1/32"},
      {"192.168.1.8/30", 2, "192.168.1.9/32"},
      {"192.168.1.8/31", 2, "192.168.1.8/32"},
      {"192.168.1.9/32", 1, "192.168.1.9/32"},
      {"10.5.0.0/16", 65534, "10.5.0.1/32"},
  };
  for (const auto& c : cases) {
    auto [first, last] = hostRange(scanNetworks({c.prefix}).at(0));
    EXPECT_EQ(last - first + 1, c.count) << c.prefix;
    EXPECT_EQ((Prefix{first, 32}).String(), c.first);
  }
}

std::string match(std::string xaddrs, std::string scopes) {
  return "<d:ProbeMatches><d:ProbeMatch><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>";
}

TEST(ProbeMatch, Reading) {
  struct Case {
    std::string text;
    std::string host, xaddr, model, vendorID;
    std::vector<int> ports;
  } cases[] = {
      {match(" http://10.0.0.5:8080/onvif/device_service http://[fe80::1]/x ", ""), "10.0.0.5",
       "http://10.0.0.5:8080/onvif/device_service", "", "generic-onvif", {8080}},
      {match("https://10.0.0.6/onvif", "onvif://www.onvif.org/hardware/HW-1 "
                                       "onvif://www.onvif.org/name/Front%20Door/"),
       "10.0.0.6", "https://10.0.0.6/onvif", "Front Door", "generic-onvif", {80}},
      {match("http://10.0.0.7/", "onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/HW"),
       "10.0.0.7", "http://10.0.0.7/", "Front Door", "generic-onvif", {80}},
      {match("http://10.0.0.8/", "onvif://www.onvif.org/hardware/HW onvif://x/MfrHIKVISION"), "10.0.0.8",
       "http://10.0.0.8/", "HW", "hikvision", {80}},
      // No host in the address: the sender's, port 80.
      {match("http://:8080/x", ""), "192.0.2.1", "http://:8080/x", "", "generic-onvif", {80}},
      {"<a:xaddrs>http://10.0.0.9:81</a:xaddrs>", "10.0.0.9", "http://10.0.0.9:81", "", "generic-onvif", {81}},
  };
  for (const auto& c : cases) {
    auto d = parseProbeMatch(c.text, "192.0.2.1");
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->Host, c.host);
    EXPECT_EQ(d->XAddr, c.xaddr);
    EXPECT_EQ(d->Model, c.model);
    EXPECT_EQ(d->VendorID, c.vendorID);
    EXPECT_EQ(d->Vendor, c.vendorID == "hikvision" ? "Hikvision" : "ONVIF-устройство");
    EXPECT_EQ(d->Ports, c.ports);
    EXPECT_EQ(d->Found, std::vector<std::string>{"WS-Discovery"});
    EXPECT_EQ(d->Confidence, "onvif");
  }
  EXPECT_FALSE(parseProbeMatch("<d:Probe/>", "192.0.2.1"));
  EXPECT_FALSE(parseProbeMatch(match("  ", "x"), "192.0.2.1"));

  struct HP {
    std::string in, host;
    int port;
  } hps[] = {{"http://h:8080/x", "h", 8080}, {"https://h/x", "h", 80}, {"h:abc", "h", 80},
             {"h:81x", "h", 81},            {"[fe80::1]:81", "fe80::1", 81}, {"fe80::1", "fe80::1", 80}};
  for (const auto& c : hps) EXPECT_EQ(parseHostPort(c.in), std::make_pair(c.host, c.port)) << c.in;
  EXPECT_EQ(lastPathSegment("onvif://www.onvif.org/name/Front%20Door/"), "Front Door");
  EXPECT_EQ(lastPathSegment("plain"), "plain");
}

TEST(Collector, MergesByHostAndSortsAsText) {
  Collector c;
  Device scan;
  scan.Host = "10.0.0.2";
  scan.Ports = {554, 80};
  scan.Vendor = "Dahua";
  scan.VendorID = "dahua";
  scan.Found = {"скан подсети"};
  scan.Confidence = "http";
  c.Add(scan);
  Device wsd;
  wsd.Host = "10.0.0.2";
  wsd.Ports = {8080, 80};
  wsd.Vendor = "ONVIF-устройство";
  wsd.VendorID = "generic-onvif";
  wsd.Model = "TD-1";
  wsd.XAddr = "http://10.0.0.2:8080/onvif/device_service";
  wsd.Found = {"WS-Discovery"};
  wsd.Confidence = "onvif";
  c.Add(wsd);
  Device later = scan;  // a port-only record does not take the maker back
  later.Vendor = "x";
  later.MAC = "aa";
  later.PTZ = true;
  c.Add(later);
  Device other;
  other.Host = "10.0.0.10";
  other.Ports = {554};
  c.Add(other);
  auto got = c.Sorted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Host, "10.0.0.10");
  const Device& d = got[1];
  EXPECT_EQ(d.Ports, (std::vector<int>{80, 554, 8080}));
  EXPECT_EQ(d.Found, (std::vector<std::string>{"скан подсети", "WS-Discovery"}));
  EXPECT_EQ(d.Vendor, "ONVIF-устройство");
  EXPECT_EQ(d.Model, "TD-1");
  EXPECT_EQ(d.XAddr, wsd.XAddr);
  EXPECT_EQ(d.Confidence, "onvif");
  EXPECT_EQ(d.MAC, "aa");
  EXPECT_TRUE(d.PTZ);
}

}  // namespace
}  // namespace korvanta::discovery
