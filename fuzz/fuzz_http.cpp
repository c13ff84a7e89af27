// HTTP request details the API reads itself: Range headers against a body
// size, HTTP dates in their three forms, and camera addresses with their
// credentials.
#include "api/archive.h"
#include "api/camera_uri.h"
#include "fuzz.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  switch (in.Selector() % 3) {
    case 0:
      for (std::int64_t body : {std::int64_t{0}, std::int64_t{1}, std::int64_t{10000},
                                std::int64_t{1} << 40, INT64_MAX}) {
        const api::RangeRequest r = api::ParseByteRanges(text, body);
        for (const auto& b : r.Ranges) {
          if (b.Start < 0 || b.Length < 0 || b.Start > body || b.Length > body - b.Start) {
            __builtin_trap();
          }
        }
      }
      break;
    case 1: {
      base::Time t;
      api::ParseHTTPDate(text, &t);
      break;
    }
    default:
      api::maskPassword(text);
      api::userInfo(text);
      api::credentialsFromURI(text);
      api::addressHost(text);
      break;
  }
  return 0;
}
