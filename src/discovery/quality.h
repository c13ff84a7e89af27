// Encoder settings of a camera's media profiles: read them, read the
// ranges the camera allows, and write one configuration back (the
// camera's own text with the changed values patched in, else a full one).
// The write is the one SOAP request built here rather than by the ONVIF
// client, so that the camera's configuration goes back almost unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "discovery/identity.h"

namespace korvanta::discovery {

struct Quality {
  std::string Profile;
  std::string ProfileToken;
  std::string EncoderToken;
  std::string Encoding;
  std::int64_t Width = 0, Height = 0, FPS = 0, Bitrate = 0, Gop = 0;
  double QualityLevel = 0;
};
void to_json(nlohmann::ordered_json& j, const Quality& q);

struct Resolution {
  std::int64_t Width = 0, Height = 0;
  bool operator==(const Resolution&) const = default;
};

struct QualityOptions {
  std::vector<Resolution> Resolutions;
  std::int64_t FPSMin = 0, FPSMax = 0, BitrateMin = 0, BitrateMax = 0, GopMin = 0, GopMax = 0;
  double QualityMin = 0, QualityMax = 0;
};
void to_json(nlohmann::ordered_json& j, const QualityOptions& o);

awaitable<std::vector<Quality>> Qualities(base::Context ctx, Device d, std::string user,
                                          std::string password);
awaitable<QualityOptions> AllowedQuality(base::Context ctx, Device d, std::string user,
                                         std::string password, std::string profileToken);
awaitable<void> SetQuality(base::Context ctx, Device d, std::string user, std::string password,
                           Quality q);

QualityOptions parseEncoderOptions(std::string_view body);
// The patched SetVideoEncoderConfiguration; empty when no patch can be made.
awaitable<std::string> patchedConfig(base::Context ctx, Device d, std::string user,
                                     std::string password, Quality q);
// The patched operation from a GetProfiles answer (empty: no patch).
std::string patchedOperation(std::string_view profilesAnswer, const Quality& q);
// The operation written in full.
std::string rebuiltOperation(const Quality& q);

std::map<std::string, std::string> rawEncoderConfigs(std::string_view text);
std::string attrValue(std::string_view text, std::string_view name);
std::string innerXML(std::string_view element);
std::string setElem(std::string_view xml, std::string_view name, std::string_view value);
long findElem(std::string_view xml, std::string_view name);

// --- the own SOAP request ---

std::string mediaEndpoint(const Device& d);
// The envelope around operation, with a user name token when user is set.
std::string soapEnvelope(std::string_view user, std::string_view password, std::string_view op);
awaitable<std::string> soapPost(base::Context ctx, std::string address, std::string user,
                                std::string password, std::string operation);
std::string xmlText(std::string_view s);
std::string xmlAttr(std::string_view s);

}  // namespace korvanta::discovery
