#include "resource/resources.h"

#include <limits>

#include "config/chain.h"

namespace korvanta::resource {

namespace {

struct Entry {
  std::string_view stats_key;
  std::string_view setting;
  bool in_mib;
  const std::shared_ptr<Budget> Resources::*budget;
};

constexpr Entry kEntries[] = {
    {"rings", "resources.ring_mb", true, &Resources::Rings},
    {"recording", "resources.recording_mb", true, &Resources::Recording},
    {"subscribers", "resources.subscriber_mb", true, &Resources::Subscribers},
    {"subscriptions", "resources.subscriptions", false, &Resources::Connections},
    {"network", "resources.network_mb", true, &Resources::Network},
    {"sockets", "resources.sockets", false, &Resources::Sockets},
    {"analytics", "resources.analytics_mb", true, &Resources::Analytics},
    {"detectors", "resources.detectors", false, &Resources::Detectors},
    {"audio_meters", "resources.audio_meters", false, &Resources::AudioMeters},
};

// The value in MiB as bytes, saturating instead of overflowing.
std::int64_t mibToBytes(std::int64_t v) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  if (v > top / kMiB) return top;
  return v * kMiB;
}

}  // namespace

void Resources::Configure(const config::Chain& chain) {
  Apply([&chain](std::string_view key) { return chain.Int(key); });
}

void Resources::Apply(const std::function<std::int64_t(std::string_view key)>& value) {
  for (const Entry& e : kEntries) {
    std::int64_t v = value(e.setting);
    if (v <= 0) continue;
    (this->*e.budget)->SetLimit(e.in_mib ? mibToBytes(v) : v);
  }
}

std::map<std::string, resource::Stats> Resources::Stats() const {
  std::map<std::string, resource::Stats> out;
  for (const Entry& e : kEntries) out.emplace(e.stats_key, (this->*e.budget)->Stats());
  return out;
}

std::shared_ptr<Resources> NewResources() {
  auto r = std::make_shared<Resources>();
  r->Configure(config::SystemOnly());
  return r;
}

}  // namespace korvanta::resource
