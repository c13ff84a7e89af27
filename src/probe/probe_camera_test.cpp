// The probe against the real test camera on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <thread>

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

// Cameras with the quirks the probe must name, and nothing beside them:
// parameter sets only in the description, and audio announced but silent.
TEST(ProbeCamera, RunNamesTheCamerasQuirks) {
  struct Case {
    const char* name;
    bool params_in_sdp_only;
    bool audio;
    bool silent_audio;
    std::vector<std::string> quirks;
  };
  const Case cases[] = {
      {"parameter sets in the SDP only", true, false, false, {"sps_in_sdp_only"}},
      {"silent audio", false, false, true, {"phantom_audio"}},
      {"both", true, false, true, {"sps_in_sdp_only", "phantom_audio"}},
      {"audio that flows", false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CameraOptions co;
    co.width = 320;
    co.height = 240;
    co.params_in_sdp_only = c.params_in_sdp_only;
    co.audio = c.audio;
    co.silent_audio = c.silent_audio;
    testing::TestCamera cam(co);
    // Long enough for a camera started on a loaded machine to send its sound.
    Result r = probe::Run(base::Context(), cam.Url(), "tcp", 8s);
    ASSERT_TRUE(r.OK) << r.Error;
    // A late first picture is the loaded machine's start, not this camera's
    // quirk (the probe's own tests check that one).
    std::vector<std::string> quirks = r.Quirks;
    std::erase(quirks, std::string("late_first_frame"));
    EXPECT_EQ(quirks, c.quirks) << r.JSON();
    // The picture size comes from an SPS in the stream or the injected one.
    EXPECT_EQ(r.Width, 320);
    EXPECT_EQ(r.Height, 240);
    EXPECT_GT(r.Keyframes, 0u);
    if (c.params_in_sdp_only) {
      EXPECT_EQ(r.ParamsInjected, r.Keyframes) << r.JSON();
    } else {
      EXPECT_EQ(r.ParamsInjected, 0u) << r.JSON();
    }
  }
}

// The camera dies without a word mid-probe and comes back on the same port:
// the probe reconnects, says the session is unstable, and the new session's
// own clock is not taken for a jump in presentation times.
TEST(ProbeCamera, RunSurvivesTheCameraRestarting) {
  testing::CameraOptions co;
  co.width = 320;
  co.height = 240;
  co.fps = 25;
  auto cam = std::make_unique<testing::TestCamera>(co);
  co.port = cam->Port();
  const std::string url = cam->Url();

  base::Context ctx = base::Context().WithCancel();
  Result r;
  std::thread prober([&] { r = probe::Run(ctx, url, "tcp", 12s); });
  // An early failure (the camera not coming back) must not leave the probe
  // running past the test.
  struct Joiner {
    base::Context& ctx;
    std::thread& t;
    ~Joiner() {
      if (!t.joinable()) return;
      ctx.Cancel();
      t.join();
    }
  } joiner{ctx, prober};
  const auto started = base::MonoClock::now();

  std::this_thread::sleep_for(3s);
  // SIGKILL: no teardown reaches the client, only the closed connection.
  ASSERT_EQ(::kill(cam->Pid(), SIGKILL), 0);
  const double lived = std::chrono::duration<double>(base::MonoClock::now() - started).count();
  cam.reset();  // reaps it
  std::this_thread::sleep_for(1s);
  cam = std::make_unique<testing::TestCamera>(co);
  prober.join();

  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_GE(r.Reconnects, 1u) << r.JSON();
  EXPECT_EQ(r.PTSJumps, 0u) << r.JSON();
  EXPECT_EQ(r.Quirks, std::vector<std::string>{"session_unstable"}) << r.JSON();
  // More frames than the first camera could send in its lifetime.
  EXPECT_GT(static_cast<double>(r.Frames), (lived + 1) * co.fps)
      << "no frames from the restarted camera: " << r.JSON();
  EXPECT_EQ(r.Width, 320);
  EXPECT_EQ(r.Height, 240);
}

}  // namespace
}  // namespace korvanta::probe
