// The ONVIF transport of a device handle and the checks and readers of
// ONVIF answers that the identity, stream and encoder requests share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "onvif/http.h"

namespace korvanta::discovery {

using boost::asio::awaitable;

// The HTTP transport of one device handle, bound to the context of the
// operation that opened the handle.
struct onvifTransport {
  base::Context ctx;

  // Sends the request (it ends with its own context or ctx, whichever ends
  // first, mid-body too), reads at most 1 MiB of answer and checks it.
  awaitable<onvif::HttpResponse> RoundTrip(onvif::HttpRequest req) const;
  // The transport as an HTTP client's sender.
  onvif::Transport Sender() const;
};

// The answer check: throws "повреждён ответ ONVIF: %w", "камера отказала: %s"
// or "камера не подтвердила команду ONVIF".
void validateSOAPResponse(std::string_view body, std::string_view requestName, bool allowFault);
// The local name of the first element; empty when none or not XML.
std::string soapRequestName(std::string_view xml);
// An element named Fault (any case) before the end or the first syntax error.
bool soapResponseFault(std::string_view xml);
// The reason text of a SOAP fault (1.2 Reason Text, 1.1 faultstring, else the
// first prefixed code value, else "причина не названа").
std::string soapFault(std::string_view xml);

struct onvifProfile {
  std::string Token;
  std::string Name;
  std::string EncoderToken;
  std::string Encoding;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t FPS = 0;
  std::int64_t Bitrate = 0;  // kbit/s as the camera states it
  std::int64_t Gop = 0;
  double Quality = 0;
};

std::vector<onvifProfile> parseProfiles(std::string_view body);
std::string parseStreamURI(std::string_view body);
// Lower-cased leaf element name → its text; the first value wins.
std::map<std::string, std::string> parseDeviceInfo(std::string_view body);

// Surrounding blanks trimmed; text that does not parse reads as 0.
std::int64_t atoi(std::string_view s);
double atof(std::string_view s);

}  // namespace korvanta::discovery
