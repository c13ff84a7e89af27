// The MP4 reader: box walks and lookups, initialisation segments and
// fragments (moof with its mdat), as found in segment files and uploads.
#include "fuzz.h"
#include "media/mp4_reader.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const auto bytes = fuzz::Bytes(in.Rest());
  switch (in.Selector() % 3) {
    case 0:
      fuzz::Refused([&] {
        const media::InitSegment init = media::ParseInit(bytes);
        for (const auto& b : init.user_data) media::ChildBoxes(b);
      });
      break;
    case 1:
      fuzz::Refused([&] {
        // trex defaults as a recorder's init carries them.
        const media::TrackExtends trex[] = {{1, 1, 3600, 0, 0x10000}, {2, 1, 1024, 0, 0}};
        media::ParseFragment(bytes, trex, in.Selector() & 0x80 ? 4096 : 0);
      });
      break;
    default:
      fuzz::Refused([&] {
        int boxes = 0;
        media::Walk(bytes, [&](const media::Box& b, int) {
          return ++boxes > 4096 ? media::WalkAction::kStop : media::WalkAction::kDescend;
        });
        media::FindBoxes(bytes, "moov/trak/mdia/minf/stbl/stsd");
        if (auto b = media::FindBox(bytes, "moov/trak/mdia/mdhd")) media::ParseMdhd(*b);
        if (auto b = media::FindBox(bytes, "moof/traf/trun")) media::ParseTrun(*b);
        if (auto b = media::FindBox(bytes, "moof/traf/tfhd")) media::ParseTfhd(*b);
        if (auto b = media::FindBox(bytes, "moof/traf/tfdt")) media::ParseTfdt(*b);
        if (auto b = media::FindBox(bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds")) {
          media::ParseEsds(*b);
        }
        media::ParseBoxHeader(bytes, bytes.size());
      });
      break;
  }
  return 0;
}
