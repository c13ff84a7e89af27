// The ONVIF client: a device handle opened from the device's capabilities,
// and typed SOAP requests to its device, media and PTZ services. A request
// answers the raw HTTP response; checking it is the caller's business.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "onvif/http.h"

namespace korvanta::onvif {

inline constexpr std::string_view kSoapNS = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kDeviceNS = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMediaNS = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kPTZNS = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kEventsNS = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kSchemaNS = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kNotifyNS = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr std::string_view kSoapContentType = "application/soap+xml; charset=utf-8";

// One typed request: the service it belongs to and its body element.
struct Request {
  std::string Service;  // "device", "media", "ptz"
  std::string Body;     // the element inside s:Body, with tds/trt/tptz/tt prefixes
};

Request GetCapabilities();
Request GetDeviceInformation();
Request GetProfiles();
Request GetStreamUri(std::string_view profileToken, std::string_view stream = "RTP-Unicast",
                     std::string_view protocol = "RTSP");
Request GetVideoEncoderConfigurationOptions(std::string_view configurationToken,
                                            std::string_view profileToken);
Request GetConfigurations();
Request GetPresets(std::string_view profileToken);
// An empty token asks the device for a new preset.
Request SetPreset(std::string_view profileToken, std::string_view presetName,
                  std::string_view presetToken);
Request GotoPreset(std::string_view profileToken, std::string_view presetToken);
struct Velocity {
  double X = 0, Y = 0, Zoom = 0;
};
// timeout: an xs:duration text such as "PT1S"; empty sends none.
Request ContinuousMove(std::string_view profileToken, Velocity v, std::string_view timeout = {});
Request Stop(std::string_view profileToken, bool panTilt = true, bool zoom = true);

// The SOAP 1.2 envelope of a body, with the user name token when both user
// and password are set (throws when the random source fails).
std::string Envelope(std::string_view body, std::string_view user, std::string_view password);

// "http://" + replaced host and port + the rest of addr; addr unchanged
// when it has no "scheme://".
std::string ReplaceHost(std::string_view addr, std::string_view hostport);

class Device {
 public:
  // Asks "http://" + address + "/onvif/device_service" for its capabilities
  // ("All"). Failure or a status other than 200: "camera is not available at
  // <address> or it does not support ONVIF services".
  static awaitable<Device> Open(std::string address, std::string user, std::string password,
                                HttpClient client);

  // Service name (lower case) → address, host and port replaced.
  const std::map<std::string, std::string>& Endpoints() const { return endpoints_; }
  // The address of a service: by exactly that name, else the first whose
  // name contains it; throws "target endpoint service not found".
  std::string Endpoint(std::string_view service) const;

  awaitable<HttpResponse> Call(Request r, base::Context ctx = {}) const;

  const std::string& Address() const { return address_; }

 private:
  std::string address_, user_, password_;
  HttpClient client_;
  std::map<std::string, std::string> endpoints_;
};

// From a GetCapabilities answer: the element holding each XAddr names its
// service (lower-cased local name); the first address of a name wins.
std::map<std::string, std::string> ParseCapabilities(std::string_view body);

}  // namespace korvanta::onvif
