#include "discovery/transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/error.h"
#include "onvif/device.h"
#include "onvif/wsse.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::discovery {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

const std::string kEnv = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
const std::string kEnd = "</s:Body></s:Envelope>";

TEST(ValidateSOAPResponse, Table) {
  struct Case {
    std::string body, request;
    bool allowFault;
    std::string want;  // empty: passes
  } cases[] = {
      {kEnv + "<tds:GetCapabilitiesResponse/>" + kEnd, "", false, ""},
      {kEnv + "<tds:GetProfilesResponse/>" + kEnd, "GetProfiles", false, ""},
      {kEnv + "<tds:GetProfilesResponse/>" + kEnd, "GetStreamUri", false,
       "камера не подтвердила команду ONVIF"},
      {kEnv + "<x:Response/>" + kEnd, "", false, ""},
      {kEnv + "<x:Other/>" + kEnd, "", false, "камера не подтвердила команду ONVIF"},
      {"", "", false, "камера не подтвердила команду ONVIF"},
      {kEnv + "<s:Fault><s:Reason><s:Text>нет</s:Text></s:Reason></s:Fault>" + kEnd, "", true, ""},
      {kEnv + "<s:Fault><s:Reason><s:Text>нет</s:Text></s:Reason></s:Fault>" + kEnd, "", false,
       "камера отказала: нет"},
      {kEnv + "<a>" + kEnd, "", false, "повреждён ответ ONVIF: XML syntax error"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf([&] { validateSOAPResponse(c.body, c.request, c.allowFault); });
    if (c.want.empty()) {
      EXPECT_EQ(got, "(no error)") << c.body;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.body << " → " << got;
    }
  }
}

TEST(SoapFault, ReasonThenPrefixedCode) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized"
       "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\"> Sender not authorized "
       "</s:Text></s:Reason></s:Fault>",
       "Sender not authorized"},
      // SOAP 1.1.
      {"<Fault><faultcode>Client</faultcode><faultstring>bad</faultstring></Fault>", "bad"},
      // Empty reason: the first prefixed code value, not the subcode.
      {"<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>ter:Action"
       "</s:Value></s:Subcode></s:Code><s:Reason><s:Text></s:Text></s:Reason></s:Fault>",
       "s:Receiver"},
      {"<Fault><Code><Value>Sender</Value></Code></Fault>", "причина не названа"},
      {"", "причина не названа"},
      // Lenient: an unclosed fault still gives its text.
      {"<s:Fault><s:Reason><s:Text>half &bogus; text</s:Text>", "half &bogus; text"},
  };
  for (const auto& c : cases) EXPECT_EQ(soapFault(c.body), c.want) << c.body;
}

TEST(SoapNames, RequestNameAndFault) {
  EXPECT_EQ(soapRequestName("<trt:GetStreamUri><x/></trt:GetStreamUri>"), "GetStreamUri");
  EXPECT_EQ(soapRequestName(""), "");
  EXPECT_EQ(soapRequestName("not xml"), "");
  EXPECT_TRUE(soapResponseFault(kEnv + "<s:FAULT/>" + kEnd));
  // A fault before a syntax error counts; after it, it does not.
  EXPECT_TRUE(soapResponseFault("<a><s:Fault/><b></a>"));
  EXPECT_FALSE(soapResponseFault("<a><b></a><s:Fault/>"));
}

TEST(ParseProfiles, FieldsAndNames) {
  std::string body =
      "<trt:GetProfilesResponse><trt:Profiles token=\"p1\"><tt:Name>Main</tt:Name>"
      "<tt:VideoEncoderConfiguration token=\"e1\"><tt:Name>enc</tt:Name><tt:Encoding>H264"
      "</tt:Encoding><tt:Resolution><tt:Width> 1920 </tt:Width><tt:Height>1080</tt:Height>"
      "</tt:Resolution><tt:Quality>4.5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25"
      "</tt:FrameRateLimit><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:H264>"
      "<tt:GovLength>x50</tt:GovLength></tt:H264></tt:VideoEncoderConfiguration></trt:Profiles>"
      // No resolution; the first name is a configuration's.
      "<trt:Profiles token=p2><tt:VideoSourceConfiguration><tt:Name>src</tt:Name>"
      "</tt:VideoSourceConfiguration><tt:Name>Sub</tt:Name><tt:VideoEncoderConfiguration "
      "token=\"e2\"><tt:Encoding>JPEG</tt:Encoding></tt:VideoEncoderConfiguration>"
      "</trt:Profiles><trt:Profiles token=\"p3\"><tt:Name>cut";
  auto ps = parseProfiles(body);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].Token, "p1");
  EXPECT_EQ(ps[0].Name, "Main");
  EXPECT_EQ(ps[0].EncoderToken, "e1");
  EXPECT_EQ(ps[0].Encoding, "H264");
  EXPECT_EQ(ps[0].Width, 1920);
  EXPECT_EQ(ps[0].Height, 1080);
  EXPECT_EQ(ps[0].FPS, 25);
  EXPECT_EQ(ps[0].Bitrate, 4096);
  EXPECT_EQ(ps[0].Gop, 0);  // "x50" does not parse
  EXPECT_EQ(ps[0].Quality, 4.5);
  EXPECT_EQ(ps[1].Token, "p2");
  EXPECT_EQ(ps[1].Name, "src");
  EXPECT_EQ(ps[1].Width, 0);
  EXPECT_EQ(ps[1].Encoding, "JPEG");
  EXPECT_EQ(ps[2].Token, "p3");
  EXPECT_EQ(ps[2].Name, "");
}

TEST(ParseStreamURI, FirstRtspElseLast) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<MediaUri><Uri> rtsp://a/1 </Uri></MediaUri>", "rtsp://a/1"},
      {"<Uri>http://x</Uri><Uri>rtsp://b</Uri>", "rtsp://b"},
      {"<Uri>rtsps://secure/1</Uri>", "rtsps://secure/1"},
      {"<Uri>RTSP://upper</Uri><Other>z</Other>", "RTSP://upper"},
      {"<none/>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStreamURI(c.body), c.want) << c.body;
}

TEST(ParseDeviceInfo, LeavesFirstValueWins) {
  auto m = parseDeviceInfo(
      "<tds:GetDeviceInformationResponse><tds:Manufacturer> Acme </tds:Manufacturer>"
      "<tds:Model>M1</tds:Model><tds:Model>M2</tds:Model><tds:SerialNumber></tds:SerialNumber>"
      "<tds:FirmwareVersion>1.0");
  std::map<std::string, std::string> want = {{"manufacturer", "Acme"}, {"model", "M1"}};
  EXPECT_EQ(m, want);
}

TEST(Numbers, AtoiAtof) {
  EXPECT_EQ(atoi(" 42 "), 42);
  EXPECT_EQ(atoi("-7"), -7);
  EXPECT_EQ(atoi("4.5"), 0);
  EXPECT_EQ(atoi(""), 0);
  EXPECT_EQ(atof(" 2.5"), 2.5);
  EXPECT_EQ(atof("x"), 0);
}

// --- against the test device ---

std::string deep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<a>";
  for (int i = 0; i < n; ++i) s += "</a>";
  return s;
}

onvif::Device open(testing::TestDevice& d, base::Context ctx, base::Duration limit = 6s,
                   std::string user = "admin", std::string pass = "secret") {
  onvifTransport t{ctx};
  onvif::HttpClient client{limit, t.Sender()};
  return base::RunSync(onvif::Device::Open(d.HostPort(), user, pass, client));
}

std::string callError(const onvif::Device& dev, onvif::Request r) {
  return ErrorOf([&] { base::RunSync(dev.Call(r)); });
}

void script(testing::TestDevice& d, nlohmann::json j) { d.Control("script", j.dump()); }

class DeviceTransport : public ::testing::Test {
 protected:
  testing::TestDevice dev{{"admin", "secret", "rtsp://127.0.0.1:8554/main", ""}};
};

TEST_F(DeviceTransport, TypedRequestsReachTheirServices) {
  onvif::Device d = open(dev, base::Context());
  EXPECT_EQ(d.Endpoint("media"), "http://" + dev.HostPort() + "/onvif/media_service");
  EXPECT_EQ(d.Endpoint("io"), "http://" + dev.HostPort() + "/onvif/deviceio_service");
  EXPECT_EQ(ErrorOf([&] { d.Endpoint("analytics"); }), "target endpoint service not found");

  auto info = parseDeviceInfo(base::RunSync(d.Call(onvif::GetDeviceInformation())).Body);
  EXPECT_EQ(info["manufacturer"], "Testmaker");
  EXPECT_EQ(info["serialnumber"], "SN0001");
  auto profiles = parseProfiles(base::RunSync(d.Call(onvif::GetProfiles())).Body);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].EncoderToken, "enc_main");
  EXPECT_EQ(profiles[0].Width, 1920);
  EXPECT_EQ(parseStreamURI(base::RunSync(d.Call(onvif::GetStreamUri("main"))).Body),
            "rtsp://127.0.0.1:8554/main");
  EXPECT_NE(base::RunSync(d.Call(onvif::GetVideoEncoderConfigurationOptions("enc_main", "main")))
                .Body.find("GovLengthRange"),
            std::string::npos);
  // PTZ: a preset made with an escaped name is reached again.
  std::string set = base::RunSync(d.Call(onvif::SetPreset("main", "<Ворота & двор>", ""))).Body;
  EXPECT_NE(set.find("PresetToken>3<"), std::string::npos) << set;
  EXPECT_NE(base::RunSync(d.Call(onvif::GetPresets("main"))).Body.find("&lt;Ворота &amp; двор&gt;"),
            std::string::npos);
  base::RunSync(d.Call(onvif::GotoPreset("main", "3")));
  EXPECT_TRUE(callError(d, onvif::GotoPreset("main", "99")).starts_with("ONVIF: HTTP 400"));
  base::RunSync(d.Call(onvif::ContinuousMove("main", {0.5, -0.25, 0}, "PT1S")));
  base::RunSync(d.Call(onvif::Stop("main")));
  base::RunSync(d.Call(onvif::GetConfigurations()));
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;
  EXPECT_EQ(dev.Count("GotoPreset"), 2);
}

TEST_F(DeviceTransport, CapabilitiesWithAClosedPortStillReachTheDevice) {
  dev.Control("config", R"({"xaddr_host": "127.0.0.1:1"})");
  onvif::Device d = open(dev, base::Context());
  for (const auto& [name, addr] : d.Endpoints()) {
    EXPECT_TRUE(addr.starts_with("http://" + dev.HostPort() + "/")) << name << " " << addr;
  }
  base::RunSync(d.Call(onvif::GetProfiles()));
  EXPECT_EQ(dev.Count("GetProfiles"), 1);
}

TEST_F(DeviceTransport, OpenFailsWithItsText) {
  const std::string want = "camera is not available at " + dev.HostPort() +
                           " or it does not support ONVIF services";
  EXPECT_EQ(ErrorOf([&] { open(dev, base::Context(), 6s, "admin", "wrong"); }), want);
  EXPECT_EQ(ErrorOf([&] { open(dev, base::Context(), 6s, "", ""); }), want);
  EXPECT_EQ(dev.Requests().back().auth, "missing");
}

TEST_F(DeviceTransport, AnswerChecks) {
  onvif::Device d = open(dev, base::Context());
  const std::string fault200 = R"({"action": "GetProfiles", "status": 200, "fault":
      {"code": "Receiver", "subcode": "ter:Busy", "reason": "занято"}})";
  struct Case {
    nlohmann::json script;
    std::string want;  // prefix; empty: passes
  } cases[] = {
      {{{"action", "GetProfiles"}, {"size", 1048576}}, ""},
      {{{"action", "GetProfiles"}, {"size", 1048577}}, "слишком большой ответ ONVIF"},
      {nlohmann::json::parse(fault200), "камера отказала: занято"},
      {{{"action", "GetProfiles"}, {"status", 500}, {"fault", {{"reason", "x"}}}}, "ONVIF: HTTP 500"},
      {{{"action", "GetProfiles"}, {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
       "ONVIF: HTTP 302"},
      {{{"action", "GetProfiles"}, {"body", kEnv + "<trt:Nothing/>" + kEnd}},
       "камера не подтвердила команду ONVIF"},
      {{{"action", "GetProfiles"}, {"body", ""}}, "камера не подтвердила команду ONVIF"},
      {{{"action", "GetProfiles"},
        {"body", "<!DOCTYPE e [<!ENTITY x \"y\">]>" + kEnv + "<r>&x;</r>" + kEnd}},
       "повреждён ответ ONVIF: XML syntax error"},
      {{{"action", "GetProfiles"}, {"body", kEnv + "<r>&x;</r>" + kEnd}},
       "повреждён ответ ONVIF: XML syntax error"},
      {{{"action", "GetProfiles"},
        {"body", kEnv + deep(200) + kEnd}},
       "повреждён ответ ONVIF: XML syntax error"},
  };
  for (const auto& c : cases) {
    script(dev, c.script);
    std::string got = callError(d, onvif::GetProfiles());
    if (c.want.empty()) {
      EXPECT_EQ(got, "(no error)") << c.script.dump().substr(0, 200);
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.script.dump().substr(0, 200) << " → " << got;
    }
  }
}

TEST_F(DeviceTransport, HalfSentBodyEndsAtTheLimitOrTheCallersEnd) {
  // The handle's own time limit.
  onvif::Device d = open(dev, base::Context(), 1s);
  script(dev, {{"action", "GetProfiles"}, {"size", 4000}, {"half", true}});
  auto err = testing::FailureOf([&] { base::RunSync(d.Call(onvif::GetProfiles())); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << base::message(err);

  // The operation that opened the handle ends while the body is under way.
  base::Context op = base::Context().WithCancel();
  onvif::Device d2 = open(dev, op, 60s);
  script(dev, {{"action", "GetProfiles"}, {"size", 4000}, {"half", true}});
  std::thread stop([op] {
    std::this_thread::sleep_for(300ms);
    op.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  err = testing::FailureOf([&] { base::RunSync(d2.Call(onvif::GetProfiles())); });
  stop.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << base::message(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Once ended, the transport sends nothing more.
  int before = dev.Count("GetProfiles");
  EXPECT_TRUE(base::is(testing::FailureOf([&] { base::RunSync(d2.Call(onvif::GetProfiles())); }),
                       base::ErrCanceled));
  EXPECT_EQ(dev.Count("GetProfiles"), before);
}

// The device's own checks of the user name token.
TEST_F(DeviceTransport, DeviceRefusesTamperedTokens) {
  auto post = [&](const onvif::UsernameToken& t) {
    std::string env = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + std::string(onvif::kSoapNS) +
                      "\"><s:Header>" + onvif::SecurityElement(t) +
                      "</s:Header><s:Body><tds:GetDeviceInformation xmlns:tds=\"" +
                      std::string(onvif::kDeviceNS) + "\"/></s:Body></s:Envelope>";
    return testing::HttpExchange(dev.Port(), "POST", "/onvif/device_service", env);
  };
  onvif::UsernameToken good = onvif::NewToken("admin", "secret");
  onvif::UsernameToken tampered = good;
  tampered.Nonce[0] ^= 1;
  onvif::UsernameToken stale =
      onvif::MakeToken("admin", "secret", base::RandomBytes(16), "2024-01-02T03:04:05.678Z");
  EXPECT_NE(post(tampered).find("ter:NotAuthorized"), std::string::npos);
  EXPECT_NE(post(good).find("GetDeviceInformationResponse"), std::string::npos);
  std::string again = post(good);
  EXPECT_NE(again.find("s:Sender"), std::string::npos);
  EXPECT_NE(again.find("ter:NotAuthorized"), std::string::npos);
  EXPECT_NE(post(stale).find("ter:NotAuthorized"), std::string::npos);
  std::vector<std::string> auths;
  for (const auto& r : dev.Requests()) auths.push_back(r.auth);
  EXPECT_EQ(auths, (std::vector<std::string>{"digest", "ok", "replay", "stale"}));
}

TEST_F(DeviceTransport, WrongNamespaceIsASenderFault) {
  std::string env = "<s:Envelope xmlns:s=\"" + std::string(onvif::kSoapNS) + "\"><s:Header>" +
                    onvif::SecurityElement(onvif::NewToken("admin", "secret")) +
                    "</s:Header><s:Body><trt:GetProfiles xmlns:trt=\"urn:wrong\"/></s:Body>"
                    "</s:Envelope>";
  std::string reply = testing::HttpExchange(dev.Port(), "POST", "/onvif/media_service", env);
  EXPECT_NE(reply.find("s:Sender"), std::string::npos) << reply;
  EXPECT_EQ(dev.Requests().back().status, 400);
}

}  // namespace
}  // namespace korvanta::discovery
