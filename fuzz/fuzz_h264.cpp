// H.264 parameter sets and slice headers, Annex B and length-prefixed
// streams, avcC records, AAC configuration and ADTS frames.
#include "fuzz.h"
#include "media/aac.h"
#include "media/h264.h"
#include "media/h264_dts.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const auto bytes = fuzz::Bytes(in.Rest());
  switch (in.Selector() % 5) {
    case 0:  // an Annex B stream, its units parsed, its pictures timed
      fuzz::Refused([&] {
        const auto nalus = media::SplitAnnexB(bytes);
        media::HasKeyframe(nalus);
        fuzz::Refused([&] { media::JoinAnnexB(nalus); });
        fuzz::Refused([&] { media::AnnexBToLengthPrefixed(bytes); });
        std::optional<media::SPS> sps;
        media::H264DecodeTime dts;
        std::uint64_t pts = 0;
        for (auto n : nalus) {
          const auto type = media::NaluType(n);
          if (type == media::kNalSPS) {
            fuzz::Refused([&] { sps = media::ParseSPS(n); });
          } else if (type == media::kNalPPS) {
            fuzz::Refused([&] { media::ParsePPSIds(n); });
          } else if ((type == media::kNalIDR || type == media::kNalSlice) && sps) {
            fuzz::Refused([&] { dts.Extract(*sps, n, pts += 3600); });
          }
        }
      });
      break;
    case 1: {  // length-prefixed samples, with every length size
      for (int len : {1, 2, 4}) {
        fuzz::Refused([&] { media::SplitLengthPrefixed(bytes, len); });
        fuzz::Refused([&] { media::LengthPrefixedToAnnexB(bytes, len); });
      }
      break;
    }
    case 2: {  // an avcC record and the units it holds
      fuzz::Refused([&] {
        const media::AvcConfig c = media::ParseAvcC(bytes);
        for (const auto& s : c.sps) fuzz::Refused([&] { media::ParseSPS(s); });
        for (const auto& p : c.pps) fuzz::Refused([&] { media::ParsePPSIds(p); });
        media::BuildAvcC(std::vector<media::ByteView>(c.sps.begin(), c.sps.end()),
                         std::vector<media::ByteView>(c.pps.begin(), c.pps.end()));
      });
      break;
    }
    case 3: {  // emulation prevention both ways
      const media::Bytes rbsp = media::RemoveEmulationPrevention(bytes);
      const media::Bytes back = media::AddEmulationPrevention(rbsp);
      if (media::RemoveEmulationPrevention(back) != rbsp) __builtin_trap();
      break;
    }
    default: {  // AAC: a configuration, then ADTS frames end to end
      fuzz::Refused([&] {
        const media::AudioSpecificConfig c = media::ParseAudioSpecificConfig(bytes);
        media::Bytes out;
        media::AppendAdts(out, c, bytes);
      });
      media::ByteView rest = bytes;
      for (int i = 0; i < 64 && !rest.empty(); ++i) {
        bool ok = false;
        fuzz::Refused([&] {
          const media::AdtsFrame f = media::ParseAdts(rest);
          if (f.frame_size == 0 || f.frame_size > rest.size()) return;
          rest = rest.subspan(f.frame_size);
          ok = true;
        });
        if (!ok) break;
      }
      break;
    }
  }
  return 0;
}
