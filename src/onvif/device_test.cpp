#include "onvif/device.h"

#include <gtest/gtest.h>

namespace korvanta::onvif {
namespace {

TEST(ReplaceHost, KeepsSchemeAndPath) {
  EXPECT_EQ(ReplaceHost("http://192.168.0.9:8080/onvif/media", "127.0.0.1:5"),
            "http://127.0.0.1:5/onvif/media");
  EXPECT_EQ(ReplaceHost("http://10.0.0.1", "h:1"), "http://h:1");
  EXPECT_EQ(ReplaceHost("no scheme", "h:1"), "no scheme");
}

TEST(ParseCapabilities, NamesByHoldingElement) {
  auto m = ParseCapabilities(
      "<s:Envelope><s:Body><tds:GetCapabilitiesResponse><tds:Capabilities>"
      "<tt:Device><tt:XAddr>http://a/onvif/device_service</tt:XAddr></tt:Device>"
      "<tt:Events><tt:XAddr> http://a/onvif/events </tt:XAddr><tt:WSPullPointSupport>true"
      "</tt:WSPullPointSupport></tt:Events>"
      "<tt:Media><tt:XAddr>http://a/onvif/media</tt:XAddr></tt:Media>"
      "<tt:Extension><tt:DeviceIO><tt:XAddr>http://a/onvif/io</tt:XAddr></tt:DeviceIO></tt:Extension>"
      "</tds:Capabilities></tds:GetCapabilitiesResponse></s:Body></s:Envelope>");
  std::map<std::string, std::string> want = {{"device", "http://a/onvif/device_service"},
                                             {"events", "http://a/onvif/events"},
                                             {"media", "http://a/onvif/media"},
                                             {"deviceio", "http://a/onvif/io"}};
  EXPECT_EQ(m, want);
}

}  // namespace
}  // namespace korvanta::onvif
