#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/testcamera.h"

#include <nlohmann/json.hpp>

namespace korvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

base::ProcessResult probeTool(std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {KORVANTA_PROBE_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  return base::RunProcess(base::Context::Background(), o);
}

TEST(ProbeTool, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err_prefix;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {{}, 2, "не задан -url\n", false},
      {{"--url="}, 2, "не задан -url\n", false},
      {{"-bogus"}, 2, "", false},
      {{"-url", "rtsp://127.0.0.1:1/x", "-duration", "soon"}, 2,
       "invalid value \"soon\" for flag -duration", false},
      {{"-h"}, 0, "", true},
      // Nothing listens on port 1: no frame in the time, even with -json.
      {{"-url", "rtsp://127.0.0.1:1/x", "-duration", "1s", "-json"}, 1,
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = probeTool(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    if (c.usage_on_stdout) {
      EXPECT_THAT(r.out, HasSubstr("адрес RTSP-потока (обязательно)"));
    } else if (c.code == 2) {
      EXPECT_THAT(r.err, HasSubstr("Usage of korvanta-probe"));
    }
    if (c.code == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("проба не удалась: поток не получен: ни одного кадра\n"));
    }
  }
}

TEST(ProbeTool, ReportsWithoutThePassword) {
  testing::CameraOptions co;
  co.user = "viewer";
  co.password = "Pw-91xq";
  co.auth = testing::CameraOptions::Auth::Digest;
  co.gop = 10;
  testing::TestCamera cam(co);

  auto j = probeTool({"-url", cam.Url(), "-duration", "4s", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const auto doc = base::json_decode(j.out);
  EXPECT_EQ(doc["url"], "rtsp://viewer@127.0.0.1:" + std::to_string(cam.Port()) + "/cam");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["width"], 640);
  EXPECT_EQ(doc["height"], 360);
  EXPECT_NEAR(doc["measured_fps"].get<double>(), 25, 1);
  EXPECT_NEAR(doc["gop_frames"].get<double>(), 10, 2);
  EXPECT_EQ(doc["quirks"], nlohmann::ordered_json::array());

  auto t = probeTool({"-url", cam.Url(), "-duration", "3s", "-transport", "udp"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, StartsWith("Поток      rtsp://viewer@127.0.0.1:"));
  EXPECT_THAT(t.out, HasSubstr("\nКодек      H264 640x360\n"));
  EXPECT_THAT(t.out, HasSubstr("\nЧастота    25.00 к/с измерено, 25.00 к/с заявлено в SPS\n"));
  // A few seconds hold few groups: about 10 frames, 0.4 s.
  EXPECT_THAT(t.out, ::testing::ContainsRegex("\nГруппа     (9|10|11) кадров, 0\\.[345] с\n"));
  EXPECT_THAT(t.out, HasSubstr("\nПоправки   не требуются\n"));

  auto bad = probeTool({"-url", cam.UrlWithCredentials("viewer", "Wrong-77"), "-duration", "2s"});
  EXPECT_EQ(bad.exit_code, 1);
  for (const auto* r : {&j, &t, &bad}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr("Pw-91xq")));
    EXPECT_THAT(r->out + r->err, Not(HasSubstr("Wrong-77")));
  }
  EXPECT_THAT(bad.err, HasSubstr("DESCRIBE: камера отказала в доступе"));
}

}  // namespace
}  // namespace korvanta
