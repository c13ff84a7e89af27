#include "config/chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/registry.h"

namespace korvanta::config {
namespace {

const std::string kCam = "6f1c2a4e-8d3b-4c5a-9e7f-0123456789ab";

Scope systemScope() { return Scope{.Kind = "system", .ID = ""}; }
Scope cameraScope() { return Scope{.Kind = "camera", .ID = kCam}; }

// System overrides recording.retention_days and web.session_days; the camera
// overrides recording.retention_days and detect.analysis_fps (stored as the
// JSON integer 8, canonical double 8).
Overrides systemValues() {
  return {.Scope = systemScope(),
          .Values = {{"recording.retention_days", Value(14)}, {"web.session_days", Value(7)}}};
}
Overrides cameraValues() {
  return {.Scope = cameraScope(),
          .Values = {{"recording.retention_days", Value(90)}, {"detect.analysis_fps", Value(8)}}};
}

TEST(Scope, String) {
  EXPECT_EQ(systemScope().String(), "system");
  EXPECT_EQ(cameraScope().String(), "camera:" + kCam);
  EXPECT_EQ((Scope{.Kind = "pool", .ID = "x"}).String(), "pool:x");
}

TEST(Chain, ResolveAlongScopes) {
  const Chain systemChain{.Scopes = {systemValues()}};
  const Chain cameraChain{.Scopes = {systemValues(), cameraValues()}};
  const Chain bareCamera{.Scopes = {Overrides{.Scope = systemScope()}, cameraValues()}};
  const Chain defaults = SystemOnly();
  struct Case {
    std::string name;
    const Chain* chain;
    std::string key;
    Value value;
    Scope origin;
    bool inherited;
  };
  const std::vector<Case> cases = {
      {"camera over system", &cameraChain, "recording.retention_days", 90, cameraScope(), false},
      {"system chain, own value", &systemChain, "recording.retention_days", 14, systemScope(),
       false},
      {"system value seen by a camera", &cameraChain, "web.session_days", 7, systemScope(), true},
      {"default in a camera chain", &cameraChain, "recording.mode", "continuous", systemScope(),
       true},
      {"default in the system chain", &systemChain, "recording.mode", "continuous", systemScope(),
       true},
      {"camera value normalised", &cameraChain, "detect.analysis_fps", 8.0, cameraScope(), false},
      {"camera over an empty system", &bareCamera, "detect.analysis_fps", 8.0, cameraScope(),
       false},
      {"defaults only", &defaults, "web.session_days", 30, systemScope(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resolved r = c.chain->Resolve(c.key);
    EXPECT_EQ(r.Key, c.key);
    EXPECT_EQ(r.Value, c.value) << r.Value.V();
    EXPECT_EQ(r.Origin, c.origin) << r.Origin.String();
    EXPECT_EQ(r.Inherited, c.inherited);
  }
}

TEST(Chain, ResolveAll) {
  const Chain c{.Scopes = {systemValues(), cameraValues()}};
  auto all = c.ResolveAll();
  ASSERT_EQ(all.size(), All().size());
  EXPECT_EQ(all.at("recording.retention_days").Value, Value(90));
  EXPECT_EQ(all.at("web.session_days").Origin, systemScope());
  EXPECT_TRUE(all.at("web.session_days").Inherited);
  EXPECT_EQ(all.at("storage.segment_duration_sec").Value, Value(300));
}

TEST(Chain, ResolveErrors) {
  const Chain stale{.Scopes = {systemValues(),
                               Overrides{.Scope = cameraScope(),
                                         .Values = {{"recording.retention_days", Value(0)}}}}};
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unknown key", [&] { stale.Resolve("no.such"); },
       "config: параметр \"no.such\" отсутствует в реестре"},
      {"stored value out of bounds", [&] { stale.Resolve("recording.retention_days"); },
       "область camera:" + kCam + ": recording.retention_days: значение 0 меньше минимума 1"},
      {"resolve all", [&] { stale.ResolveAll(); },
       "область camera:" + kCam + ": recording.retention_days: значение 0 меньше минимума 1"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.err) << c.name;
    }
  }
}

TEST(Chain, TypedGetters) {
  const Chain c = SystemOnly();
  EXPECT_EQ(c.Int("storage.segment_duration_sec"), 300);
  EXPECT_EQ(c.Int("recording.audio_threshold_db"), -35);
  EXPECT_EQ(c.Float("detect.analysis_fps"), 5.0);
  EXPECT_TRUE(c.Bool("detect.enabled"));
  EXPECT_EQ(c.String("recording.mode"), "continuous");
  EXPECT_EQ(c.String("web.tls_domain"), "");
  const Chain cam{.Scopes = {systemValues(), cameraValues()}};
  EXPECT_EQ(cam.Int("recording.retention_days"), 90);
  EXPECT_EQ(cam.Float("detect.analysis_fps"), 8.0);
}

std::string literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

using ChainDeathTest = ::testing::Test;

TEST(ChainDeathTest, GetterFaults) {
  const Chain c = SystemOnly();
  const Chain stale{
      .Scopes = {Overrides{.Scope = systemScope(), .Values = {{"detect.enabled", Value("yes")}}}}};
  EXPECT_DEATH(c.Int("detect.analysis_fps"),
               literal("config: \"detect.analysis_fps\" не является целым числом"));
  EXPECT_DEATH(c.Float("storage.segment_duration_sec"),
               literal("config: \"storage.segment_duration_sec\" не является вещественным числом"));
  EXPECT_DEATH(c.Bool("recording.mode"), literal("config: \"recording.mode\" не является булевым"));
  EXPECT_DEATH(c.String("detect.enabled"),
               literal("config: \"detect.enabled\" не является строкой"));
  EXPECT_DEATH(c.Int("no.such"), literal("config: параметр \"no.such\" отсутствует в реестре"));
  EXPECT_DEATH(stale.Bool("detect.enabled"),
               literal("область system: detect.enabled: ожидалось true или false, получено yes"));
}

}  // namespace
}  // namespace korvanta::config
