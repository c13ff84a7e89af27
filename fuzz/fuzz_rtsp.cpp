// RTSP messages, authentication challenges and answers, session
// descriptions with their parameter sets and AAC configuration, addresses
// and their redaction.
#include "fuzz.h"
#include "ingest/rtsp.h"
#include "media/aac.h"
#include "media/h264.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  switch (in.Selector() % 4) {
    case 0: {  // a stream of messages, as the connection reads them
      std::string_view buf = text;
      for (int i = 0; i < 64 && !buf.empty(); ++i) {
        ingest::Message m;
        std::size_t n = 0;
        fuzz::Refused([&] { n = ingest::ParseMessage(buf, m); });
        if (n == 0 || n > buf.size()) break;
        buf.remove_prefix(n);
        m.CSeq();
        ingest::ParseChallenges(m);
        ingest::Authenticator a("user", "pass");
        a.SetClientNonce("0a4f113b");
        for (int round = 0; round < 2 && a.Challenged(m); ++round) {
          a.Header("DESCRIBE", "rtsp://127.0.0.1/cam");
        }
      }
      break;
    }
    case 1: {  // a challenge value on its own
      ingest::Message m;
      m.status = 401;
      for (auto part : in.Parts()) m.headers.emplace_back("WWW-Authenticate", std::string(part));
      ingest::Authenticator a("user", "pass");
      if (a.Challenged(m)) a.Header("SETUP", "rtsp://127.0.0.1/cam/track1");
      if (a.Challenged(m)) a.Header("PLAY", "rtsp://127.0.0.1/cam");
      break;
    }
    case 2: {  // a session description
      fuzz::Refused([&] {
        const ingest::Sdp sdp = ingest::ParseSdp(text);
        for (const auto& m : sdp.media) {
          ingest::ResolveControl("rtsp://127.0.0.1/cam", m.control);
          for (const auto& f : m.formats) {
            if (auto it = f.fmtp.find("sprop-parameter-sets"); it != f.fmtp.end()) {
              for (const auto& unit : ingest::DecodeSpropParameterSets(it->second)) {
                if (media::NaluType(unit) == media::kNalSPS) {
                  fuzz::Refused([&] { media::ParseSPS(unit); });
                } else if (media::NaluType(unit) == media::kNalPPS) {
                  fuzz::Refused([&] { media::ParsePPSIds(unit); });
                }
              }
            }
            if (auto it = f.fmtp.find("config"); it != f.fmtp.end()) {
              fuzz::Refused([&] {
                media::ParseAudioSpecificConfig(ingest::DecodeHex(it->second));
              });
            }
          }
        }
      });
      break;
    }
    default: {  // an address
      ingest::RedactUrl(text);
      fuzz::Refused([&] {
        const ingest::Url u = ingest::ParseUrl(text);
        u.String();
      });
      break;
    }
  }
  return 0;
}
