#include "ptz/device.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::ptz {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

const std::string kEnv = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
const std::string kEnd = "</s:Body></s:Envelope>";
const std::string kFault =
    kEnv + "<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code><s:Reason>"
           "<s:Text xml:lang=\"en\">  no such preset </s:Text></s:Reason></s:Fault>" + kEnd;

TEST(ReadResponse, Table) {
  struct Case {
    int status;
    std::string body;
    bool tooLong;
    std::string want;  // empty: passes
  } cases[] = {
      {200, kEnv + "<tptz:GotoPresetResponse xmlns:tptz=\"x\"/>" + kEnd, false, ""},
      {401, kFault, false, "GotoPreset: камера ответила 401: no such preset"},
      {500, "oops", false, "GotoPreset: камера ответила 500: ответ без пояснения"},
      {200, kFault, false, "GotoPreset: no such preset"},
      {200, kEnv + kEnd, false, "GotoPreset: камера не подтвердила команду"},
      {200, kEnv + "<GotoPresetResponse>" + kEnd, false, "GotoPreset: повреждён ответ камеры"},
      {200, kEnv + kEnd, true, "GotoPreset: слишком большой ответ камеры"},
  };
  for (const auto& c : cases) {
    onvif::HttpResponse r;
    r.Status = c.status;
    r.Body = c.body;
    r.TooLong = c.tooLong;
    const std::string got = ErrorOf([&] { readResponse(r, "GotoPreset"); });
    if (c.want.empty()) {
      EXPECT_EQ(got, "(no error)") << c.body;
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
    }
  }
}

TEST(Readers, ProfilesTokensAndPresets) {
  struct ProfileCase {
    std::string body, want;
  } profiles[] = {
      {"<r><trt:Profiles token=\"a\"/><trt:Profiles token=\"b\"><tt:PTZConfiguration/>"
       "</trt:Profiles></r>", "b"},
      {"<r><Profiles token=\"a\"/><Profiles token=\"b\"/></r>", "a"},
      {"<r><Profiles/><Profiles token=\"b\"/></r>", "b"},
      {"<r><Profiles/><PTZConfiguration/></r>", ""},
      {"<r><Profile token=\"x\" Token=\"y\"><PTZConfiguration/></Profile></r>", "y"},
  };
  for (const auto& c : profiles) EXPECT_EQ(ptzProfile(c.body), c.want) << c.body;

  EXPECT_EQ(firstToken("<a><b token=\"\"/><c token=\"t1\"/></a>", "token"), "t1");
  EXPECT_EQ(firstToken("<a><tt:Token> t2 </tt:Token></a>", "token"), "t2");
  EXPECT_EQ(firstToken("<a><Name>x</Name></a>", "token"), "");
  EXPECT_EQ(firstToken("<r><tptz:PresetToken>7</tptz:PresetToken></r>", "presettoken"), "7");

  EXPECT_EQ(parsePresets("<r><Preset token=\"1\"><Name> Вход </Name></Preset>"
                         "<Preset token=\"2\"><Name></Name></Preset><Preset token=\"3\"/></r>"),
            (std::vector<Preset>{{"1", "Вход"}, {"2", ""}, {"3", ""}}));
  EXPECT_TRUE(parsePresets("<r><GetPresetsResponse/></r>").empty());
  // A broken answer keeps what came before the break.
  EXPECT_EQ(parsePresets("<r><Preset token=\"1\"><Name>a</Name></Preset><Preset token=\"2\"><"),
            (std::vector<Preset>{{"1", "a"}, {"2", ""}}));

  EXPECT_EQ(isoSeconds(0s), "PT3S");
  EXPECT_EQ(isoSeconds(900ms), "PT3S");
  EXPECT_EQ(isoSeconds(-2s), "PT3S");
  EXPECT_EQ(isoSeconds(2500ms), "PT2S");
}

class AgainstDevice : public ::testing::Test {
 protected:
  static testing::DeviceOptions opts() {
    testing::DeviceOptions o;
    o.user = "a&b";
    o.password = "pw";
    return o;
  }
  testing::TestDevice dev_{opts()};

  nlohmann::json moves() {
    return nlohmann::json::parse(testing::HttpExchange(dev_.Port(), "GET", "/control/moves", ""));
  }
  Device connect(const std::string& addr, const std::string& user = "a&b") {
    return base::RunSync(Device::Connect({}, addr, user, "pw"));
  }
};

TEST_F(AgainstDevice, SteersTheProfileWithPTZAndSendsCommands) {
  Device first = connect(dev_.HostPort());
  EXPECT_EQ(first.Profile(), "main");  // no profile carries PTZ: the first

  dev_.Control("config", R"({"ptz_profile": "sub"})");
  Device d = connect(dev_.DeviceURL());
  EXPECT_EQ(d.Profile(), "sub");

  base::RunSync(d.Move(2.5, 0.25, -3));
  d.Timeout = 2500ms;
  base::RunSync(d.Move(0, 0, 0.5));
  base::RunSync(d.Stop());
  base::RunSync(d.GotoPreset("2"));
  const std::string token = base::RunSync(d.SetPreset("a&b"));
  std::vector<Preset> presets = base::RunSync(d.Presets());

  nlohmann::json m = moves();
  ASSERT_EQ(m.size(), 5u) << m.dump();
  for (const auto& x : m) EXPECT_EQ(x["profile"], "sub") << x.dump();
  EXPECT_EQ(m[0]["action"], "ContinuousMove");
  const std::string move = m[0]["body"];
  EXPECT_NE(move.find("x=\"1\" y=\"0.25\""), std::string::npos) << move;
  EXPECT_NE(move.find("x=\"-1\""), std::string::npos) << move;
  EXPECT_EQ(m[0]["timeout"], "PT3S");
  EXPECT_EQ(m[1]["timeout"], "PT2S");
  EXPECT_EQ(m[2]["action"], "Stop");
  EXPECT_EQ(m[3]["action"], "GotoPreset");
  EXPECT_EQ(m[3]["preset"], "2");
  EXPECT_EQ(m[4]["action"], "SetPreset");
  EXPECT_EQ(m[4]["name"], "a&b");  // escaped on the wire, read back whole
  EXPECT_EQ(token, "3");
  EXPECT_EQ(presets, (std::vector<Preset>{{"1", "Вход"}, {"2", "Склад"}, {"3", "a&b"}}));

  // The user "a&b" went escaped and the device checked every digest.
  for (const auto& r : dev_.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;
}

TEST_F(AgainstDevice, RefusalsNameTheStep) {
  EXPECT_EQ(ErrorOf([&] { connect(dev_.HostPort(), "other"); }),
            dev_.HostPort() + " не отвечает по ONVIF");

  dev_.Control("script", "{\"action\": \"GetConfigurations\", \"body\": " +
                             nlohmann::json(kEnv + "<tptz:GetConfigurationsResponse "
                                            "xmlns:tptz=\"x\"><tptz:PTZConfiguration/>"
                                            "</tptz:GetConfigurationsResponse>" + kEnd).dump() + "}");
  EXPECT_EQ(ErrorOf([&] { connect(dev_.HostPort()); }), "камера не поддерживает поворот");

  dev_.Control("script", R"({"action": "GetConfigurations", "status": 401,
                            "fault": {"code": "Sender", "reason": "Sender not authorized"}})");
  EXPECT_EQ(ErrorOf([&] { connect(dev_.HostPort()); }),
            "GetConfigurations: камера ответила 401: Sender not authorized");

  Device d = connect(dev_.HostPort());
  EXPECT_EQ(ErrorOf([&] { base::RunSync(d.GotoPreset("nope")); }),
            "GotoPreset: камера ответила 400: no preset nope");
  dev_.Control("script", "{\"action\": \"GotoPreset\", \"body\": " +
                             nlohmann::json(kEnv + kEnd).dump() + "}");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(d.GotoPreset("1")); }),
            "GotoPreset: камера не подтвердила команду");

  dev_.Stop();
  EXPECT_EQ(ErrorOf([&] { base::RunSync(d.Stop()); }).substr(0, 6), "Stop: ");
  EXPECT_EQ(ErrorOf([&] { connect("127.0.0.1:" + std::to_string(dev_.Port())); }),
            "127.0.0.1:" + std::to_string(dev_.Port()) + " не отвечает по ONVIF");
}

}  // namespace
}  // namespace korvanta::ptz
