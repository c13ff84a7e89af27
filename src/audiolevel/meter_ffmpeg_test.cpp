// The meter against real AAC decoded by a real ffmpeg child.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audiolevel/meter.h"
#include "base/context.h"
#include "base/process.h"
#include "media/aac.h"
#include "support/clock.h"
#include "support/check.h"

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

// Real AAC from ffmpeg: the samples of an ADTS stream, 1024 each, the first
// at kBase.
struct Clip {
  ingest::AudioConfigPtr cfg;
  std::vector<AudioSample> samples;
  base::Duration Each() const { return sampleDuration(1024, cfg->AAC.sample_rate); }
  Time At(std::size_t i) const { return kBase + Each() * static_cast<std::int64_t>(i); }
};

// 16 kHz mono; expr is ffmpeg's aevalsrc expression over t in seconds.
Clip makeClip(const std::string& expr, double seconds, int rate = 16000) {
  base::ProcessOptions po;
  po.argv = {"ffmpeg",
             "-hide_banner",
             "-loglevel",
             "error",
             "-f",
             "lavfi",
             "-i",
             "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds),
             "-ac",
             "1",
             "-c:a",
             "aac",
             "-b:a",
             "32k",
             "-f",
             "adts",
             "pipe:1"};
  const base::ProcessResult r = base::RunProcess(base::Context(), po);
  EXPECT_TRUE(r.Success()) << r.err;
  Clip c;
  media::ByteView all(reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size());
  std::size_t i = 0;
  while (!all.empty()) {
    const media::AdtsFrame f = media::ParseAdts(all);
    if (!c.cfg) c.cfg = std::make_shared<ingest::AudioConfig>(ingest::AudioConfig{f.config});
    AudioSample s;
    s.Payload = ingest::Slice(media::Bytes(f.payload.begin(), f.payload.end()));
    s.Duration = 1024;
    s.PTS = kBase + sampleDuration(1024, f.config.sample_rate) * static_cast<std::int64_t>(i++);
    c.samples.push_back(std::move(s));
    all = all.subspan(f.frame_size);
  }
  return c;
}

// Two 200 ms bursts of a 1 kHz tone at half scale, at 1 s and at 4 s, in 6 s
// of silence.
const Clip& ticks() {
  static const Clip c =
      makeClip("'if(between(t,1,1.2)+between(t,4,4.2),0.5*sin(2*PI*1000*t),0)'", 6);
  return c;
}

// Feeds samples [from, to) of a clip two at a time, as frames carry them.
void feedRange(Meter& m, const Clip& c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; i += 2) {
    const std::size_t n = std::min<std::size_t>(2, to - i);
    m.Feed(c.cfg, std::span<const AudioSample>(c.samples.data() + i, n));
  }
}

// Polls until done() holds; bounded so a fault fails instead of hanging.
bool eventually(const std::function<bool()>& done) {
  return testing::Eventually(done, std::chrono::seconds(20));
}

Settings byLevel(double threshold = -30, base::Duration pre = 1s, base::Duration hold = 2s) {
  return Settings{true, threshold, pre, hold};
}

// Real AAC through the real decoder.
TEST(Meter, MeasuresDecodedAudio) {
  const Clip& clip = ticks();
  ASSERT_GT(clip.samples.size(), 90u);
  ManualClock clock;
  std::atomic<int> onsets{0};
  Options o;
  o.Now = clock.Func();
  auto slots = resource::New(1);
  Meter m(
      "cam", byLevel(-30, 500ms, 500ms), slots, [&](Time, double) { ++onsets; }, o);
  feedRange(m, clip, 0, clip.samples.size());
  EXPECT_EQ(slots->Stats().Bytes, 1);
  EXPECT_GT(m.DecoderPid(), 0);
  ASSERT_TRUE(eventually([&] { return !m.Decided().Before(kBase + 5s); }))
      << base::FormatRFC3339Nano(m.Decided());
  EXPECT_EQ(m.Failure(), "");

  const auto spans = m.Spans();
  ASSERT_EQ(spans.size(), 2u);
  auto within = [](Time t, base::Duration lo, base::Duration hi) {
    return !t.Before(kBase + lo) && !t.After(kBase + hi);
  };
  // Bursts at 1.0-1.2 s and 4.0-4.2 s with 0.5 s before and after, give or
  // take the decoder's delay and the 64 ms blocks.
  EXPECT_TRUE(within(spans[0].From, 300ms, 700ms)) << base::FormatRFC3339Nano(spans[0].From);
  EXPECT_TRUE(within(spans[0].To, 1600ms, 2000ms)) << base::FormatRFC3339Nano(spans[0].To);
  EXPECT_TRUE(within(spans[1].From, 3300ms, 3700ms)) << base::FormatRFC3339Nano(spans[1].From);
  EXPECT_TRUE(within(spans[1].To, 4600ms, 5000ms)) << base::FormatRFC3339Nano(spans[1].To);
  EXPECT_EQ(onsets.load(), 2);

  struct Decision {
    base::Duration at;
    bool keep;
  } decisions[] = {
      {100ms, false}, {1100ms, true}, {2500ms, false}, {4100ms, true}, {4900ms, false}};
  for (const auto& c : decisions) EXPECT_EQ(m.Keep(kBase + c.at), c.keep) << (c.at / 1ms);

  // The clock stood still, so the shown level is the held peak of the tone
  // (-6 dB for the half scale, -3 dB more for a sine).
  const auto [level, fresh] = m.Level();
  EXPECT_TRUE(fresh);
  EXPECT_NEAR(level, -9, 2.5);
  EXPECT_FALSE(m.Loud());

  m.Close();
  EXPECT_EQ(m.DecoderPid(), -1);
  EXPECT_EQ(slots->Stats().Bytes, 0);
  const Time decided = m.Decided();
  feedRange(m, clip, 0, 10);
  EXPECT_EQ(m.DecoderPid(), -1) << "a closed meter starts nothing";
  EXPECT_EQ(m.Decided(), decided);
  EXPECT_EQ(slots->Stats().Bytes, 0);
}

// A decoder killed under the meter: Keep stops waiting for it, its audio is
// kept, the failure is shown, and the next feed a second later replaces it.
TEST(Meter, DeadDecoderNeverStallsRecording) {
  const Clip& clip = ticks();
  ManualClock clock;
  Options o;
  o.Now = clock.Func();
  o.KeepWait = 30s;  // a wait on a dead decoder would show as a timeout below
  auto slots = resource::New(1);
  Meter m("cam", byLevel(-30, 500ms, 500ms), slots, {}, o);
  feedRange(m, clip, 0, 30);
  ASSERT_TRUE(eventually([&] { return !m.Decided().Before(clip.At(24)); }));
  const pid_t first = m.DecoderPid();
  ASSERT_GT(first, 0);

  // Quiet audio the decoder takes in but never measures: it is stopped,
  // then killed.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  feedRange(m, clip, 30, 40);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !m.Failure().empty(); }));
  EXPECT_EQ(m.Failure(), "декодер звука завершился: signal: killed");
  const Time decidedAtDeath = m.Decided();
  ASSERT_TRUE(decidedAtDeath.Before(clip.At(40)));

  // Unmeasured audio of the dead decoder and audio fed within the second
  // after its start: all kept at once, never waited for.
  clock.Add(500ms);
  feedRange(m, clip, 40, 60);
  for (std::size_t i = 36; i < 60; ++i) {
    if (!m.Decided().After(clip.At(i))) {
      EXPECT_TRUE(m.Keep(clip.At(i))) << i;
    }
  }
  EXPECT_EQ(m.KeepTimeouts(), 0u);
  EXPECT_EQ(m.DecoderPid(), first);
  EXPECT_EQ(slots->Stats().Bytes, 1);
  const auto spans = m.Spans();
  ASSERT_FALSE(spans.empty());
  EXPECT_FALSE(spans.back().From.After(clip.At(40)));
  EXPECT_EQ(spans.back().To, clip.At(60));

  // A second after the start: replaced, and measuring goes on.
  clock.Add(500ms);
  feedRange(m, clip, 60, clip.samples.size());
  const pid_t second = m.DecoderPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(m.Failure(), "");
  EXPECT_EQ(slots->Stats().Bytes, 1);
  ASSERT_TRUE(eventually([&] { return !m.Decided().Before(clip.At(85)); }));
  EXPECT_TRUE(m.Keep(clip.At(64)));   // 4.1 s: the second burst
  EXPECT_FALSE(m.Keep(clip.At(80)));  // 5.1 s: quiet, measured
  // The first decoder's unmeasured audio stays kept after the second one
  // has decided well past it.
  for (std::size_t i = 30; i < 40; ++i) {
    if (!clip.At(i).Before(decidedAtDeath)) EXPECT_TRUE(m.Keep(clip.At(i))) << i;
  }
  const auto after = m.Spans();
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_TRUE(after[i - 1].To.Before(after[i].From)) << "spans out of order at " << i;
  }
}

TEST(Meter, DecoderLifecycle) {
  const Clip& clip = ticks();
  ManualClock clock;
  Options o;
  o.Now = clock.Func();
  auto slots = resource::New(4);
  Meter m("cam", Settings{false, -30, 0s, 0s}, slots, {}, o);

  feedRange(m, clip, 0, 2);
  EXPECT_EQ(m.DecoderPid(), -1) << "nothing asks for measuring";

  m.Want(10s);
  feedRange(m, clip, 2, 4);
  const pid_t first = m.DecoderPid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(slots->Stats().Bytes, 1);

  // Another configuration replaces the decoder at once.
  const Clip other = makeClip("0.5*sin(2*PI*440*t)", 0.5, 8000);
  ASSERT_FALSE(ingest::Equal(other.cfg, clip.cfg));
  feedRange(m, other, 0, 2);
  const pid_t second = m.DecoderPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(slots->Stats().Bytes, 1);

  // The demand lapses at 10 s; the first feed after it starts the idle
  // time, and the decoder stops at the first feed more than 60 s later.
  struct Step {
    base::Duration at;
    bool running;
  } steps[] = {{9s, true}, {11s, true}, {71s, true}, {71001ms, false}};
  for (const auto& st : steps) {
    clock.Set(kBase + st.at);
    feedRange(m, other, 2, 4);
    EXPECT_EQ(m.DecoderPid() > 0, st.running) << (st.at / 1ms);
  }
  EXPECT_EQ(slots->Stats().Bytes, 0);

  // Wanted again: a new decoder, which Close stops.
  m.Want(10s);
  feedRange(m, other, 0, 2);
  EXPECT_GT(m.DecoderPid(), 0);
  EXPECT_EQ(slots->Stats().Bytes, 1);
  m.Close();
  EXPECT_EQ(m.DecoderPid(), -1);
  EXPECT_EQ(slots->Stats().Bytes, 0);
}

}  // namespace
}  // namespace korvanta::audiolevel
