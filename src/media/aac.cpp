#include "media/aac.h"

#include <algorithm>
#include <iterator>

#include "base/error.h"
#include "base/format.h"
#include "media/bits.h"

namespace korvanta::media {

namespace {

// Object types whose config is a GASpecificConfig.
bool generalAudio(int aot) {
  static constexpr int kTypes[] = {1, 2, 3, 4, 6, 7, 17, 19, 20, 21, 22, 23};
  return std::find(std::begin(kTypes), std::end(kTypes), aot) != std::end(kTypes);
}

bool errorResilient(int aot) { return aot >= 17 && aot <= 23 && aot != 18; }

int channelCount(int config) {
  static constexpr int kCounts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
  return config >= 0 && config < 16 ? kCounts[config] : 0;
}

int readObjectType(BitReader& r) {
  int aot = static_cast<int>(r.Bits(5));
  if (aot == 31) aot = 32 + static_cast<int>(r.Bits(6));
  if (aot == 0) throw base::Error("audio object type 0");
  return aot;
}

std::uint32_t readRate(BitReader& r) {
  const std::uint32_t index = r.Bits(4);
  if (index == 15) {
    const std::uint32_t rate = r.Bits(24);
    if (rate == 0) throw base::Error("sampling frequency 0");
    return rate;
  }
  if (index >= kAacSampleRates.size()) {
    throw base::Error(base::sprintf("reserved sampling frequency index %d", index));
  }
  return kAacSampleRates[index];
}

void writeObjectType(BitWriter& w, int aot) {
  if (aot < 31) {
    w.Bits(static_cast<std::uint32_t>(aot), 5);
  } else {
    w.Bits(31, 5);
    w.Bits(static_cast<std::uint32_t>(aot - 32), 6);
  }
}

void writeRate(BitWriter& w, std::uint32_t rate) {
  const int index = AacFrequencyIndex(rate);
  if (index >= 0) {
    w.Bits(static_cast<std::uint32_t>(index), 4);
  } else {
    w.Bits(15, 4);
    w.Bits(rate, 24);
  }
}

// The backward-compatible SBR/PS signalling some encoders append. Anything
// odd in it is ignored: it only refines what the head already said.
void readSyncExtension(BitReader r, AudioSpecificConfig& c) {
  try {
    if (r.BitsLeft() < 16 || r.Bits(11) != 0x2b7) return;
    const int ext = readObjectType(r);
    if (ext != kAacSBR) return;
    if (!r.Flag()) return;  // SBR explicitly absent
    const std::uint32_t rate = readRate(r);
    bool ps = false;
    if (r.BitsLeft() >= 12 && r.Bits(11) == 0x548) ps = r.Flag();
    c.extension_object_type = kAacSBR;
    c.sbr_present = true;
    c.extension_sample_rate = rate;
    c.ps_present = ps;
  } catch (const base::Error&) {
  }
}

AudioSpecificConfig parseConfig(ByteView data) {
  BitReader r(data);
  AudioSpecificConfig c;
  c.object_type = readObjectType(r);
  c.sample_rate = readRate(r);
  c.channel_config = static_cast<int>(r.Bits(4));
  if (c.object_type == kAacSBR || c.object_type == kAacPS) {
    c.extension_object_type = kAacSBR;
    c.sbr_present = true;
    c.ps_present = c.object_type == kAacPS;
    c.extension_sample_rate = readRate(r);
    c.object_type = readObjectType(r);
    if (c.object_type == 22) r.Bits(4);  // extensionChannelConfiguration
  }
  c.channel_count = channelCount(c.channel_config);
  if (!generalAudio(c.object_type)) return c;

  c.frame_length_flag = r.Flag();
  c.depends_on_core_coder = r.Flag();
  if (c.depends_on_core_coder) c.core_coder_delay = static_cast<std::uint16_t>(r.Bits(14));
  const bool extension_flag = r.Flag();
  // A program config element would follow; what comes after it is not
  // needed here.
  if (c.channel_config == 0) return c;
  if (c.object_type == 6 || c.object_type == 20) r.Bits(3);  // layerNr
  if (extension_flag) {
    if (c.object_type == 22) r.Bits(16);  // numOfSubFrame, layer_length
    if (c.object_type == 17 || c.object_type == 19 || c.object_type == 20 || c.object_type == 23) {
      r.Bits(3);  // resilience flags
    }
    r.Flag();  // extensionFlag3
  }
  if (errorResilient(c.object_type)) {
    if (r.Bits(2) >= 2) return c;  // error protection config follows
  }
  if (c.extension_object_type == 0) readSyncExtension(r, c);
  return c;
}

}  // namespace

int AacFrequencyIndex(std::uint32_t rate) {
  for (std::size_t i = 0; i < kAacSampleRates.size(); ++i) {
    if (kAacSampleRates[i] == rate) return static_cast<int>(i);
  }
  return -1;
}

AudioSpecificConfig ParseAudioSpecificConfig(ByteView data) {
  try {
    return parseConfig(data);
  } catch (...) {
    base::rethrow_wrapped("aac config");
  }
}

Bytes EncodeAudioSpecificConfig(const AudioSpecificConfig& c) {
  if (c.object_type <= 0 || c.object_type > 95 || c.object_type == kAacSBR ||
      c.object_type == kAacPS) {
    throw base::Error(base::sprintf("aac config: cannot encode object type %d", c.object_type));
  }
  if (c.extension_object_type != 0 && c.extension_object_type != kAacSBR) {
    throw base::Error(base::sprintf("aac config: cannot encode extension object type %d",
                                    c.extension_object_type));
  }
  auto checkRate = [](std::uint32_t rate) {
    if (rate == 0 || rate > 0xffffff) {
      throw base::Error(base::sprintf("aac config: sampling frequency %d out of range", rate));
    }
  };
  checkRate(c.sample_rate);
  if (c.extension_object_type == kAacSBR) checkRate(c.extension_sample_rate);
  if (c.channel_config <= 0 || c.channel_config > 15) {
    throw base::Error(
        base::sprintf("aac config: cannot encode channel configuration %d", c.channel_config));
  }

  BitWriter w;
  if (c.extension_object_type == kAacSBR) {
    writeObjectType(w, c.ps_present ? kAacPS : kAacSBR);
    writeRate(w, c.sample_rate);
    w.Bits(static_cast<std::uint32_t>(c.channel_config), 4);
    writeRate(w, c.extension_sample_rate);
    writeObjectType(w, c.object_type);
    if (c.object_type == 22) w.Bits(static_cast<std::uint32_t>(c.channel_config), 4);
  } else {
    writeObjectType(w, c.object_type);
    writeRate(w, c.sample_rate);
    w.Bits(static_cast<std::uint32_t>(c.channel_config), 4);
  }
  if (generalAudio(c.object_type)) {
    w.Flag(c.frame_length_flag);
    w.Flag(c.depends_on_core_coder);
    if (c.depends_on_core_coder) w.Bits(c.core_coder_delay, 14);
    const bool extension_flag = errorResilient(c.object_type);
    w.Flag(extension_flag);
    if (c.object_type == 6 || c.object_type == 20) w.Bits(0, 3);
    if (extension_flag) {
      if (c.object_type == 22) w.Bits(0, 16);
      if (c.object_type == 17 || c.object_type == 19 || c.object_type == 20 ||
          c.object_type == 23) {
        w.Bits(0, 3);
      }
      w.Flag(false);
    }
    if (errorResilient(c.object_type)) w.Bits(0, 2);  // epConfig
  }
  return w.Data();
}

std::array<std::uint8_t, kAdtsHeaderSize> AdtsHeader(const AudioSpecificConfig& c,
                                                     std::size_t payload_size) {
  if (c.object_type < 1 || c.object_type > 4) {
    throw base::Error(base::sprintf("adts: object type %d cannot be carried", c.object_type));
  }
  const int index = AacFrequencyIndex(c.sample_rate);
  if (index < 0) {
    throw base::Error(base::sprintf("adts: sampling frequency %d has no index", c.sample_rate));
  }
  if (c.channel_config < 0 || c.channel_config > 7) {
    throw base::Error(
        base::sprintf("adts: channel configuration %d cannot be carried", c.channel_config));
  }
  const std::size_t frame = payload_size + kAdtsHeaderSize;
  if (frame > 0x1fff) {
    throw base::Error(base::sprintf("adts: frame of %d bytes is too large", frame));
  }
  const auto profile = static_cast<std::uint32_t>(c.object_type - 1);
  const auto ch = static_cast<std::uint32_t>(c.channel_config);
  const auto len = static_cast<std::uint32_t>(frame);
  return {
      0xff,
      0xf1,  // MPEG-4, layer 0, no CRC
      static_cast<std::uint8_t>((profile << 6) | (static_cast<std::uint32_t>(index) << 2) |
                                (ch >> 2)),
      static_cast<std::uint8_t>(((ch & 3) << 6) | (len >> 11)),
      static_cast<std::uint8_t>(len >> 3),
      static_cast<std::uint8_t>(((len & 7) << 5) | 0x1f),  // buffer fullness 0x7ff: variable
      0xfc,                                                // one raw data block
  };
}

void AppendAdts(Bytes& out, const AudioSpecificConfig& c, ByteView payload) {
  const auto h = AdtsHeader(c, payload.size());
  out.insert(out.end(), h.begin(), h.end());
  PutBytes(out, payload);
}

AdtsFrame ParseAdts(ByteView data) {
  if (data.size() < kAdtsHeaderSize) throw base::Error("adts: header ends early");
  BitReader r(data);
  if (r.Bits(12) != 0xfff) throw base::Error("adts: no sync word");
  r.Flag();  // MPEG-2 or MPEG-4
  if (r.Bits(2) != 0) throw base::Error("adts: layer is not 0");
  const bool protection_absent = r.Flag();
  AdtsFrame f;
  f.config.object_type = static_cast<int>(r.Bits(2)) + 1;
  const std::uint32_t index = r.Bits(4);
  if (index >= kAacSampleRates.size()) {
    throw base::Error(base::sprintf("adts: reserved sampling frequency index %d", index));
  }
  f.config.sample_rate = kAacSampleRates[index];
  r.Flag();  // private bit
  f.config.channel_config = static_cast<int>(r.Bits(3));
  f.config.channel_count = channelCount(f.config.channel_config);
  r.Bits(4);  // original, home, copyright bits
  f.frame_size = r.Bits(13);
  f.header_size = protection_absent ? 7 : 9;
  if (f.frame_size < f.header_size) {
    throw base::Error(
        base::sprintf("adts: frame length %d is shorter than its header", f.frame_size));
  }
  if (f.frame_size > data.size()) {
    throw base::Error(base::sprintf("adts: frame of %d bytes runs past the end of %d bytes",
                                    f.frame_size, data.size()));
  }
  f.payload = data.subspan(f.header_size, f.frame_size - f.header_size);
  return f;
}

}  // namespace korvanta::media
