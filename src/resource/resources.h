// The nine process-wide budgets that bound memory, connections and worker
// slots across every camera and viewer, sized from the "resources." settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "resource/budget.h"

namespace korvanta::config {
struct Chain;
}

namespace korvanta::resource {

inline constexpr std::int64_t kMiB = 1048576;

class Resources {
 public:
  // Every budget starts with limit 0; NewResources sizes them.
  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // Applies the nine settings read from chain (system-level keys).
  void Configure(const config::Chain& chain);
  // Applies the nine settings as value(key) gives them: byte budgets get
  // the value in MiB, slot budgets the count; a value whose limit would not
  // be positive leaves that budget's limit unchanged. What is held stays
  // held, even above a lowered limit.
  void Apply(const std::function<std::int64_t(std::string_view key)>& value);

  // The nine budgets' figures under "rings", "recording", "subscribers",
  // "subscriptions", "network", "sockets", "analytics", "detectors" and
  // "audio_meters", each read atomically, one after another.
  std::map<std::string, resource::Stats> Stats() const;

  const std::shared_ptr<Budget> Rings = New(0);        // ring-buffer bytes
  const std::shared_ptr<Budget> Recording = New(0);    // record-queue bytes
  const std::shared_ptr<Budget> Subscribers = New(0);  // live subscriber queue bytes
  const std::shared_ptr<Budget> Connections = New(0);  // live subscriptions, archive streams
  const std::shared_ptr<Budget> Network = New(0);      // send queues, archive previews
  const std::shared_ptr<Budget> Sockets = New(0);      // streaming WebSocket connections
  const std::shared_ptr<Budget> Analytics = New(0);    // motion analysis queue bytes
  const std::shared_ptr<Budget> Detectors = New(0);    // running detector decoders
  const std::shared_ptr<Budget> AudioMeters = New(0);  // running audio level meters
};

// The budgets sized from the registry defaults, without any override.
std::shared_ptr<Resources> NewResources();

}  // namespace korvanta::resource
