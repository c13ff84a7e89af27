// Export files built from what the recorder wrote of the real test camera
// (H.264 with AAC), checked with ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "exports/builder.h"
#include "ingest/client.h"
#include "media/mp4_reader.h"
#include "playback/init.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recorder/writer.h"
#include "support/check.h"
#include "support/testcamera.h"
#include "exports/camera_recording_test.h"
#include "volume/volume.h"

namespace korvanta::exports {
namespace {

using korvanta::testing::ErrorOf;

struct Probed {
  std::vector<std::string> codecs;
  std::int64_t video = 0;
  bool keyFirst = false;
  double duration = 0;
};

Probed probe(const std::string& path) {
  Probed p;
  auto r = rt::Run({"ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_name:packet=codec_type,flags,pts_time,duration_time", "-of", "json",
                    path});
  EXPECT_TRUE(r.Success()) << r.err;
  if (!r.Success()) return p;
  auto doc = nlohmann::json::parse(r.out);
  for (const auto& s : doc["streams"]) p.codecs.push_back(s["codec_name"]);
  double first = -1, last = 0;
  for (const auto& pk : doc["packets"]) {
    if (pk["codec_type"] != "video") continue;
    if (p.video == 0) p.keyFirst = pk["flags"].get<std::string>().starts_with("K");
    ++p.video;
    double t = std::stod(pk["pts_time"].get<std::string>());
    double d = std::stod(pk["duration_time"].get<std::string>());
    if (first < 0 || t < first) first = t;
    last = std::max(last, t + d);
  }
  p.duration = last - first;
  return p;
}

TEST(BuilderCamera, SpanAcrossSegmentsPlaysAndCountsItsFrames) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  Recording& rec = recording();
  auto segs = withSound(rec);
  ASSERT_GE(segs.size(), 2u);
  rt::TempDir out;
  const std::string file = out.path() + "/x.mp4";

  struct Case {
    const char* name;
    base::Time from, to;
    base::Time coveredFrom;  // zero: at or before from, within 10 s
  };
  // Keyframes fall every second from each segment's start.
  const Case cases[] = {
      {"across a boundary", segs[0].Start + 1500ms, segs[1].End - 500ms, segs[0].Start + 1s},
      {"keyframe at from", segs[1].Start, segs[1].End, segs[1].Start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildResult b;
    ASSERT_EQ(ErrorOf([&] {
                b = buildLimited(base::Context(), "", segs, file, c.from, c.to, 1LL << 30);
              }),
              "(no error)");
    EXPECT_LE(b.CoversFrom, c.from);
    EXPECT_GT(b.CoversTo, c.to - 1s);
    EXPECT_LE(b.CoversTo, c.to + 100ms);
    EXPECT_NEAR((b.CoversFrom - c.coveredFrom).count() / 1e6, 0, 60);  // ms, the camera's jitter

    auto dec = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_TRUE(dec.Success());
    EXPECT_EQ(dec.err, "");
    Probed p = probe(file);
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_TRUE(p.keyFirst);
    EXPECT_EQ(p.video, b.Frames);
    EXPECT_NEAR(p.duration, (b.CoversTo - b.CoversFrom).count() / 1e9, 0.05);
  }
}

TEST(BuilderCamera, RefusesWhatItCannotWrite) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  Recording& rec = recording();
  auto segs = withSound(rec);
  ASSERT_GE(segs.size(), 2u);
  rt::TempDir out;
  const std::string file = out.path() + "/x.mp4";
  const base::Time from = segs[0].Start + 500ms, to = segs[1].End;

  // The size limit: the exact size fits, one byte less does not.
  BuildResult b = buildLimited(base::Context(), "", segs, file, from, to, 1LL << 30);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  EXPECT_NO_THROW(buildLimited(base::Context(), "", segs, file, from, to, size));
  EXPECT_EQ(ErrorOf([&] { buildLimited(base::Context(), "", segs, file, from, to, size - 1); }),
            "выгрузка превышает ограничение размера; выберите более короткий интервал");

  std::vector<Segment> mixed = segs;
  Segment silent = source(rec, rec.closed[0]);
  bool haveSilent = tracks(silent) == 1;
  mixed.insert(mixed.begin() + 1, silent);
  Segment unconfirmed = segs[0];
  unconfirmed.Bytes = 0;
  Segment foreign = segs[0];
  foreign.VolumeID = "00000000-0000-4000-8000-000000000000";
  auto canceled = base::Context().WithCancel();
  canceled.Cancel();

  struct Case {
    const char* name;
    std::vector<Segment> segs;
    base::Time from, to;
    base::Context ctx;
    std::string error;
    bool fileMade;
  };
  std::vector<Case> cases = {
      {"no segment", {}, from, to, base::Context(), "нет описания записи", false},
      {"nothing in the span", segs, to + 20s, to + 30s, base::Context(),
       "в запрошенном интервале нет записи", true},
      {"unconfirmed", {unconfirmed}, from, to, base::Context(), "сегмент не подтверждён", true},
      {"foreign volume", {foreign}, from, to, base::Context(), "диск хранилища отсутствует или заменён",
       false},
      {"canceled", segs, from, to, canceled, "context canceled", false},
  };
  if (haveSilent)
    cases.push_back({"different tracks", mixed, from, to, base::Context(),
                     "интервал содержит разные параметры видео или звука; разделите выгрузку",
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    EXPECT_EQ(ErrorOf([&] { buildLimited(c.ctx, "", c.segs, file, c.from, c.to, 1LL << 30); }),
              c.error);
    EXPECT_EQ(std::filesystem::exists(file), c.fileMade);
  }
  (void)b;
}

}  // namespace
}  // namespace korvanta::exports
