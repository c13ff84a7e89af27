// The key classes of a settings change and the channels a scope reaches.
#include <gtest/gtest.h>

#include "api/settings.h"

namespace korvanta::api {
namespace {

TEST(SettingsRules, KeyClassesArePrefixesCompareByteForByte) {
  struct Case {
    std::string key;
    bool recording, detector, budget, exports, tls;
  } cases[] = {
      {"recording.mode", true, false, false, false, false},
      {"recording.", true, false, false, false, false},
      {"storage.segment_max_mb", true, false, false, false, false},
      {"storage.commit_interval_sec", true, false, false, false, false},
      {"storage.segment_duration_sec", true, false, false, false, false},
      {"events.signal_lost_after_sec", true, false, false, false, false},
      {"stream.reconnect_max_delay_sec", true, false, false, false, false},
      {"storage.min_free_percent", false, false, false, false, false},
      {"stream.transport", false, false, false, false, false},
      {"events.camera_alarms", false, false, false, false, false},
      {"detect.sensitivity", false, true, false, false, false},
      {"resources.ring_mb", false, false, true, false, false},
      {"storage.catalog_queue", false, false, true, false, false},
      {"export.quota_mb", false, false, false, true, false},
      {"web.session_days", false, false, false, false, true},
      // Case, a missing dot and a prefix elsewhere in the key do not count.
      {"Recording.mode", false, false, false, false, false},
      {"DETECT.sensitivity", false, false, false, false, false},
      {"recordingmode", false, false, false, false, false},
      {"detect", false, false, false, false, false},
      {"x.recording.mode", false, false, false, false, false},
      {"storage.catalog_queue2", false, false, false, false, false},
      {"storage.segment_max_mb ", false, false, false, false, false},
      {"exports.x", false, false, false, false, false},
      {"webx.tls_mode", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRecordingKey(c.key), c.recording) << c.key;
    EXPECT_EQ(isDetectorKey(c.key), c.detector) << c.key;
    EXPECT_EQ(isBudgetKey(c.key), c.budget) << c.key;
    EXPECT_EQ(isExportKey(c.key), c.exports) << c.key;
    EXPECT_EQ(isTLSKey(c.key), c.tls) << c.key;
  }
}

TEST(SettingsRules, ScopeChoosesItsChannels) {
  const std::string a = "0e3f6a52-7c1b-4a8e-9d2f-1b2c3d4e5f60";
  const std::string b = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string c = "c0ffee00-0000-4000-8000-000000000001";
  const std::string p = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string q = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::vector<ChannelRef> running = {{a, p}, {b, q}, {c, ""}};
  using V = std::vector<std::string>;
  struct Case {
    std::string scope, id;
    bool byPool;
    V want;
  } cases[] = {
      {"camera", a, true, {a}},
      {"camera", "0E3F6A52-7C1B-4A8E-9D2F-1B2C3D4E5F60", true, {a}},
      {"camera", "{" + b + "}", false, {b}},
      {"camera", "c0ffee0000004000800000000000000" "1", true, {c}},
      {"camera", "00000000-0000-4000-8000-0000000000ff", true, {}},
      {"camera", "not-an-id", true, {}},
      {"camera", "", true, {}},
      {"pool", p, true, {a}},
      {"pool", "BBBBBBBB-0000-4000-8000-000000000002", true, {b}},
      {"pool", "", true, {}},
      // A pool change reaches every detector; the system scope every channel.
      {"pool", p, false, {a, b, c}},
      {"system", "", true, {a, b, c}},
      {"system", "", false, {a, b, c}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(channelsForScope(k.scope, k.id, running, k.byPool), k.want)
        << k.scope << " " << k.id << " " << k.byPool;
  }
  EXPECT_EQ(channelsForScope("system", "", {}, true), V{});
}

}  // namespace
}  // namespace korvanta::api
