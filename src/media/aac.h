// MPEG-4 audio (AAC) primitives: the AudioSpecificConfig, the sampling
// frequency table and ADTS framing of raw access units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "media/bytes.h"

namespace korvanta::media {

// Sampling frequencies by their 4-bit index (13 and 14 are reserved, 15
// means an explicit 24-bit frequency follows).
inline constexpr std::array<std::uint32_t, 13> kAacSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// The index of a rate in the table, or -1.
int AacFrequencyIndex(std::uint32_t rate);

// Audio object types the system meets.
inline constexpr int kAacMain = 1;
inline constexpr int kAacLC = 2;
inline constexpr int kAacSSR = 3;
inline constexpr int kAacLTP = 4;
inline constexpr int kAacSBR = 5;
inline constexpr int kAacPS = 29;

struct AudioSpecificConfig {
  int object_type = 0;            // the core's type when SBR/PS is signalled explicitly
  std::uint32_t sample_rate = 0;  // Hz, of the core
  int channel_config = 0;         // 0: defined by a program config element
  int channel_count = 0;          // from the configuration; 0 when it does not tell
  int extension_object_type = 0;  // 5 (SBR) when signalled, else 0
  std::uint32_t extension_sample_rate = 0;
  bool sbr_present = false;
  bool ps_present = false;
  bool frame_length_flag = false;  // 960-sample frames instead of 1024
  bool depends_on_core_coder = false;
  std::uint16_t core_coder_delay = 0;

  friend bool operator==(const AudioSpecificConfig&, const AudioSpecificConfig&) = default;
  // Samples per access unit: 960 or 1024.
  int FrameSamples() const { return frame_length_flag ? 960 : 1024; }
};

// Parses an AudioSpecificConfig. Object types with a general audio
// configuration get their frame length and core coder fields; others give
// just the head. Signalled SBR and PS are recorded; whatever the config
// carries after what is needed is not checked.
AudioSpecificConfig ParseAudioSpecificConfig(ByteView data);
// Encodes a config: a rate outside the table is written as an explicit
// frequency; an SBR extension is written in the explicit hierarchical form.
// Channel configuration 0 (a program config element) is refused.
Bytes EncodeAudioSpecificConfig(const AudioSpecificConfig& c);

inline constexpr std::size_t kAdtsHeaderSize = 7;
// The 7-byte ADTS header without CRC for a raw access unit of payload_size
// bytes. Needs object type 1 to 4, a rate from the table and channel
// configuration 0 to 7; the frame may not exceed 8191 bytes.
std::array<std::uint8_t, kAdtsHeaderSize> AdtsHeader(const AudioSpecificConfig& c,
                                                     std::size_t payload_size);
// Header and payload appended to out.
void AppendAdts(Bytes& out, const AudioSpecificConfig& c, ByteView payload);

struct AdtsFrame {
  AudioSpecificConfig config;
  std::size_t header_size = 0;  // 7, or 9 with a CRC
  std::size_t frame_size = 0;   // header included
  ByteView payload;             // points into the parsed data
};
// The ADTS frame at the start of data.
AdtsFrame ParseAdts(ByteView data);

}  // namespace korvanta::media
