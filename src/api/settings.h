// What a settings change touches: the classes of keys and the running
// channels a change at a scope reaches. Pure functions, so the choices can
// be tested without a camera.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanta::api {

// Prefixes compare byte for byte, case-sensitively.
bool isRecordingKey(std::string_view key);
bool isDetectorKey(std::string_view key);
bool isBudgetKey(std::string_view key);
bool isExportKey(std::string_view key);
bool isTLSKey(std::string_view key);

// The lower-case form of a UUID text; any other text as it is.
std::string canonicalID(std::string_view id);

// A running channel as the scope choice sees it.
struct ChannelRef {
  std::string ID;    // camera id
  std::string Pool;  // recording pool id, empty when it does not record
};

// The ids of the channels a change at the scope reaches: "camera" the
// channel of that camera, "pool" (only when byPool) those recording to that
// pool, every other scope all of them. Ids compare in canonical form.
std::vector<std::string> channelsForScope(std::string_view scope, std::string_view id,
                                          const std::vector<ChannelRef>& running, bool byPool);

}  // namespace korvanta::api
