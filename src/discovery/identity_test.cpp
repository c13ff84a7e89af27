#include "discovery/identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/json.h"
#include "discovery/connect.h"
#include "discovery/quality.h"
#include "discovery/vendors.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::discovery {
namespace {

using testing::ErrorOf;

Device rec(std::string host, std::vector<int> ports, std::string vendorID = "", std::string xaddr = "") {
  Device d;
  d.Host = std::move(host);
  d.Ports = std::move(ports);
  d.VendorID = std::move(vendorID);
  d.XAddr = std::move(xaddr);
  return d;
}

TEST(AssignRoles, ByArea) {
  struct Case {
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> want;
  } cases[] = {
      {{{1920, 1080}, {640, 360}}, {"main", "sub"}},
      // The smallest is wider than 1024: the last other profile is sub.
      {{{1920, 1080}, {1280, 720}, {1280, 960}}, {"main", "", "sub"}},
      {{{0, 0}, {0, 0}}, {"main", "sub"}},
      {{{0, 0}, {0, 0}, {0, 0}}, {"main", "", "sub"}},
      {{{640, 360}}, {"main"}},
      {{{640, 360}, {1920, 1080}, {320, 240}}, {"", "main", "sub"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<StreamCandidate> cs;
    for (auto [w, h] : c.sizes) cs.push_back({"stale", "u", "", w, h, "onvif"});
    assignRoles(cs);
    std::vector<std::string> got;
    for (const auto& s : cs) got.push_back(s.Role);
    EXPECT_EQ(got, c.want) << c.sizes.size();
  }
}

TEST(Addresses, CredentialsPortsAndSameStream) {
  struct Cred {
    std::string uri, user, password, want;
  } creds[] = {
      {"rtsp://10.0.0.1/a?b=1", "admin", "p@s:s", "rtsp://admin:p%40s%3As@10.0.0.1/a?b=1"},
      {"rtsp://10.0.0.1/a", "admin", "", "rtsp://admin:@10.0.0.1/a"},
      {"rtsps://h:322/x", "u", "p", "rtsps://u:p@h:322/x"},
      {"rtsp://other:pw@h/x", "admin", "p", "rtsp://other:pw@h/x"},
      {"http://h/x", "admin", "p", "http://h/x"},
      {"rtsp://h/x", "", "p", "rtsp://h/x"},
      {"not a url", "admin", "p", "not a url"},
  };
  for (const auto& c : creds) EXPECT_EQ(withCredentials(c.uri, c.user, c.password), c.want) << c.uri;

  Device scanned = rec("10.0.0.5", {554, 8000}, kGenericID);
  EXPECT_EQ(onvifPort(scanned), 8000);
  scanned.Ports = {554, 443};
  EXPECT_EQ(onvifPort(scanned), 80);
  EXPECT_EQ(mediaEndpoint(scanned), "http://10.0.0.5:80/onvif/media_service");
  Device reolink = rec("10.0.0.6", {80, 8000}, "reolink");
  EXPECT_EQ(onvifPort(reolink), 8000);
  Device plain = rec("10.0.0.7", {554, 2020});
  EXPECT_EQ(mediaEndpoint(plain), "http://10.0.0.7:2020/onvif/media_service");
  Device withXAddr = rec("10.0.0.8", {80}, "", "http://10.0.0.8:8080/onvif/device_service");
  EXPECT_EQ(mediaEndpoint(withXAddr), "http://10.0.0.8:8080/onvif/media_service");
  Device secure = rec("10.0.0.9", {}, "", "https://10.0.0.9:443/onvif/device_service");
  EXPECT_EQ(mediaEndpoint(secure), "http://10.0.0.9:443/onvif/media_service");
  Device v6 = rec("fe80::1", {80});
  EXPECT_EQ(mediaEndpoint(v6), "http://[fe80::1]:80/onvif/media_service");

  EXPECT_TRUE(sameStream("rtsp://a:b@h1:554/x?y=1", "rtsp://h2/x?y=1"));
  EXPECT_FALSE(sameStream("rtsp://h/x?y=1", "rtsp://h/x?y=2"));
  EXPECT_FALSE(sameStream("rtsp://h/x", "rtsp://h/z"));
}

TEST(Templates, RowAndPort) {
  Device d = rec("10.0.0.5", {80, 8554}, "dahua");
  auto got = streamsViaTemplates(d, "admin", "pw");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Role, "main");
  EXPECT_EQ(got[0].URI, "rtsp://admin:pw@10.0.0.5:8554/cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(got[1].Role, "sub");
  EXPECT_EQ(got[1].Source, "шаблон Dahua");
  d.VendorID = kGenericID;
  EXPECT_TRUE(streamsViaTemplates(d, "admin", "pw").empty());
  d.VendorID = "nobody";
  EXPECT_TRUE(streamsViaTemplates(d, "admin", "pw").empty());
}

TEST(JSON, KeysInOrderAndOmissions) {
  Device d = rec("10.0.0.5", {554}, kGenericID);
  d.Vendor = "неизвестен";
  d.Found = {"скан подсети"};
  d.Confidence = "порт";
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(d)),
            R"({"host":"10.0.0.5","ports":[554],"vendor":"неизвестен","vendor_id":"generic-onvif",)"
            R"("found_by":["скан подсети"],"confidence":"порт"})");
  d.MAC = "m";
  d.Model = "M";
  d.Firmware = "F";
  d.Serial = "S";
  d.XAddr = "x";
  d.PTZ = true;
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(d)),
            R"({"host":"10.0.0.5","ports":[554],"mac":"m","vendor":"неизвестен",)"
            R"("vendor_id":"generic-onvif","model":"M","firmware":"F","serial":"S","xaddr":"x",)"
            R"("ptz":true,"found_by":["скан подсети"],"confidence":"порт"})");

  ConnectResult r;
  r.Host = "h";
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(r)),
            R"({"host":"h","ptz":false,"streams":[],"attempts":[]})");
  r.Streams.push_back({"main", "rtsp://h/x", "", 640, 360, "задан вручную"});
  r.Attempts.push_back({"rtsp://admin:•••@h/x", "задан вручную", true, "", 640, 360, 25, 900});
  r.Attempts.push_back({"rtsp://h/y", "шаблон Axis", false, "boom", 0, 0, 0, 0});
  r.Ports = {554};
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(r)),
            R"({"host":"h","ptz":false,"ports":[554],"streams":[{"role":"main","uri":"rtsp://h/x",)"
            R"("width":640,"height":360,"source":"задан вручную"}],"attempts":[{"uri":)"
            R"("rtsp://admin:•••@h/x","source":"задан вручную","ok":true,"width":640,"height":360,)"
            R"("fps":25,"kbps":900},{"uri":"rtsp://h/y","source":"шаблон Axis","ok":false,"error":"boom"}]})");
}

// --- against the test device ---

class Identity : public ::testing::Test {
 protected:
  testing::TestDevice dev{{"admin", "secret", "rtsp://127.0.0.1:8554/main", "rtsp://127.0.0.1:8554/sub"}};
  Device record() { return rec("127.0.0.1", {}, "", dev.DeviceURL()); }
};

TEST_F(Identity, FillsTheRecordAndKeepsItOnFailure) {
  dev.Control("config", R"({"info": {"Manufacturer": "HIKVISION Digital", "Model": "DS-2"}})");
  Device d = record();
  d.Found = {"WS-Discovery"};
  d.XAddr.clear();
  d.Ports = {dev.Port()};
  // No vendor row and an unknown port: the handle goes to port 80, which
  // nothing here serves.
  Device unreachable = d;
  unreachable.Host = "127.0.0.1";
  unreachable.Ports = {1};
  const std::string err =
      ErrorOf([&] { base::RunSync(Identify(base::Context(), unreachable, "admin", "secret")); });
  EXPECT_TRUE(err.starts_with("устройство не отвечает по ONVIF: ")) << err;
  EXPECT_EQ(unreachable.Confidence, "");

  d.XAddr = dev.DeviceURL();
  base::RunSync(Identify(base::Context(), d, "admin", "secret"));
  EXPECT_EQ(d.Model, "DS-2");
  EXPECT_EQ(d.Firmware, "1.2.3");
  EXPECT_EQ(d.Serial, "SN0001");
  EXPECT_EQ(d.Confidence, "onvif");
  EXPECT_TRUE(d.PTZ);
  EXPECT_EQ(d.Vendor, "Hikvision");
  EXPECT_EQ(d.VendorID, "hikvision");
  EXPECT_EQ(d.Found, (std::vector<std::string>{"WS-Discovery", "ONVIF"}));
  base::RunSync(Identify(base::Context(), d, "admin", "secret"));
  EXPECT_EQ(d.Found, (std::vector<std::string>{"WS-Discovery", "ONVIF"}));

  Device wrong = record();
  EXPECT_TRUE(ErrorOf([&] { base::RunSync(Identify(base::Context(), wrong, "admin", "bad")); })
                  .starts_with("устройство не отвечает по ONVIF: "));
  EXPECT_EQ(wrong.Model, "");
}

TEST_F(Identity, StreamsFromONVIFElseTemplates) {
  auto got = base::RunSync(streamsViaONVIF(base::Context(), record(), "admin", "secret"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].URI, "rtsp://admin:secret@127.0.0.1:8554/main");
  EXPECT_EQ(got[0].Role, "main");
  EXPECT_EQ(got[0].Profile, "MainStream");
  EXPECT_EQ(got[0].Width, 1920);
  EXPECT_EQ(got[1].Role, "sub");
  EXPECT_EQ(got[1].Source, "onvif");

  // One failed GetStreamUri only drops that profile.
  dev.Control("script", R"({"action": "GetStreamUri", "status": 500, "fault": {"reason": "x"}})");
  got = base::RunSync(streamsViaONVIF(base::Context(), record(), "admin", "secret"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Profile, "SubStream");

  dev.Control("script", R"({"action": "GetStreamUri", "count": 2, "status": 500, "fault": {"reason": "x"}})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(streamsViaONVIF(base::Context(), record(), "admin", "secret")); }),
            "ONVIF не дал адрес потока — задайте адрес вручную");
  dev.Control("config", R"({"profiles": []})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(streamsViaONVIF(base::Context(), record(), "admin", "secret")); }),
            "камера не отдала потоки по ONVIF — проверьте логин и пароль");
  dev.Control("script", R"({"action": "GetProfiles", "status": 500, "fault": {"reason": "x"}})");
  EXPECT_TRUE(ErrorOf([&] { base::RunSync(streamsViaONVIF(base::Context(), record(), "admin", "secret")); })
                  .starts_with("GetProfiles: "));

  // Streams never fails: the vendor row's templates stand in.
  Device d = record();
  d.VendorID = "hikvision";
  d.Ports = {554, 80};
  got = base::RunSync(Streams(base::Context(), d, "admin", "secret"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].URI, "rtsp://admin:secret@127.0.0.1:554/Streaming/Channels/101");
  EXPECT_EQ(got[1].Role, "sub");
  d.VendorID = kGenericID;
  EXPECT_TRUE(base::RunSync(Streams(base::Context(), d, "admin", "secret")).empty());
}

}  // namespace
}  // namespace korvanta::discovery
