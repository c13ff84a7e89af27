// PTZ control of an ONVIF camera: the PTZ service and the media profile to
// steer, continuous moves, stops and presets. Every answer is checked here
// before it is believed; no handle is kept beyond the caller's Device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "onvif/device.h"
#include "onvif/http.h"

namespace korvanta::ptz {

using boost::asio::awaitable;

struct Preset {
  std::string Token;
  std::string Name;
  friend bool operator==(const Preset&, const Preset&) = default;
};

class Device {
 public:
  // The context is accepted and not used: the 6 s limit of each request
  // bounds the connect.
  static awaitable<Device> Connect(base::Context ctx, std::string address, std::string user,
                                   std::string password);

  // Velocities are clamped to -1..1.
  awaitable<void> Move(double pan, double tilt, double zoom) const;
  awaitable<void> Stop() const;
  awaitable<void> GotoPreset(std::string token) const;
  // Answers the token the camera gave the new preset.
  awaitable<std::string> SetPreset(std::string name) const;
  awaitable<std::vector<Preset>> Presets() const;

  const std::string& Profile() const { return profile_; }
  // How long a continuous move runs without a stop; 0: 3 s.
  base::Duration Timeout{0};

 private:
  awaitable<std::string> call(onvif::Request r, std::string op) const;
  onvif::Device dev_;
  std::string profile_;
};

// The answer check: size, status, fault, well-formed and confirmed by an
// element "<op>Response". Answers the body.
std::string readResponse(const onvif::HttpResponse& r, std::string_view op);
// The first profile carrying a PTZ configuration, else the first profile
// with a token.
std::string ptzProfile(std::string_view body);
// The first non-empty attribute of that name, or the text of an element of
// that name (lower-case local names).
std::string firstToken(std::string_view body, std::string_view name);
std::vector<Preset> parsePresets(std::string_view body);
bool hasFault(std::string_view body);
std::string faultText(std::string_view body);
// "PT%dS" with the whole seconds; 3 when that is 0 or less.
std::string isoSeconds(base::Duration d);

}  // namespace korvanta::ptz
