// ONVIF and SOAP answers read strictly and leniently, device capabilities,
// profiles, stream addresses and device information, and WS-Discovery
// probe matches.
#include "discovery/transport.h"
#include "discovery/url.h"
#include "discovery/wsdiscovery.h"
#include "fuzz.h"
#include "onvif/device.h"
#include "onvif/xml.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  switch (in.Selector() % 4) {
    case 0: {
      const onvif::Strict s = onvif::ReadStrict(text);
      for (const auto& t : s.tokens) onvif::Attr(t, "Name");
      onvif::ReadLenient(text);
      break;
    }
    case 1:
      fuzz::Refused([&] { onvif::ParseCapabilities(text); });
      fuzz::Refused([&] { discovery::soapFault(text); });
      fuzz::Refused([&] { discovery::validateSOAPResponse(text, "GetProfiles", true); });
      break;
    case 2:
      fuzz::Refused([&] { discovery::parseProfiles(text); });
      fuzz::Refused([&] { discovery::parseStreamURI(text); });
      fuzz::Refused([&] { discovery::parseDeviceInfo(text); });
      break;
    default:
      fuzz::Refused([&] {
        if (auto d = discovery::parseProbeMatch(text, "127.0.0.1:3702")) {
          (void)d;
        }
      });
      fuzz::Refused([&] { discovery::parseHostPort(text); });
      fuzz::Refused([&] { discovery::parseURL(text); });
      break;
  }
  return 0;
}
