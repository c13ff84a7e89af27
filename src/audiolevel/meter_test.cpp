#include "audiolevel/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "media/aac.h"
#include "support/check.h"
#include "support/clock.h"

namespace korvanta::audiolevel {
namespace {

using base::Time;
using ingest::AudioSample;
using namespace std::chrono_literals;

const Time kBase = Time::FromUTC(2026, 3, 1, 12);

// Starts at kBase; the decoder threads read it too.
class ManualClock : public testing::ManualClock {
 public:
  ManualClock() : testing::ManualClock(kBase) {}
};

AudioSample sampleAt(Time t) {
  AudioSample s;
  s.PTS = t;
  s.Payload = ingest::Slice(media::Bytes{0x21, 0x10});
  return s;
}

ingest::AudioConfigPtr lc(std::uint32_t rate) {
  ingest::AudioConfig c;
  c.AAC.object_type = media::kAacLC;
  c.AAC.sample_rate = rate;
  c.AAC.channel_config = 1;
  c.AAC.channel_count = 1;
  return std::make_shared<ingest::AudioConfig>(c);
}

Settings byLevel(double threshold = -30, base::Duration pre = 1s, base::Duration hold = 2s) {
  return Settings{true, threshold, pre, hold};
}

media::Bytes pcm(const std::vector<std::int16_t>& samples) {
  media::Bytes b;
  for (std::int16_t s : samples) {
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

TEST(Level16, Table) {
  struct Case {
    std::string name;
    media::Bytes data;
    double want;
  } cases[] = {
      {"empty", {}, -120},
      {"one byte", {0x7f}, -120},
      {"silence", pcm({0, 0, 0, 0}), -120},
      {"full scale", pcm({-32768, -32768}), 0},
      {"half scale square", pcm({16384, -16384, 16384, -16384}), 20 * std::log10(0.5)},
      {"odd byte ignored", [] {
         auto b = pcm({-32768});
         b.push_back(0x55);
         return b;
       }(), 0},
      {"below the floor", pcm({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       std::max(-120.0, 20 * std::log10(std::sqrt(1.0 / 20) / 32768))},
  };
  for (const auto& c : cases) EXPECT_NEAR(Level16(c.data), c.want, 1e-9) << c.name;
}

TEST(SampleDuration, Table) {
  struct Case {
    std::int64_t samples;
    std::uint32_t rate;
    base::Duration want;
  } cases[] = {{1024, 16000, 64ms}, {1024, 48000, 21333333ns}, {8000, 8000, 1s},
               {3, 1, 3s},          {3, 0, 3s},                {0, 44100, 0ns}};
  for (const auto& c : cases) {
    EXPECT_EQ(sampleDuration(c.samples, c.rate), c.want) << c.samples << " at " << c.rate;
  }
}

// Spans, the loud state and the level, with blocks measured directly and
// no decoder at all.
TEST(Meter, LoudSpansAndHold) {
  ManualClock clock;
  std::vector<Time> onsets;
  Options o;
  o.Now = clock.Func();
  Meter m("cam", byLevel(-30, 1s, 2s), nullptr, [&](Time t, double) { onsets.push_back(t); }, o);
  const base::Duration d = 64ms;
  using S = Meter::Span;

  struct Step {
    std::string name;
    base::Duration at;  // after kBase
    double level;
    std::vector<S> spans;
    bool loud;
  } steps[] = {
      {"quiet first", 0s, -60, {}, false},
      {"loud block", 10s, -10, {{kBase + 9s, kBase + 12064ms}}, true},
      {"quiet in the hold keeps loud", 11s, -50, {{kBase + 9s, kBase + 12064ms}}, true},
      {"loud inside extends", 11500ms, -20, {{kBase + 9s, kBase + 13564ms}}, true},
      {"threshold itself is loud", 12s, -30, {{kBase + 9s, kBase + 14064ms}}, true},
      {"quiet before the end stays loud", 14s, -40, {{kBase + 9s, kBase + 14064ms}}, true},
      {"quiet at the end turns quiet", 14064ms, -40, {{kBase + 9s, kBase + 14064ms}}, false},
      {"loud after opens a new span", 20s, -5,
       {{kBase + 9s, kBase + 14064ms}, {kBase + 19s, kBase + 22064ms}}, true},
      // More than 300 s after the first span's end: it is dropped.
      {"old spans dropped", 320s, -5,
       {{kBase + 19s, kBase + 22064ms}, {kBase + 319s, kBase + 322064ms}}, true},
  };
  for (const auto& st : steps) {
    m.Observe(kBase + st.at, d, st.level);
    EXPECT_EQ(m.Spans(), st.spans) << st.name;
    EXPECT_EQ(m.Loud(), st.loud) << st.name;
  }
  EXPECT_EQ(onsets, (std::vector<Time>{kBase + 10s, kBase + 20s}));

  // Decisions without a decoder: measured audio by the spans, the rest kept.
  struct Decision {
    base::Duration at;
    bool keep;
  } decisions[] = {{18s, false}, {19s, true}, {22064ms, false}, {200s, false},
                   {319s, true}, {321s, true}, {322064ms - 1ns, true}, {400s, true}};
  for (const auto& c : decisions) {
    EXPECT_EQ(m.Keep(kBase + c.at), c.keep) << (c.at / 1ms) << " ms";
  }
  EXPECT_EQ(m.KeepTimeouts(), 0u);
}

TEST(Meter, DisplayedLevelHoldsPeak) {
  ManualClock clock;
  Options o;
  o.Now = clock.Func();
  Meter m("cam", Settings{}, nullptr, {}, o);
  EXPECT_EQ(m.Level(), std::make_pair(-120.0, false)) << "nothing measured";

  struct Step {
    std::string name;
    base::Duration advance;
    double block;
    double shown;
  } steps[] = {
      {"first", 0ms, -40, -40},
      {"louder shows at once", 100ms, -20, -20},
      {"quieter within the hold", 200ms, -50, -20},
      {"quieter at 250 ms still held", 50ms, -50, -20},
      {"quieter after the hold", 1ms, -50, -50},
      {"digital silence", 300ms, -120, -120},
  };
  for (const auto& st : steps) {
    clock.Add(st.advance);
    m.Observe(kBase, 64ms, st.block);
    EXPECT_EQ(m.Level(), std::make_pair(st.shown, true)) << st.name;
  }
  clock.Add(2s);
  EXPECT_EQ(m.Level(), std::make_pair(-120.0, true)) << "2 s is still shown";
  m.Observe(kBase, 64ms, -10);
  EXPECT_TRUE(m.Loud()) << "loudness is tracked also when not recording by level";
  clock.Add(2001ms);
  EXPECT_EQ(m.Level(), std::make_pair(-120.0, false)) << "stale";
  EXPECT_FALSE(m.Loud());
}

// Without recording by level every sample is kept at once and no decoder
// starts; a decoder that cannot start never loses audio.
TEST(Meter, DecoderMissingOrRefused) {
  struct Case {
    std::string name;
    Settings set;
    std::string ffmpeg;
    std::int64_t slots;
    std::string failure;
  } cases[] = {
      {"not by level", Settings{false, -30, 1s, 1s}, "ffmpeg", 1, ""},
      {"no ffmpeg at that path", byLevel(), "/nonexistent/korvanta/ffmpeg", 1, "не найден ffmpeg"},
      {"no ffmpeg on PATH", byLevel(), "korvanta-no-such-ffmpeg", 1, "не найден ffmpeg"},
      {"not a program", byLevel(), "/dev/null", 1, "не найден ffmpeg"},
      {"no slot", byLevel(), "ffmpeg", 0, "нет свободного декодера звука"},
  };
  const auto cfg = lc(16000);
  for (const auto& c : cases) {
    auto slots = resource::New(c.slots);
    Options o;
    o.FFmpeg = c.ffmpeg;
    Meter m("cam", c.set, slots, {}, o);
    std::vector<AudioSample> batch = {sampleAt(kBase), sampleAt(kBase + 64ms)};
    m.Feed(cfg, batch);
    std::vector<AudioSample> later = {sampleAt(kBase + 1s)};
    m.Feed(cfg, later);
    EXPECT_EQ(m.Failure(), c.failure) << c.name;
    EXPECT_EQ(m.DecoderPid(), -1) << c.name;
    EXPECT_EQ(slots->Stats().Bytes, 0) << c.name;
    for (Time t : {kBase, kBase + 100ms, kBase + 1s, kBase + 5s}) {
      EXPECT_TRUE(m.Keep(t)) << c.name;
    }
    if (c.set.ByLevel) {
      EXPECT_EQ(m.Spans(), (std::vector<Meter::Span>{{kBase, kBase + 128ms},
                                                     {kBase + 1s, kBase + 1064ms}}))
          << c.name;
    } else {
      EXPECT_TRUE(m.Spans().empty()) << c.name;
    }
  }
}

// A decoder that ends at once ("true" takes the decoder's arguments and
// exits): its audio is kept without waiting, the failure is shown, and it is
// replaced at most once a second, also when the clock was set back.
TEST(Meter, DeadDecoderReplacedAtMostOncePerSecond) {
  const auto program = base::LookPath("true");
  ASSERT_TRUE(program.has_value());
  ManualClock clock;
  Options o;
  o.FFmpeg = *program;
  o.Now = clock.Func();
  o.KeepWait = 30s;  // a wait on a dead decoder would show as a timeout
  auto slots = resource::New(1);
  Meter m("cam", byLevel(), slots, {}, o);
  const auto cfg = lc(16000);

  std::vector<AudioSample> batch = {sampleAt(kBase)};
  m.Feed(cfg, batch);
  pid_t pid = m.DecoderPid();
  ASSERT_GT(pid, 0);
  struct Step {
    std::string name;
    base::Duration advance;  // before the feed
    bool replaced;
  } steps[] = {
      {"at once", 0s, false},
      {"within the second", 999ms, false},
      {"a second after the start", 1ms, true},
      {"clock set back an hour", -1h, true},
      {"a moment later", 1ms, false},
  };
  int n = 0;
  for (const auto& st : steps) {
    ASSERT_TRUE(testing::Eventually([&] { return !m.Failure().empty(); })) << st.name;
    EXPECT_EQ(m.Failure(), "декодер звука завершился: exit status 0") << st.name;
    clock.Add(st.advance);
    const Time t = kBase + 1s * ++n;
    std::vector<AudioSample> later = {sampleAt(t)};
    m.Feed(cfg, later);
    const pid_t now = m.DecoderPid();
    EXPECT_EQ(now != pid, st.replaced) << st.name;
    pid = now;
    if (!st.replaced) {
      EXPECT_TRUE(m.Keep(t)) << st.name;
      EXPECT_EQ(m.Spans().back(), (Meter::Span{t, t + sampleDuration(later[0].Duration, 16000)}))
          << st.name;
    }
    EXPECT_EQ(slots->Stats().Bytes, 1) << st.name;
  }
  EXPECT_EQ(m.KeepTimeouts(), 0u);
  m.Close();
  EXPECT_EQ(slots->Stats().Bytes, 0);
}

}  // namespace
}  // namespace korvanta::audiolevel
