// Found devices and what ONVIF says about them: who they are and on which
// RTSP addresses they stream, with main and sub roles; the template
// addresses of the vendor book when ONVIF gives none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace korvanta::onvif {
class Device;
}

namespace korvanta::discovery {

using boost::asio::awaitable;

inline constexpr char kFoundWSD[] = "WS-Discovery";
inline constexpr char kFoundScan[] = "скан подсети";
inline constexpr char kFoundONVIF[] = "ONVIF";
inline constexpr char kByPort[] = "порт";
inline constexpr char kByHTTP[] = "http";
inline constexpr char kByONVIF[] = "onvif";

// One found or identified device.
struct Device {
  std::string Host;
  std::vector<int> Ports;
  std::string MAC;
  std::string Vendor;
  std::string VendorID;
  std::string Model;
  std::string Firmware;
  std::string Serial;
  std::string XAddr;
  bool PTZ = false;
  std::vector<std::string> Found;
  std::string Confidence;
};
void to_json(nlohmann::ordered_json& j, const Device& d);

// One stream address offered for a camera.
struct StreamCandidate {
  std::string Role;  // "main", "sub" or empty
  std::string URI;
  std::string Profile;
  int Width = 0, Height = 0;
  std::string Source;
};
void to_json(nlohmann::ordered_json& j, const StreamCandidate& c);

// The port the device is expected to speak ONVIF on.
int onvifPort(const Device& d);
// A handle whose every request ends after 6 s or with ctx.
awaitable<onvif::Device> newONVIFDevice(base::Context ctx, const Device& d, std::string user,
                                        std::string password);
// Fills the record in place; on failure it keeps every field it had.
awaitable<void> Identify(base::Context ctx, Device& d, std::string user, std::string password);
// The ONVIF addresses, else the template ones; never fails.
awaitable<std::vector<StreamCandidate>> Streams(base::Context ctx, Device d, std::string user,
                                                std::string password);
awaitable<std::vector<StreamCandidate>> streamsViaONVIF(base::Context ctx, Device d,
                                                        std::string user, std::string password);
void assignRoles(std::vector<StreamCandidate>& c);
std::vector<StreamCandidate> streamsViaTemplates(const Device& d, std::string_view user,
                                                 std::string_view password);
// An rtsp(s) address without user information gets user and password.
std::string withCredentials(std::string_view uri, std::string_view user, std::string_view password);

// "http://" then "https://" removed, cut at the first "/".
std::string_view serviceHostPort(std::string_view addr);

}  // namespace korvanta::discovery
