// The connect flow: what an operator typed for a new camera becomes tested
// stream addresses, from the address itself, ONVIF or the vendor templates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "discovery/attempts.h"
#include "discovery/identity.h"

namespace korvanta::discovery {

struct ConnectResult {
  std::string Host;
  std::string Vendor;
  std::string VendorID;
  std::string Model;
  std::string Firmware;
  std::string XAddr;
  bool PTZ = false;
  std::vector<int> Ports;
  std::vector<StreamCandidate> Streams;
  std::vector<Attempt> Attempts;
};
void to_json(nlohmann::ordered_json& j, const ConnectResult& r);

// The result as far as the flow got, and the operator's error (null when
// at least one stream works).
struct Connected {
  ConnectResult Result;
  std::exception_ptr Err;
};

inline constexpr char kManual[] = "задан вручную";

awaitable<Connected> Connect(base::Context ctx, std::string address, std::string user,
                             std::string password, std::string mode, std::string second);
// One stream probe over TCP within 3 s; the address kept with its password hidden.
awaitable<Attempt> attempt(base::Context ctx, std::string uri, std::string label);
// Same path and query: host, port and credentials do not count.
bool sameStream(std::string_view a, std::string_view b);

}  // namespace korvanta::discovery
