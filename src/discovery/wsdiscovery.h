// The WS-Discovery search: a multicast Probe for ONVIF video transmitters
// from each of the host's IPv4 addresses, ProbeMatch answers read within
// one window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "discovery/identity.h"

namespace korvanta::discovery {

inline constexpr char kWSDGroup[] = "239.255.255.250";
inline constexpr int kWSDPort = 3702;
inline constexpr char kWSDVendor[] = "ONVIF-устройство";

// The Probe text with that message id ("uuid:…").
std::string probeMessage(std::string_view messageID);

awaitable<std::vector<Device>> wsDiscover(base::Context ctx);
awaitable<std::vector<Device>> probeFrom(base::Context ctx, std::string localIPv4,
                                         base::MonoClock::time_point windowEnd);
std::optional<Device> parseProbeMatch(std::string_view text, std::string_view sender);
std::pair<std::string, int> parseHostPort(std::string_view xaddr);
std::string lastPathSegment(std::string_view scope);

}  // namespace korvanta::discovery
