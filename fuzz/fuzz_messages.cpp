// The stream protocol's control messages as a client sends them, and the
// moments they carry.
#include "fuzz.h"
#include "vsp/messages.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  if (in.Selector() & 1) {
    fuzz::Refused([&] { vsp::ParseTime(text); });
    return 0;
  }
  if (auto c = vsp::ParseCommand(text)) {
    vsp::ClampSpeed(c->Speed);
    fuzz::Refused([&] { vsp::ParseTime(c->At); });
  }
  return 0;
}
