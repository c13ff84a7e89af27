#include "media/aac.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta::media {
namespace {

TEST(AudioSpecificConfig, KnownConfigs) {
  struct Case {
    const char* name;
    Bytes bytes;
    AudioSpecificConfig want;
    bool canonical;  // our encoder writes exactly these bytes back
  };
  auto cfg = [](auto f) {
    AudioSpecificConfig c;
    f(c);
    return c;
  };
  auto lc = [](std::uint32_t rate, int ch) {
    AudioSpecificConfig c;
    c.object_type = 2;
    c.sample_rate = rate;
    c.channel_config = ch;
    c.channel_count = ch;
    return c;
  };
  const Case cases[] = {
      {"LC 44.1 kHz stereo", {0x12, 0x10}, lc(44100, 2), true},
      {"LC 48 kHz stereo", {0x11, 0x90}, lc(48000, 2), true},
      {"LC 16 kHz mono", {0x14, 0x08}, lc(16000, 1), true},
      {"LC 8 kHz mono", {0x15, 0x88}, lc(8000, 1), true},
      {"LC explicit 44056 Hz", {0x17, 0x80, 0x56, 0x0c, 0x08}, lc(44056, 1), true},
      {"HE-AAC explicit",
       {0x2b, 0x11, 0x88, 0x00},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 24000;
         c.channel_config = 2;
         c.channel_count = 2;
         c.extension_object_type = 5;
         c.extension_sample_rate = 48000;
         c.sbr_present = true;
       }),
       true},
      {"HE-AACv2 explicit",
       {0xeb, 0x09, 0x88, 0x00},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 24000;
         c.channel_config = 1;
         c.channel_count = 1;
         c.extension_object_type = 5;
         c.extension_sample_rate = 48000;
         c.sbr_present = true;
         c.ps_present = true;
       }),
       true},
      {"SBR signalled after the core",
       {0x13, 0x10, 0x56, 0xe5, 0x98},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 24000;
         c.channel_config = 2;
         c.channel_count = 2;
         c.extension_object_type = 5;
         c.extension_sample_rate = 48000;
         c.sbr_present = true;
       }),
       false},
      {"SBR and PS signalled after the core",
       {0x13, 0x08, 0x56, 0xe5, 0x9d, 0x48, 0x80},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 24000;
         c.channel_config = 1;
         c.channel_count = 1;
         c.extension_object_type = 5;
         c.extension_sample_rate = 48000;
         c.sbr_present = true;
         c.ps_present = true;
       }),
       false},
      {"960 samples, core coder",
       {0x11, 0x96, 0x00, 0x28},
       cfg([](AudioSpecificConfig& c) {
         c = {};
         c.object_type = 2;
         c.sample_rate = 48000;
         c.channel_config = 2;
         c.channel_count = 2;
         c.frame_length_flag = true;
         c.depends_on_core_coder = true;
         c.core_coder_delay = 5;
       }),
       true},
      {"ER AAC LC",
       {0x89, 0x89, 0x00},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 17;
         c.sample_rate = 48000;
         c.channel_config = 1;
         c.channel_count = 1;
       }),
       true},
      {"escaped object type",
       {0xf9, 0x46, 0x40},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 42;
         c.sample_rate = 48000;
         c.channel_config = 2;
         c.channel_count = 2;
       }),
       true},
      {"7.1 channels",
       {0x11, 0xb8},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 48000;
         c.channel_config = 7;
         c.channel_count = 8;
       }),
       true},
      {"program config element",
       {0x11, 0x80, 0x04, 0xc8},
       cfg([](AudioSpecificConfig& c) {
         c.object_type = 2;
         c.sample_rate = 48000;
         c.channel_config = 0;
         c.channel_count = 0;
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioSpecificConfig got = ParseAudioSpecificConfig(c.bytes);
    EXPECT_EQ(got, c.want) << "object " << got.object_type << " rate " << got.sample_rate << " ch "
                           << got.channel_config << " ext " << got.extension_object_type << "/"
                           << got.extension_sample_rate;
    if (c.canonical) {
      EXPECT_EQ(EncodeAudioSpecificConfig(got), c.bytes);
    } else if (got.channel_config != 0) {
      // Another spelling of the same config reads back the same.
      EXPECT_EQ(ParseAudioSpecificConfig(EncodeAudioSpecificConfig(got)), got);
    }
  }
}

TEST(AudioSpecificConfig, EveryTableRateRoundTrips) {
  for (std::uint32_t rate : kAacSampleRates) {
    for (int ch = 1; ch <= 7; ++ch) {
      AudioSpecificConfig c;
      c.object_type = 2;
      c.sample_rate = rate;
      c.channel_config = ch;
      const Bytes b = EncodeAudioSpecificConfig(c);
      EXPECT_EQ(b.size(), 2u);
      const AudioSpecificConfig back = ParseAudioSpecificConfig(b);
      EXPECT_EQ(back.sample_rate, rate);
      EXPECT_EQ(back.channel_config, ch);
      EXPECT_EQ(AacFrequencyIndex(rate), static_cast<int>(b[0] & 7) << 1 | b[1] >> 7);
    }
  }
  EXPECT_EQ(AacFrequencyIndex(44056), -1);
}

TEST(AudioSpecificConfig, BadInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "aac config: bitstream ends early"},
      {"object type 0", {0x01, 0x10}, "aac config: audio object type 0"},
      {"reserved rate index", {0x16, 0x90}, "aac config: reserved sampling frequency index 13"},
      {"explicit rate cut", {0x17, 0x80, 0x56}, "aac config: bitstream ends early"},
      {"explicit rate 0", {0x17, 0x80, 0x00, 0x00, 0x08}, "aac config: sampling frequency 0"},
      {"general config cut", {0x12}, "aac config: bitstream ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseAudioSpecificConfig(c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  AudioSpecificConfig c;
  c.object_type = 2;
  c.sample_rate = 48000;
  c.channel_config = 0;
  EXPECT_THROW(EncodeAudioSpecificConfig(c), base::Error);
  c.channel_config = 2;
  c.object_type = 0;
  EXPECT_THROW(EncodeAudioSpecificConfig(c), base::Error);
  c.object_type = 2;
  c.sample_rate = 1 << 24;
  EXPECT_THROW(EncodeAudioSpecificConfig(c), base::Error);
}

TEST(AudioSpecificConfig, GarbageNeverCrashes) {
  std::uint32_t seed = 99;
  for (int round = 0; round < 5000; ++round) {
    Bytes b(round % 9);
    for (auto& x : b) {
      seed = seed * 1103515245u + 12345u;
      x = static_cast<std::uint8_t>(seed >> 16);
    }
    try {
      const AudioSpecificConfig c = ParseAudioSpecificConfig(b);
      EXPECT_GT(c.object_type, 0);
      EXPECT_GT(c.sample_rate, 0u);
    } catch (const base::Error&) {
    }
  }
}

TEST(Adts, HeaderBytes) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    int channels;
    int object_type;
    std::size_t payload;
    std::array<std::uint8_t, 7> want;
  };
  const Case cases[] = {
      {"LC 44.1 kHz stereo", 44100, 2, 2, 100, {0xff, 0xf1, 0x50, 0x80, 0x0d, 0x7f, 0xfc}},
      {"LC 48 kHz mono", 48000, 1, 2, 200, {0xff, 0xf1, 0x4c, 0x40, 0x19, 0xff, 0xfc}},
      {"Main 8 kHz 5.1", 8000, 6, 1, 0, {0xff, 0xf1, 0x2d, 0x80, 0x00, 0xff, 0xfc}},
      {"largest frame", 16000, 2, 2, 8184, {0xff, 0xf1, 0x60, 0x83, 0xff, 0xff, 0xfc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSpecificConfig asc;
    asc.object_type = c.object_type;
    asc.sample_rate = c.rate;
    asc.channel_config = c.channels;
    EXPECT_EQ(AdtsHeader(asc, c.payload), c.want);

    const Bytes payload(c.payload, 0x5a);
    Bytes frame;
    AppendAdts(frame, asc, payload);
    const AdtsFrame f = ParseAdts(frame);
    EXPECT_EQ(f.frame_size, frame.size());
    EXPECT_EQ(f.header_size, 7u);
    EXPECT_EQ(f.config.object_type, c.object_type);
    EXPECT_EQ(f.config.sample_rate, c.rate);
    EXPECT_EQ(f.config.channel_config, c.channels);
    EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), payload);
  }
}

TEST(Adts, RefusesWhatItCannotCarry) {
  AudioSpecificConfig lc;
  lc.object_type = 2;
  lc.sample_rate = 48000;
  lc.channel_config = 2;
  auto with = [&](auto f) {
    AudioSpecificConfig c = lc;
    f(c);
    return c;
  };
  EXPECT_THROW(AdtsHeader(lc, 8185), base::Error);
  EXPECT_THROW(AdtsHeader(with([](auto& c) { c.object_type = 5; }), 10), base::Error);
  EXPECT_THROW(AdtsHeader(with([](auto& c) { c.sample_rate = 44056; }), 10), base::Error);
  EXPECT_THROW(AdtsHeader(with([](auto& c) { c.channel_config = 8; }), 10), base::Error);

  const Bytes bad_sync = {0xff, 0xe1, 0x50, 0x80, 0x01, 0x1f, 0xfc};
  const Bytes too_long = {0xff, 0xf1, 0x50, 0x80, 0x02, 0x1f, 0xfc};   // claims 16 bytes
  const Bytes too_short = {0xff, 0xf1, 0x50, 0x80, 0x00, 0xbf, 0xfc};  // claims 5 bytes
  const Bytes cut = {0xff, 0xf1, 0x50};
  for (const Bytes* b : {&bad_sync, &too_long, &too_short, &cut}) {
    EXPECT_THROW(ParseAdts(*b), base::Error);
  }
}

}  // namespace
}  // namespace korvanta::media
