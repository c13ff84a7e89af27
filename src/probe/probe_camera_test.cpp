// The probe against the real test camera on loopback.
#include <gtest/gtest.h>

#include "probe/probe.h"
#include "support/testcamera.h"

namespace korvanta::probe {
namespace {

using namespace std::chrono_literals;

TEST(ProbeCamera, RunMeasuresTheSource) {
  testing::CameraOptions co;
  co.width = 320;
  co.height = 240;
  co.fps = 25;
  co.gop = 25;
  testing::TestCamera cam(co);
  for (const char* transport : {"tcp", "udp", "auto"}) {
    SCOPED_TRACE(transport);
    Result r = probe::Run(base::Context(), cam.Url(), transport, 5s);
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Codec, "H264");
    EXPECT_EQ(r.Width, 320);
    EXPECT_EQ(r.Height, 240);
    EXPECT_NEAR(r.MeasuredFPS, 25, 1);
    EXPECT_NEAR(r.GOPFrames, 25, 13);  // a few seconds hold few groups
    EXPECT_GT(r.BitrateKbps, 0);
    EXPECT_GT(r.Frames, 80u);
    EXPECT_TRUE(r.Quirks.empty()) << r.JSON();
  }
}

TEST(ProbeCamera, TryEndsSoonAfterASecondOfFrames) {
  testing::CameraOptions co;
  co.audio = true;
  testing::TestCamera cam(co);
  Result r = probe::Try(base::Context(), cam.Url(), "tcp", 10s);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Width, 640);
  EXPECT_GT(r.Frames, 20u);
  EXPECT_LT(r.Frames, 100u);  // ended after about a second, well before its limit
  EXPECT_TRUE(r.Quirks.empty());
}

}  // namespace
}  // namespace korvanta::probe
