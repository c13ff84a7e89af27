#include "alarms/puller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::alarms {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Eventually;

const std::string kEnv = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
const std::string kEnd = "</s:Body></s:Envelope>";

std::string note(std::string topic, std::string items, std::string msgAttrs = "") {
  return "<wsnt:NotificationMessage><wsnt:Topic>" + topic + "</wsnt:Topic><wsnt:Message>" +
         "<tt:Message" + msgAttrs + "><tt:Source>" + items + "</tt:Source></tt:Message>" +
         "</wsnt:Message></wsnt:NotificationMessage>";
}

TEST(KindOf, FirstMatchingRowExactCase) {
  struct Case {
    const char* topic;
    const char* kind;
  } cases[] = {
      {"tns1:Device/Trigger/DigitalInput", "digital_input"},
      {"tns1:Device/Trigger/Relay", "relay"},
      {"tns1:RuleEngine/CellMotionDetector/Motion", "motion"},
      {"tns1:VideoSource/MotionAlarm", "motion"},
      {"tns1:RuleEngine/TamperDetector/Tamper", "tamper"},
      {"tns1:VideoSource/ImageTooDark/AnalyticsService", "tamper"},
      {"tns1:RuleEngine/LineDetector/Crossed", "line_crossing"},
      {"tns1:RuleEngine/FieldDetector/ObjectsInside", "intrusion"},
      {"tns1:device/trigger/digitalinput", ""},
      {"tns1:ruleengine/tamperdetector/tamper", ""},
      {"tns1:Monitoring/ProcessorUsage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.topic), c.kind) << c.topic;
}

TEST(Truthy, Values) {
  for (const char* v : {"1", "on", "Yes", " TRUE ", "\tActive\n"}) EXPECT_TRUE(truthy(v)) << v;
  for (const char* v : {"0", "false", "", "off", "inactive", "2"}) EXPECT_FALSE(truthy(v)) << v;
}

TEST(ParseNotifications, ItemsTimesAndBrokenReplies) {
  std::string reply =
      kEnv + "<tev:PullMessagesResponse>" +
      note(" tns1:Device/Trigger/DigitalInput ",
           "<tt:SimpleItem Name=\"InputToken\" Value=\"in1\"/>"
           "<tt:SimpleItem Name=\"VideoSourceToken\" Value=\"vs0\"/>"
           "<tt:SimpleItem Name=\"LogicalState\" Value=\" Active \"/>",
           " UtcTime=\"2024-05-06T07:08:09+03:00\"") +
      note("tns1:RuleEngine/CellMotionDetector/Motion",
           "<tt:SimpleItem name=rule value=MyRule/><tt:SimpleItem NAME=\"IsMotion\" VALUE=\"false\"/>") +
      note("tns1:Other/Thing", "<tt:SimpleItem Name=\"State\" Value=\"0\"/>", " UtcTime=\"junk\"") +
      // Begun and never finished: dropped.
      "<wsnt:NotificationMessage><wsnt:Topic>tns1:Device/Trigger/Relay</wsnt:Topic>";
  std::vector<Alarm> as = parseNotifications(reply);
  ASSERT_EQ(as.size(), 3u);
  EXPECT_EQ(as[0].Kind, "digital_input");
  EXPECT_EQ(as[0].Topic, "tns1:Device/Trigger/DigitalInput");
  EXPECT_EQ(as[0].Source, "in1");
  EXPECT_TRUE(as[0].On);
  EXPECT_EQ(as[0].At, base::Time::FromUTC(2024, 5, 6, 4, 8, 9));
  EXPECT_EQ(as[1].Kind, "motion");
  EXPECT_EQ(as[1].Source, "MyRule");
  EXPECT_FALSE(as[1].On);
  EXPECT_EQ(as[1].At.UnixNano(), 0);  // none given: the puller stamps it
  EXPECT_EQ(as[2].Kind, "unknown");
  EXPECT_EQ(as[2].At.UnixNano(), 0);

  // Topics are cut to a fixed length.
  std::string longTopic(5000, 'x');
  as = parseNotifications(note(longTopic + "Tamper", ""));
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0].Topic.size(), kMaxTopic);
  EXPECT_EQ(as[0].Kind, "unknown");
}

TEST(Helpers, FaultTextElemTextEndpoint) {
  EXPECT_EQ(faultText("<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code><s:Reason>"
                      "<s:Text> нет доступа </s:Text></s:Reason></s:Fault>"),
            "нет доступа");
  EXPECT_EQ(faultText("<s:Fault><s:Code><s:Value>s:Receiver</s:Value></s:Code></s:Fault>"),
            "s:Receiver");
  EXPECT_EQ(faultText("<s:Fault/>"), "ответ без пояснения");
  EXPECT_EQ(elemText("<a><wsa:Address> http://x <b>y</b></wsa:Address></a>", "address"), "http://x");
  EXPECT_EQ(elemText("<a/>", "address"), "");

  struct Case {
    const char* xaddr;
    const char* want;
  } cases[] = {
      {"http://10.0.0.5/onvif/device_service", "http://10.0.0.5/onvif/event_service"},
      {"10.0.0.5:8080", "http://10.0.0.5:8080/onvif/event_service"},
      {"http://h/base//", "http://h/base/onvif/event_service"},
      {"https://h/a/onvif/b/onvif/c", "https://h/a/onvif/event_service"},
  };
  for (const auto& c : cases) {
    Puller p;
    p.XAddr = c.xaddr;
    EXPECT_EQ(p.endpoint(), c.want) << c.xaddr;
  }
}

TEST(Changed, NewOrDifferentStateAndBoundedKeys) {
  Puller p;
  Alarm a{"c", "digital_input", "in1", true, "t", {}};
  EXPECT_TRUE(p.changed(a));
  EXPECT_FALSE(p.changed(a));
  a.On = false;
  EXPECT_TRUE(p.changed(a));
  a.Source = "in2";
  EXPECT_TRUE(p.changed(a));
  // Past the bound, new keys pass on every time and push nothing out.
  for (std::size_t i = 0; i < kMaxStates; ++i) p.changed({"c", "relay", std::to_string(i), true, "", {}});
  Alarm extra{"c", "relay", "extra", true, "", {}};
  EXPECT_TRUE(p.changed(extra));
  EXPECT_TRUE(p.changed(extra));
  a.On = true;
  EXPECT_TRUE(p.changed(a));
  EXPECT_FALSE(p.changed(a));
}

TEST(Message, TokenOnlyWithAUser) {
  std::string with = message("u<1>", "pw", kPullCommand);
  EXPECT_NE(with.find("<Username>u&lt;1&gt;</Username>"), std::string::npos);
  EXPECT_NE(with.find("s:mustUnderstand=\"1\""), std::string::npos);
  EXPECT_NE(with.find("<s:Body>" + std::string(kPullCommand) + "</s:Body>"), std::string::npos);
  EXPECT_EQ(message("", "pw", kCreateCommand).find("Security"), std::string::npos);
}

// --- against the test device ---

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    p.CameraID = "cam1";
    p.XAddr = dev.DeviceURL();
    p.User = "admin";
    p.Pass = "secret";
    p.OnAlarm = [this](const Alarm& a) {
      std::lock_guard l(mu);
      got.push_back(a);
    };
  }
  void TearDown() override { stop(); }

  void script(const nlohmann::json& j) { dev.Control("script", j.dump()); }
  void notify(const std::string& topic, const std::string& source, const std::string& state) {
    nlohmann::json j = {{"topic", topic},
                        {"source", {{"InputToken", source}}},
                        {"data", {{"LogicalState", state}}}};
    dev.Control("notify", j.dump());
  }
  void start() {
    ctx = base::Context().WithCancel();
    done = std::async(std::launch::async, [this] { base::RunSync(p.Run(ctx)); });
  }
  void stop() {
    ctx.Cancel();
    if (done.valid()) done.get();
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::string pullError() {
    return ErrorOf([&] {
      std::string addr = base::RunSync(p.subscribe(base::Context()));
      base::RunSync(p.pull(base::Context(), addr));
    });
  }

  testing::TestDevice dev{{"admin", "secret", "", ""}};
  Puller p;
  base::Context ctx;
  std::future<void> done;
  std::mutex mu;
  std::vector<Alarm> got;
};

TEST_F(Events, ReplyChecks) {
  struct Case {
    nlohmann::json script;
    std::string want;
  } cases[] = {
      {{{"action", "PullMessages"}, {"status", 500},
        {"fault", {{"code", "Receiver"}, {"reason", "перегружена"}}}},
       "опрос отклонён: перегружена"},
      {{{"action", "PullMessages"}, {"status", 401}, {"body", ""}},
       "служба событий не подтвердила команду"},
      {{{"action", "PullMessages"}, {"status", 401},
        {"body", kEnv + "<tev:PullMessagesResponse/>" + kEnd}},
       "камера ответила 401"},
      {{{"action", "PullMessages"}, {"size", 1048577}}, "слишком большой ответ службы событий"},
      {{{"action", "PullMessages"}, {"body", kEnv + "<tev:PullMessagesResponse>" + kEnd}},
       "повреждён ответ службы событий: XML syntax error"},
      {{{"action", "PullMessages"}, {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
       "служба событий не подтвердила команду"},
      {{{"action", "CreatePullPointSubscription"},
        {"body", kEnv + "<tev:CreatePullPointSubscriptionResponse/>" + kEnd}},
       "камера не назвала адрес подписки"},
      {{{"action", "CreatePullPointSubscription"}, {"status", 400},
        {"fault", {{"code", "Sender"}, {"subcode", "ter:NotAuthorized"}}}},
       "подписка отклонена: s:Sender"},
  };
  for (const auto& c : cases) {
    script(c.script);
    std::string got = pullError();
    EXPECT_TRUE(got.starts_with(c.want)) << c.script.dump().substr(0, 200) << " → " << got;
  }
  dev.Control("config", R"({"pull_hold": 0})");
  script({{"action", "PullMessages"}, {"size", 1048576}});
  EXPECT_EQ(pullError(), "(no error)");
  // Every request carried a valid token; nothing went to the redirect target.
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;
}

TEST_F(Events, StateChangesOnlyAndResubscribeAfterExpiry) {
  // Waits of the loop are cut short; the pull floor stays real.
  p.Sleeper = [](base::Context c, base::Duration d) -> boost::asio::awaitable<void> {
    base::Duration real = d >= 1s ? 10ms : d;
    co_await base::Sleep(c, real);
  };
  start();
  ASSERT_TRUE(Eventually([&] { return dev.Count("CreatePullPointSubscription") == 1; }));
  ASSERT_TRUE(Eventually([&] { return dev.Count("PullMessages") >= 1; }));
  notify("tns1:Device/Trigger/DigitalInput", "in1", "true");
  notify("tns1:Device/Trigger/DigitalInput", "in1", "true");
  notify("tns1:Device/Trigger/DigitalInput", "in1", "false");
  ASSERT_TRUE(Eventually([&] { return count() == 2; })) << count() << " " << [&] {
    std::string s;
    for (const auto& r : dev.Requests()) s += r.action + ":" + std::to_string(r.status) + " ";
    return s;
  }();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(got[0].On);
    EXPECT_FALSE(got[1].On);
    EXPECT_EQ(got[0].CameraID, "cam1");
    EXPECT_EQ(got[0].Source, "in1");
    EXPECT_NE(got[0].At.UnixNano(), 0);
  }

  dev.Control("expire");
  ASSERT_TRUE(Eventually([&] { return dev.Count("CreatePullPointSubscription") == 2; }));
  ASSERT_TRUE(Eventually([&] { return dev.Count("Unsubscribe") == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return nlohmann::json::parse(dev.Control("subscriptions"))["subscriptions"] == 1;
  }));
  notify("tns1:Device/Trigger/DigitalInput", "in1", "false");  // unchanged: no callback
  notify("tns1:Device/Trigger/Relay", "r1", "true");
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  EXPECT_EQ(got[2].Kind, "relay");

  // The end of the puller's context still unsubscribes.
  stop();
  EXPECT_EQ(dev.Count("Unsubscribe"), 2);
  EXPECT_EQ(nlohmann::json::parse(dev.Control("subscriptions"))["subscriptions"], 0);
}

TEST_F(Events, WaitsDoubleToAMinuteAndResetAfterALongSession) {
  std::atomic<std::int64_t> now{0};
  std::mutex wm;
  std::vector<std::int64_t> waits;
  p.Clock = [&] { return base::MonoClock::time_point(std::chrono::seconds(now.load())); };
  p.Sleeper = [&](base::Context c, base::Duration d) -> boost::asio::awaitable<void> {
    if (d >= 1s) {
      std::lock_guard l(wm);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    } else {
      now += 61;  // the pull floor: this session has lasted over a minute
    }
    co_await base::Sleep(c, 1ms);
  };
  script({{"action", "CreatePullPointSubscription"}, {"count", 6}, {"status", 500},
          {"fault", {{"reason", "нет"}}}});
  script({{"action", "PullMessages"}, {"body", kEnv + "<tev:PullMessagesResponse/>" + kEnd}});
  script({{"action", "PullMessages"}, {"status", 500}, {"fault", {{"reason", "конец"}}}});
  dev.Control("config", R"({"pull_hold": 0.2})");
  start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(wm);
    return waits.size() >= 7;
  }));
  stop();
  std::lock_guard l(wm);
  waits.resize(7);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 60, 60, 5}));
}

}  // namespace
}  // namespace korvanta::alarms
