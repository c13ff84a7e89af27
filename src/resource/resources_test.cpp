#include "resource/resources.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "config/chain.h"
#include "config/registry.h"

namespace korvanta::resource {
namespace {

struct Sized {
  std::string_view setting;
  std::string_view stats_key;
  std::int64_t unit;  // limit per setting unit
};

const Sized kSized[] = {
    {"resources.ring_mb", "rings", kMiB},
    {"resources.recording_mb", "recording", kMiB},
    {"resources.subscriber_mb", "subscribers", kMiB},
    {"resources.subscriptions", "subscriptions", 1},
    {"resources.network_mb", "network", kMiB},
    {"resources.sockets", "sockets", 1},
    {"resources.analytics_mb", "analytics", kMiB},
    {"resources.detectors", "detectors", 1},
    {"resources.audio_meters", "audio_meters", 1},
};

std::map<std::string, std::int64_t> limits(const Resources& r) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [key, s] : r.Stats()) out[key] = s.Limit;
  return out;
}

TEST(Resources, SizedFromTheRegistryDefaults) {
  auto r = NewResources();
  auto got = limits(*r);
  ASSERT_EQ(got.size(), 9u);
  for (const Sized& s : kSized) {
    SCOPED_TRACE(s.setting);
    std::int64_t def = config::Default(s.setting).Int();
    ASSERT_GT(def, 0);
    EXPECT_EQ(got[std::string(s.stats_key)], def * s.unit);
  }
  // The budgets are the named members, not copies.
  ASSERT_TRUE(r->Detectors->Acquire(2));
  ASSERT_TRUE(r->Rings->Acquire(5));
  auto stats = r->Stats();
  EXPECT_EQ(stats["detectors"].Bytes, 2);
  EXPECT_EQ(stats["rings"].Bytes, 5);
  EXPECT_EQ(stats["subscriptions"].Bytes, 0);
  r->Detectors->Release(2);
  r->Rings->Release(5);
}

TEST(Resources, StatsHasExactlyTheNineKeys) {
  Resources r;
  nlohmann::ordered_json j = r.Stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"analytics", "audio_meters", "detectors", "network",
                                            "recording", "rings", "sockets", "subscribers",
                                            "subscriptions"}));
  EXPECT_EQ(j["rings"], nlohmann::ordered_json::parse(R"({"bytes":0,"limit":0,"rejected":0})"));
}

TEST(Resources, ConfigureReadsTheChain) {
  auto r = NewResources();
  auto before = limits(*r);
  config::Chain chain = config::SystemOnly();
  chain.Scopes[0].Values["resources.ring_mb"] = config::Value(std::int64_t{1024});
  chain.Scopes[0].Values["resources.sockets"] = config::Value(std::int64_t{7});
  r->Configure(chain);
  auto after = limits(*r);
  EXPECT_EQ(after["rings"], 1073741824);
  EXPECT_EQ(after["sockets"], 7);
  after["rings"] = before["rings"];
  after["sockets"] = before["sockets"];
  EXPECT_EQ(after, before);
}

TEST(Resources, NonPositiveValuesLeaveLimitsUnchanged) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1},
                           std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(bad);
    auto r = NewResources();
    auto before = limits(*r);
    r->Apply([bad](std::string_view) { return bad; });
    EXPECT_EQ(limits(*r), before);
  }
}

TEST(Resources, ApplySetsEachBudgetInItsUnit) {
  Resources r;
  r.Apply([](std::string_view key) -> std::int64_t {
    // Distinct values, so a budget fed from the wrong key shows.
    std::int64_t i = 0;
    for (const Sized& s : kSized) {
      ++i;
      if (s.setting == key) return i;
    }
    return 0;
  });
  auto got = limits(r);
  std::int64_t i = 0;
  for (const Sized& s : kSized) {
    ++i;
    SCOPED_TRACE(s.setting);
    EXPECT_EQ(got[std::string(s.stats_key)], i * s.unit);
  }

  // A value too large for bytes saturates rather than wrapping negative.
  r.Apply([](std::string_view) { return std::numeric_limits<std::int64_t>::max() / 2; });
  EXPECT_EQ(r.Rings->Stats().Limit, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.Detectors->Stats().Limit, std::numeric_limits<std::int64_t>::max() / 2);
}

TEST(Resources, LoweredLimitKeepsWhatIsHeld) {
  auto r = NewResources();
  ASSERT_TRUE(r->Subscribers->Acquire(20 * kMiB));
  config::Chain chain = config::SystemOnly();
  chain.Scopes[0].Values["resources.subscriber_mb"] = config::Value(std::int64_t{16});
  r->Configure(chain);
  EXPECT_EQ(r->Subscribers->Stats().Bytes, 20 * kMiB);
  EXPECT_FALSE(r->Subscribers->Acquire(1));
  r->Subscribers->Release(5 * kMiB);
  EXPECT_TRUE(r->Subscribers->Acquire(kMiB));
  r->Subscribers->Release(16 * kMiB);
  EXPECT_EQ(r->Subscribers->Stats(), (Stats{0, 16 * kMiB, 1}));
}

}  // namespace
}  // namespace korvanta::resource
