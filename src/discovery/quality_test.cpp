#include "discovery/quality.h"

#include <gtest/gtest.h>

#include "base/asio.h"
#include "onvif/xml.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::discovery {
namespace {

using testing::ErrorOf;

TEST(EncoderOptions, UnionOfResolutionsLastRangeWins) {
  const std::string body =
      "<Options><tt:QualityRange><tt:Min>1</tt:Min><tt:Max>10.5</tt:Max></tt:QualityRange>"
      "<tt:JPEG><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
      "</tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>0</tt:Width><tt:Height>480"
      "</tt:Height></tt:ResolutionsAvailable><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>15"
      "</tt:Max></tt:FrameRateRange></tt:JPEG>"
      "<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
      "</tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>640</tt:Width><tt:Height>360"
      "</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>150"
      "</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>2</tt:Min><tt:Max>30</tt:Max>"
      "</tt:FrameRateRange><tt:EncodingIntervalRange><tt:Min>7</tt:Min><tt:Max>9</tt:Max>"
      "</tt:EncodingIntervalRange></tt:H264><tt:Extension><tt:BitrateRange><tt:Min>64</tt:Min>"
      "<tt:Max>8192</tt:Max></tt:BitrateRange></tt:Extension></Options>";
  QualityOptions o = parseEncoderOptions(body);
  EXPECT_EQ(o.Resolutions, (std::vector<Resolution>{{1920, 1080}, {640, 360}}));
  EXPECT_EQ(o.FPSMin, 2);
  EXPECT_EQ(o.FPSMax, 30);
  EXPECT_EQ(o.GopMin, 1);
  EXPECT_EQ(o.GopMax, 150);
  EXPECT_EQ(o.BitrateMin, 64);
  EXPECT_EQ(o.BitrateMax, 8192);
  EXPECT_EQ(o.QualityMin, 1);
  EXPECT_EQ(o.QualityMax, 10.5);
  QualityOptions none = parseEncoderOptions("<broken");
  EXPECT_TRUE(none.Resolutions.empty());
  EXPECT_EQ(none.FPSMax, 0);
}

TEST(EncoderText, Scans) {
  const std::string answer =
      "<trt:Profiles token=\"a\"><tt:VideoEncoderConfigurationOptions token=\"o\">x"
      "</tt:VideoEncoderConfigurationOptions><tt:VideoEncoderConfiguration token=\"e1\">"
      "<tt:Name>one</tt:Name></tt:VideoEncoderConfiguration></trt:Profiles>"
      "<trt:Profiles token=\"b\"><tt:VideoEncoderConfiguration token=\"e1\"><tt:Name>two"
      "</tt:Name></tt:VideoEncoderConfiguration><VideoEncoderConfiguration token=\"e2\">"
      "<Name>bare</Name></VideoEncoderConfiguration></trt:Profiles>";
  auto m = rawEncoderConfigs(answer);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["e1"],
            "<tt:VideoEncoderConfiguration token=\"e1\"><tt:Name>two</tt:Name>"
            "</tt:VideoEncoderConfiguration>");
  EXPECT_EQ(innerXML(m["e2"]), "<Name>bare</Name>");
  EXPECT_EQ(innerXML("<a/>"), "");
  struct Case {
    std::string xml, name, value, want;
  } cases[] = {
      {"<tt:Quality>5</tt:Quality>", "Quality", "4.5", "<tt:Quality>4.5</tt:Quality>"},
      {"<tt:H264Quality>1</tt:H264Quality><Quality>2</Quality>", "Quality", "3",
       "<tt:H264Quality>1</tt:H264Quality><Quality>3</Quality>"},
      {"<x a=\"Quality\">1</x>", "Quality", "3", "<x a=\"Quality\">1</x>"},
      // Self-closing: nothing to replace, the text stays well formed.
      {"<tt:Quality/><tt:Other>1</tt:Other>", "Quality", "3", "<tt:Quality/><tt:Other>1</tt:Other>"},
      {"<tt:Width>1</tt:Width>", "Height", "3", "<tt:Width>1</tt:Width>"},
  };
  for (const auto& c : cases) EXPECT_EQ(setElem(c.xml, c.name, c.value), c.want) << c.xml;
  EXPECT_EQ(findElem("<x><tt:Quality>", "Quality"), 3);
  EXPECT_EQ(xmlText("a&<b>\"&amp;"), "a&amp;&lt;b&gt;\"&amp;amp;");
  EXPECT_EQ(xmlAttr("a&<b>\"'"), "a&amp;&lt;b>&quot;'");
}

TEST(EncoderText, RebuiltFormIsFixed) {
  Quality q;
  q.Profile = "Main & <1>";
  q.EncoderToken = "enc\"1";
  q.Encoding = " h264 ";
  q.Width = 1280;
  q.Height = 720;
  q.FPS = 15;
  q.Bitrate = 2048;
  const std::string want =
      "<trt:SetVideoEncoderConfiguration>\n"
      "<trt:Configuration token=\"enc&quot;1\">\n"
      "<tt:Name>Main &amp; &lt;1&gt;</tt:Name><tt:UseCount>1</tt:UseCount>\n"
      "<tt:Encoding> H264 </tt:Encoding>\n"
      "<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>\n"
      "<tt:Quality>4</tt:Quality>\n"
      "<tt:RateControl><tt:FrameRateLimit>15</tt:FrameRateLimit><tt:EncodingInterval>1"
      "</tt:EncodingInterval><tt:BitrateLimit>2048</tt:BitrateLimit></tt:RateControl>\n"
      "\n"
      "<tt:SessionTimeout>PT60S</tt:SessionTimeout>\n"
      "</trt:Configuration>\n"
      "<trt:ForcePersistence>true</trt:ForcePersistence>\n"
      "</trt:SetVideoEncoderConfiguration>";
  EXPECT_EQ(rebuiltOperation(q), want);
  q.Encoding = "  ";
  q.Gop = 25;
  q.QualityLevel = 4.5;
  q.Encoding = "j&peg";
  const std::string got = rebuiltOperation(q);
  EXPECT_NE(got.find("<tt:Encoding>J&amp;PEG</tt:Encoding>"), std::string::npos) << got;
  EXPECT_NE(got.find("<tt:Quality>4.5</tt:Quality>"), std::string::npos);
  EXPECT_NE(got.find("\n<tt:H264><tt:GovLength>25</tt:GovLength><tt:H264Profile>Main</tt:H264Profile>"
                     "</tt:H264>\n"),
            std::string::npos);
  q.Encoding = " ";
  EXPECT_NE(rebuiltOperation(q).find("<tt:Encoding>H264</tt:Encoding>"), std::string::npos);
}

// --- against the test device ---

class Encoder : public ::testing::Test {
 protected:
  testing::TestDevice dev{{"admin", "secret", "rtsp://127.0.0.1:8554/main", ""}};
  Device record() {
    Device d;
    d.Host = "127.0.0.1";
    d.XAddr = dev.DeviceURL();
    return d;
  }
  std::vector<testing::DeviceRequest> writes() {
    std::vector<testing::DeviceRequest> out;
    for (auto& r : dev.Requests()) {
      if (r.action == "SetVideoEncoderConfiguration") out.push_back(r);
    }
    return out;
  }
  Quality change() {
    Quality q;
    q.Profile = "MainStream";
    q.EncoderToken = "enc_main";
    q.Width = 1280;
    q.Height = 0;
    q.FPS = 15;
    return q;
  }
};

TEST_F(Encoder, ReadsProfilesAndOptions) {
  auto qs = base::RunSync(Qualities(base::Context(), record(), "admin", "secret"));
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].Profile, "MainStream");
  EXPECT_EQ(qs[0].ProfileToken, "main");
  EXPECT_EQ(qs[0].EncoderToken, "enc_main");
  EXPECT_EQ(qs[0].Encoding, "H264");
  EXPECT_EQ(qs[0].Width, 1920);
  EXPECT_EQ(qs[0].FPS, 25);
  EXPECT_EQ(qs[0].Bitrate, 4096);
  EXPECT_EQ(qs[0].Gop, 50);
  EXPECT_EQ(qs[0].QualityLevel, 5);
  auto o = base::RunSync(AllowedQuality(base::Context(), record(), "admin", "secret", "main"));
  EXPECT_EQ(o.Resolutions, (std::vector<Resolution>{{1920, 1080}, {640, 360}}));
  EXPECT_EQ(o.FPSMax, 30);
  EXPECT_EQ(o.GopMax, 150);
  EXPECT_EQ(o.QualityMax, 100);
  EXPECT_EQ(o.BitrateMax, 0);  // not stated

  dev.Control("script", R"({"action": "GetProfiles", "status": 500, "fault": {"reason": "x"}})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(Qualities(base::Context(), record(), "admin", "secret")); }),
            "камера не ответила по ONVIF — проверьте логин, пароль и что ONVIF включён на камере");
  dev.Control("script",
              R"({"action": "GetVideoEncoderConfigurationOptions", "status": 500, "fault": {"reason": "x"}})");
  EXPECT_TRUE(ErrorOf([&] {
                base::RunSync(AllowedQuality(base::Context(), record(), "admin", "secret", "main"));
              }).starts_with("GetVideoEncoderConfigurationOptions: "));
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;
}

TEST_F(Encoder, PatchesOnlyWhatChangedAlsoUnderAnotherPrefix) {
  for (std::string prefix : {"tt", "sch"}) {
    dev.Control("clear");
    dev.Control("config", "{\"schema_prefix\": \"" + prefix + "\"}");
    base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", change()));
    auto w = writes();
    ASSERT_EQ(w.size(), 1u) << prefix;
    // The device parses every request with namespaces checked: an unbound
    // prefix would have been a 400.
    EXPECT_EQ(w[0].status, 200) << prefix;
    EXPECT_EQ(w[0].auth, "ok");
    const std::string& b = w[0].body;
    const std::string p = prefix + ":";
    EXPECT_NE(b.find("<" + p + "FrameRateLimit>15</" + p + "FrameRateLimit>"), std::string::npos) << b;
    EXPECT_NE(b.find("<" + p + "Width>1920</" + p + "Width><" + p + "Height>1080</" + p + "Height>"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("<" + p + "Quality>5</" + p + "Quality>"), std::string::npos);
    EXPECT_NE(b.find("<" + p + "GovLength>50</" + p + "GovLength>"), std::string::npos);
    EXPECT_NE(b.find("<trt:ForcePersistence>true</trt:ForcePersistence>\n</trt:SetVideoEncoderConfiguration>"
                     "</s:Body></s:Envelope>"),
              std::string::npos);
    if (prefix != "tt") {
      EXPECT_NE(b.find("<trt:Configuration token=\"enc_main\" xmlns:sch=\"http://www.onvif.org/ver10/schema\">"),
                std::string::npos)
          << b;
    }
    EXPECT_FALSE(onvif::ReadStrict(b).err) << b;
  }
}

TEST_F(Encoder, AFaultWith200SendsTheRebuiltForm) {
  dev.Control("script", R"({"action": "SetVideoEncoderConfiguration", "status": 200,
      "fault": {"code": "Receiver", "reason": "не тот формат"}})");
  Quality q = change();
  q.Height = 720;
  q.Encoding = " h264 ";
  base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", q));
  auto w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[1].body.find("<s:Body>" + rebuiltOperation(q) + "</s:Body>"), std::string::npos) << w[1].body;
  EXPECT_EQ(w[1].status, 200);

  dev.Control("script", R"({"action": "SetVideoEncoderConfiguration", "status": 200, "count": 2,
      "fault": {"code": "Receiver", "reason": "не тот формат"}})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", q)); }),
            "камера отказала: не тот формат");
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;
}

TEST_F(Encoder, AFaultWith500EndsAtOnce) {
  dev.Control("script", R"({"action": "SetVideoEncoderConfiguration", "status": 500,
      "fault": {"reason": "boom"}})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", change())); }),
            "SetVideoEncoderConfiguration: камера ответила 500 Internal Server Error");
  EXPECT_EQ(writes().size(), 1u);
  Quality none = change();
  none.EncoderToken.clear();
  EXPECT_EQ(ErrorOf([&] { base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", none)); }),
            "камера не назвала настройку кодирования");
  // An answer that confirms nothing.
  dev.Control("script", R"({"action": "SetVideoEncoderConfiguration", "body":
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>"})");
  EXPECT_EQ(ErrorOf([&] { base::RunSync(SetQuality(base::Context(), record(), "admin", "secret", change())); }),
            "SetVideoEncoderConfiguration: камера не подтвердила команду ONVIF");
}

TEST(EncoderUsers, EscapedUserAndNoHeaderWithoutOne) {
  testing::TestDevice amp{{"a&b", "pw", "rtsp://127.0.0.1:8554/main", ""}};
  Device d;
  d.Host = "127.0.0.1";
  d.XAddr = amp.DeviceURL();
  const std::string answer = base::RunSync(soapPost(base::Context(), mediaEndpoint(d), "a&b", "pw",
                                                    "<trt:SetVideoEncoderConfiguration/>"));
  auto reqs = amp.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].auth, "ok");
  EXPECT_NE(reqs[0].body.find("<Username>a&amp;b</Username>"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].body.find("pw<"), std::string::npos);
  EXPECT_TRUE(reqs[0].body.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"\n xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
      "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\">\n<UsernameToken><Username>"));

  testing::TestDevice open{{"", "", "rtsp://127.0.0.1:8554/main", ""}};
  d.XAddr = open.DeviceURL();
  base::RunSync(soapPost(base::Context(), mediaEndpoint(d), "", "pw", "<trt:SetVideoEncoderConfiguration/>"));
  reqs = open.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("Security"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("\"><s:Body><trt:SetVideoEncoderConfiguration/></s:Body></s:Envelope>"),
            std::string::npos);
}

}  // namespace
}  // namespace korvanta::discovery
