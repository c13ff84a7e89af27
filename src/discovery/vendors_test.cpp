#include "discovery/vendors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/check.h"

namespace korvanta::discovery {
namespace {

TEST(VendorBook, ListsTheRowsAsTheGoldenFile) {
  std::ifstream f(KORVANTA_DISCOVERY_TESTDATA "/vendors.json");
  std::stringstream golden;
  golden << f.rdbuf();
  nlohmann::ordered_json got = Vendors();
  EXPECT_EQ(got.dump(2) + "\n", golden.str());
}

TEST(VendorBook, MarkersAndIDs) {
  struct Case {
    std::string text, want;  // want empty: no row
  } cases[] = {
      {"Server: App-webs/ <title>login</title>", "hikvision"},
      {"dahua and HIKVISION", "hikvision"},  // the earlier row wins
      {"DahuaRtspServer", "dahua"},
      {"web service", "rvi"},  // a short marker matches inside words
      {"nothing to see", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto v = VendorByMarkers(c.text);
    EXPECT_EQ(v ? v->ID : "", c.want) << c.text;
  }
  EXPECT_TRUE(VendorByID("axis"));
  EXPECT_FALSE(VendorByID("Axis"));
  EXPECT_EQ(VendorByID(kGenericID)->Title, "Универсальная ONVIF");
}

TEST(VendorBook, StreamURLs) {
  const Vendor dahua = *VendorByID("dahua");
  const Vendor hik = *VendorByID("hikvision");
  const Vendor generic = *VendorByID(kGenericID);
  struct Case {
    const Vendor* v;
    std::string host;
    int port;
    std::string role, user, pass, want;
  } cases[] = {
      {&dahua, "192.168.1.108", 0, "main", "admin", "",
       "rtsp://admin:@192.168.1.108:554/cam/realmonitor?channel=1&subtype=0"},
      {&dahua, "192.168.1.108", 8554, "sub", "", "x",
       "rtsp://192.168.1.108:8554/cam/realmonitor?channel=1&subtype=1"},
      {&hik, "cam", 554, "", "ad@m", "p@ss:w/rd?",
       "rtsp://ad%40m:p%40ss%3Aw%2Frd%3F@cam:554/Streaming/Channels/101"},
      {&hik, "fe80::1", 554, "main", "", "", "rtsp://[fe80::1]:554/Streaming/Channels/101"},
      {&generic, "cam", 554, "main", "a", "b", ""},
      {&generic, "cam", 554, "sub", "a", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v->StreamURL(c.host, c.port, c.role, c.user, c.pass), c.want) << c.want;
  }
}

TEST(VendorBook, ADamagedBookStopsTheStart) {
  EXPECT_EQ(testing::ErrorOf([] { parseVendorBook("{\"vendors\": [}"); })
                .rfind("discovery: справочник вендоров испорчен: ", 0),
            0u);
  EXPECT_EXIT(mustLoadVendorBook("not json"), ::testing::ExitedWithCode(1),
              "discovery: справочник вендоров испорчен: ");
}

}  // namespace
}  // namespace korvanta::discovery
