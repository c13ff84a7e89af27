// The segmenter on synthetic frames built from real H.264 and AAC.
#include "recorder/segmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "recorder/check_test.h"
#include "recorder/files.h"
#include "recorder/writer.h"

namespace korvanta::recorder {
namespace {

using namespace std::chrono_literals;
using testing::CheckSegment;
using testing::Expect;
using testing::Frames;
using ::testing::HasSubstr;

constexpr base::Duration kFrame = 40ms;

class SegmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HaveTools()) return;
    media_dir_ = new testing::TempDir();
    small_ = new testing::Clip(testing::MakeClip(media_dir_->path(), "320x240", 150, 25));
    large_ = new testing::Clip(testing::MakeClip(media_dir_->path(), "640x360", 50, 25));
    long_gop_ = new testing::Clip(testing::MakeClip(media_dir_->path(), "160x120", 900, 300));
    aac_ = new testing::Aac(testing::MakeAac(media_dir_->path(), 8));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete large_;
    delete long_gop_;
    delete aac_;
    delete media_dir_;
  }
  void SetUp() override {
    if (!testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }

  Config config() {
    Config c;
    c.Root = pool_.path();
    c.PoolID = "pool-1";
    c.CameraID = "cam-1";
    c.OnCommit = [this](const Segment& s) { commits_.push_back(s); };
    return c;
  }
  std::unique_ptr<Segmenter> make(Config c) {
    return std::make_unique<Segmenter>([this](const Segment& s) { closed_.push_back(s); },
                                       std::move(c));
  }
  static void writeAll(Segmenter& s, const std::vector<ingest::Frame>& frames) {
    for (const auto& f : frames) s.Write(f);
  }

  static testing::TempDir* media_dir_;
  static testing::Clip* small_;
  static testing::Clip* large_;
  static testing::Clip* long_gop_;
  static testing::Aac* aac_;
  testing::TempDir pool_;
  std::vector<Segment> commits_, closed_;
};

testing::TempDir* SegmenterTest::media_dir_ = nullptr;
testing::Clip* SegmenterTest::small_ = nullptr;
testing::Clip* SegmenterTest::large_ = nullptr;
testing::Clip* SegmenterTest::long_gop_ = nullptr;
testing::Aac* SegmenterTest::aac_ = nullptr;

TEST_F(SegmenterTest, FilesFollowTheLayoutAndHoldWhatTheMarkerSays) {
  Config c = config();
  c.MaxDuration = 2s;
  c.CommitInterval = 1s;
  auto seg = make(c);
  // Four one-second groups that cross midnight UTC.
  const base::Time t0 = base::Time::FromUTC(2024, 3, 5, 23, 59, 59, 250'000'000);
  writeAll(*seg, Frames(*small_, 0, 100, t0, kFrame, aac_));
  seg->Close();

  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[0].Path, "cam-1/main/2024/03/05/23/20240305T235959.250.m4s");
  EXPECT_EQ(closed_[1].Path, "cam-1/main/2024/03/06/00/20240306T000001.250.m4s");
  for (const Segment& s : closed_) {
    SCOPED_TRACE(s.Path);
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(s.PoolID, "pool-1");
    EXPECT_EQ(s.IndexPath, IndexPath(s.Path));
    EXPECT_EQ(s.Keyframes, 2);
    EXPECT_EQ(s.Frames, 50);
    EXPECT_EQ(s.End - s.Start, 2s);
    ASSERT_EQ(s.Audio.size(), 1u);
    EXPECT_GE(s.Audio[0][1], 1950);
    EXPECT_EQ(ReadCommit(pool_.path() + "/" + s.Path), s);
    const auto facts = CheckSegment(pool_.path(), s, Expect{true, 320, 240});
    EXPECT_GT(facts.audio_samples, 80u);
  }
  // Interim commits came with the file still active, and every file moved
  // through them before its close.
  ASSERT_FALSE(commits_.empty());
  for (const Segment& s : commits_) EXPECT_TRUE(s.Active);
  EXPECT_EQ(commits_[0].Path, closed_[0].Path);
  EXPECT_EQ(commits_[0].Keyframes, 1);
  // Nothing but segments, indexes and markers is left.
  for (const auto& f : testing::TreeFiles(pool_.path())) {
    EXPECT_THAT(f, ::testing::Not(HasSubstr(".commit-")));
  }
  EXPECT_EQ(testing::TreeFiles(pool_.path()).size(), 6u);
  // The file is no longer locked once closed.
  EXPECT_FALSE(base::IsLocked(pool_.path() + "/" + closed_[1].Path));
}

// Sample durations are differences of whole-tick positions from the file
// start: decode times never drift from the frames' wall-clock times, even
// over long groups at rates whose frame spacing is no whole tick count.
TEST_F(SegmenterTest, DecodeTimesFollowTheFrameTimes) {
  struct Case {
    const char* name;
    std::int64_t num, den;  // frame spacing num/den seconds
  };
  const Case cases[] = {{"30 fps", 1, 30}, {"29.97 fps", 1001, 30000}, {"25 fps", 1, 25}};
  ASSERT_EQ(long_gop_->units.size(), 900u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir pool;
    Config c = config();
    c.Root = pool.path();
    std::vector<Segment> closed;
    Segmenter seg([&](const Segment& s) { closed.push_back(s); }, c);
    const base::Time t0 = base::Time::FromUnix(1'700'000'000);
    std::vector<base::Time> times;
    for (int i = 0; i < 900; ++i) {  // three groups of 300 pictures
      const base::Time t = t0 + base::Duration(i * k.num * 1'000'000'000 / k.den);
      times.push_back(t);
      seg.Write(testing::VideoFrame(long_gop_->units[static_cast<std::size_t>(i)], t));
    }
    seg.Flush();
    ASSERT_EQ(closed.size(), 1u);
    const auto facts = CheckSegment(pool.path(), closed[0], Expect{});
    ASSERT_EQ(facts.video_decode_times.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      ASSERT_EQ(facts.video_decode_times[i], ingest::MediaTicks(times[i] - t0, 90000)) << i;
    }
    for (std::size_t g = 0; g + 1 < facts.fragment_starts.size(); ++g) {
      EXPECT_NEAR(static_cast<double>(facts.fragment_ends[g]),
                  static_cast<double>(facts.fragment_starts[g + 1]), 1)
          << g;
    }
  }
}

// A keyframe before the end of the last fragment (the clock went back
// between sessions) starts a new file; one that merely comes a little
// early stays in the file and ends the previous picture.
TEST_F(SegmenterTest, EarlyKeyframe) {
  struct Case {
    const char* name;
    base::Duration after_last;  // the next keyframe's time from the last picture
    bool new_file;
  };
  const Case cases[] = {
      {"clock went back", -500ms, true},
      {"same time as the last picture", 0ms, true},
      {"a millisecond early", kFrame - 1ms, false},
      {"on time", kFrame, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir pool;
    Config c = config();
    c.Root = pool.path();
    std::vector<Segment> closed;
    Segmenter seg([&](const Segment& s) { closed.push_back(s); }, c);
    const base::Time t0 = base::Time::FromUnix(1'700'000'000);
    auto first = Frames(*small_, 0, 25, t0, kFrame);
    writeAll(seg, first);
    writeAll(seg, Frames(*small_, 25, 50, first.back().PTS + k.after_last, kFrame));
    seg.Close();
    ASSERT_EQ(closed.size(), k.new_file ? 2u : 1u);
    EXPECT_EQ(closed[0].Keyframes, k.new_file ? 1 : 2);
    for (const Segment& s : closed) {
      const auto facts = CheckSegment(pool.path(), s, Expect{});
      ASSERT_FALSE(facts.fragment_starts.empty());
      EXPECT_EQ(facts.fragment_starts[0], 0u);
      if (facts.fragment_starts.size() == 2) {
        EXPECT_EQ(facts.fragment_ends[0], facts.fragment_starts[1]);
      }
    }
  }
}

// The group limit counts the fragment as it will be written: length
// prefixes and sample entries included, so no fragment the archive reader
// refuses (moof + mdat above 64 MiB) is ever written.
TEST_F(SegmenterTest, GroupLimitCountsTheWrittenFragment) {
  // Pictures of 1024 small units: 1,044,480 payload bytes, 1,048,588 as written.
  auto unit = std::make_shared<const media::Bytes>(1020, 0x41);
  std::vector<ingest::Slice> big(1024, ingest::Slice(unit, 0, unit->size()));
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto seg = make(config());
  seg->Write(testing::VideoFrame(small_->units[0], t0));
  for (int i = 1; i <= 63; ++i) seg->Write(testing::VideoFrame(big, t0 + kFrame * i));
  // 64 such pictures stay below 64 MiB of payload but not as written.
  const std::string err = testing::ErrorOf(
      [&] { seg->Write(testing::VideoFrame(big, t0 + kFrame * 64)); });
  EXPECT_EQ(err, kErrGopTooLarge);
  EXPECT_FALSE(seg->FileOpen());

  // The largest group that is taken is written within the limit.
  seg->Write(testing::VideoFrame(small_->units[0], t0 + 10s));
  for (int i = 1; i <= 63; ++i) seg->Write(testing::VideoFrame(big, t0 + 10s + kFrame * i));
  seg->Write(testing::VideoFrame(small_->units[25], t0 + 20s));
  seg->Close();
  ASSERT_EQ(closed_.size(), 1u);
  const auto entries = ReadIndex(testing::ReadWhole(pool_.path() + "/" + closed_[0].IndexPath));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_GT(entries[0].Size, 66'000'000u);
  EXPECT_LE(entries[0].Size, 67'108'864u);
}

// A change of the picture size, of the audio or its presence ends the file
// at the keyframe; a repeated identical SPS does not.
TEST_F(SegmenterTest, StreamChangesStartANewFile) {
  struct Case {
    const char* name;
    const testing::Clip* second;
    bool audio_before, audio_after;
    bool new_file;
    std::uint32_t width_after;
  };
  const Case cases[] = {
      {"picture size", large_, false, false, true, 640},
      {"same parameters", small_, false, false, false, 320},
      {"audio starts", small_, false, true, true, 320},
      {"audio stops", small_, true, false, true, 320},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir pool;
    Config c = config();
    c.Root = pool.path();
    std::vector<Segment> closed;
    Segmenter seg([&](const Segment& s) { closed.push_back(s); }, c);
    const base::Time t0 = base::Time::FromUnix(1'700'000'000);
    writeAll(seg, Frames(*small_, 0, 25, t0, kFrame, k.audio_before ? aac_ : nullptr));
    const std::size_t from = k.second == small_ ? 25 : 0;
    writeAll(seg, Frames(*k.second, from, from + 25, t0 + 1s, kFrame,
                         k.audio_after ? aac_ : nullptr));
    ASSERT_EQ(closed.size(), k.new_file ? 1u : 0u);
    if (k.new_file) {
      const std::string marker =
          testing::ReadWhole(pool.path() + "/" + CommitPath(closed[0].Path));
      EXPECT_THAT(marker, HasSubstr("\"Active\":false"));
      CheckSegment(pool.path(), closed[0], Expect{k.audio_before, 320, 240});
    }
    seg.Close();
    ASSERT_EQ(closed.size(), k.new_file ? 2u : 1u);
    CheckSegment(pool.path(), closed.back(),
                 Expect{k.new_file ? k.audio_after : k.audio_before, k.width_after});
  }
}

TEST_F(SegmenterTest, NothingIsWrittenBeforeAUsableKeyframe) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto seg = make(config());
  // Pictures before the first keyframe are dropped.
  seg->Write(testing::VideoFrame(small_->units[1], t0));
  EXPECT_FALSE(seg->FileOpen());
  // A keyframe without parameter sets cannot open a file, nor create a directory.
  std::vector<ingest::Slice> idr_only;
  for (const auto& n : small_->units[0]) {
    if (ingest::naluType(n) == 5) idr_only.push_back(n);
  }
  EXPECT_EQ(testing::ErrorOf([&] { seg->Write(testing::VideoFrame(idr_only, t0 + kFrame)); }),
            kErrNoParams);
  EXPECT_TRUE(testing::TreeFiles(pool_.path()).empty());
  EXPECT_TRUE(std::filesystem::is_empty(pool_.path()));
  // Flush and Close with no file report nothing.
  seg->Flush();
  seg->Close();
  EXPECT_TRUE(closed_.empty());
  EXPECT_TRUE(commits_.empty());
}

TEST_F(SegmenterTest, FailuresAbandonTheFileAndTheNextKeyframeStartsAgain) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  {
    SCOPED_TRACE("the 10,001st picture of a group");
    auto seg = make(config());
    auto tiny = std::make_shared<const media::Bytes>(2, 0x41);
    const std::vector<ingest::Slice> p = {ingest::Slice(tiny, 0, 2)};
    seg->Write(testing::VideoFrame(small_->units[0], t0));
    for (int i = 1; i < 10'000; ++i) seg->Write(testing::VideoFrame(p, t0 + 1ms * i));
    EXPECT_EQ(testing::ErrorOf([&] { seg->Write(testing::VideoFrame(p, t0 + 10s)); }),
              kErrGopTooLarge);
    EXPECT_FALSE(seg->FileOpen());
    seg->Write(testing::VideoFrame(p, t0 + 11s));  // dropped: no file
    writeAll(*seg, Frames(*small_, 0, 25, t0 + 12s, kFrame));
    seg->Close();
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].Start, t0 + 12s);
    // The abandoned file stays, as written, without index or marker.
    EXPECT_TRUE(std::filesystem::exists(pool_.path() + "/" + SegmentPath("cam-1", "main", t0)));
    EXPECT_FALSE(std::filesystem::exists(
        pool_.path() + "/" + CommitPath(SegmentPath("cam-1", "main", t0))));
  }
  {
    SCOPED_TRACE("a file name that exists already");
    closed_.clear();
    const base::Time t1 = t0 + 1h;
    const std::string taken = pool_.path() + "/" + SegmentPath("cam-1", "main", t1);
    std::filesystem::create_directories(std::filesystem::path(taken).parent_path());
    { std::ofstream(taken) << "x"; }
    auto seg = make(config());
    auto frames = Frames(*small_, 0, 50, t1, kFrame);
    const auto err = testing::FailureOf([&] { seg->Write(frames[0]); });
    EXPECT_TRUE(err && base::is(err, base::ErrExist)) << base::message(err);
    for (std::size_t i = 1; i < frames.size(); ++i) seg->Write(frames[i]);
    seg->Close();
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].Start, t1 + 1s);
    EXPECT_EQ(testing::ReadWhole(taken), "x");
  }
}

// With a 2 s interval and 1 s groups the commit comes at every second
// keyframe: the first once the written fragments cover 2 s.
TEST_F(SegmenterTest, InterimCommitsFollowRecordedTime) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto seg = make(config());
  writeAll(*seg, Frames(*small_, 0, 150, t0, kFrame));
  ASSERT_EQ(commits_.size(), 2u);
  EXPECT_EQ(commits_[0].Keyframes, 2);
  EXPECT_EQ(commits_[0].End, t0 + 2s);
  EXPECT_EQ(commits_[1].Keyframes, 4);
  // The marker on disk is the last interim commit until the close.
  EXPECT_EQ(ReadCommit(pool_.path() + "/" + commits_[1].Path), commits_[1]);
  EXPECT_TRUE(base::IsLocked(pool_.path() + "/" + commits_[1].Path));
  // A shorter interval applies from the next keyframe.
  seg->SetCommitInterval(1s);
  writeAll(*seg, Frames(*small_, 0, 50, t0 + 6s, kFrame));
  ASSERT_EQ(commits_.size(), 4u);
  EXPECT_EQ(commits_[2].Keyframes, 6);
  EXPECT_EQ(commits_[3].Keyframes, 7);
  seg->Close();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].Keyframes, 8);
  CheckSegment(pool_.path(), closed_[0], Expect{});
}

// Audio stamped before the keyframe it came with belongs to the group the
// keyframe ends, in the old file when the file rolls there; KeepAudio
// decides sample by sample; the marker's ranges join gaps up to 1 s.
TEST_F(SegmenterTest, AudioPlacementAndRanges) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  Config c = config();
  c.MaxDuration = 1s;
  // One file per second: sound kept in the first 200 ms, from 1,221 ms to
  // 2 s, and from 3,222 ms on.
  c.KeepAudio = [&](base::Time t) {
    const auto ms = (t - t0).count() / 1'000'000;
    return ms < 200 || (ms >= 1221 && ms < 2000) || ms >= 3222;
  };
  auto seg = make(c);
  auto frames = Frames(*small_, 0, 100, t0, kFrame, aac_);
  // The audio of the first second arrives with the second keyframe.
  std::vector<ingest::AudioSample> held;
  for (std::size_t i = 0; i < 25; ++i) {
    for (auto& a : frames[i].Audio) {
      held.push_back(a);
      frames[i].Bytes -= static_cast<std::int64_t>(a.Payload.size());
    }
    frames[i].Audio.clear();
  }
  frames[25].Audio.insert(frames[25].Audio.begin(), held.begin(), held.end());
  writeAll(*seg, frames);
  seg->Close();
  ASSERT_EQ(closed_.size(), 4u);
  // The first file got its own second of sound though it came later.
  const auto first = CheckSegment(pool_.path(), closed_[0], Expect{true});
  EXPECT_GE(first.audio_samples, 9u);  // 200 ms at 48 kHz
  ASSERT_EQ(closed_[0].Audio.size(), 1u);
  EXPECT_EQ(closed_[0].Audio[0][0], 0);
  EXPECT_LE(closed_[0].Audio[0][1], 221);
  // Second file (1 s to 2 s): the range starts 221 ms in.
  ASSERT_EQ(closed_[1].Audio.size(), 1u);
  EXPECT_GE(closed_[1].Audio[0][0], 221);
  // Third file (2 s to 3 s): no sound kept, so no range and no audio runs.
  EXPECT_TRUE(closed_[2].Audio.empty());
  const auto third = CheckSegment(pool_.path(), closed_[2], Expect{true});
  EXPECT_EQ(third.audio_samples, 0u);
  EXPECT_THAT(testing::ReadWhole(pool_.path() + "/" + CommitPath(closed_[2].Path)),
              ::testing::Not(HasSubstr("\"audio\"")));
}

TEST_F(SegmenterTest, RangesJoinAcrossGapsOfUpToOneSecond) {
  // Samples at chosen times within one file: a gap of 1000 ms after a range
  // extends it, 1001 ms opens a new one.
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto seg = make(config());
  auto frames = Frames(*small_, 0, 100, t0, kFrame);
  const std::int64_t starts_ms[] = {0, 1021, 2043};  // each sample lasts 21 ms
  std::size_t at = 0;
  for (auto& f : frames) f.AudioConfig = aac_->config;
  for (std::int64_t ms : starts_ms) {
    const base::Time t = t0 + std::chrono::milliseconds(ms);
    while (frames[at].PTS < t) ++at;
    frames[at].Audio.push_back({t, aac_->units[0], 1024});
  }
  writeAll(*seg, frames);
  seg->Close();
  ASSERT_EQ(closed_.size(), 1u);
  const std::vector<AudioRange> want = {{0, 1042}, {2043, 2064}};
  EXPECT_EQ(closed_[0].Audio, want);
}

TEST_F(SegmenterTest, LimitsApplyFromTheNextKeyframe) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto seg = make(config());
  writeAll(*seg, Frames(*small_, 0, 50, t0, kFrame));
  seg->SetLimits(2s, 0);  // size stays
  seg->SetLimits(0s, 0);  // nothing changes
  writeAll(*seg, Frames(*small_, 50, 150, t0 + 2s, kFrame));
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[0].End - closed_[0].Start, 2s);
  EXPECT_EQ(closed_[1].End - closed_[1].Start, 2s);
  seg->SetLimits(0s, 1);  // every keyframe rolls
  writeAll(*seg, Frames(*small_, 0, 50, t0 + 6s, kFrame));
  seg->Close();
  EXPECT_EQ(closed_.size(), 5u);
}

TEST_F(SegmenterTest, WriterRecordsOnItsOwnThread) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  std::vector<std::exception_ptr> errors;
  Writer w(make(config()), WriterOptions{4096, 64 << 20,
                                         [&](std::exception_ptr e) { errors.push_back(e); }});
  for (auto& f : Frames(*small_, 0, 75, t0, kFrame, aac_)) EXPECT_TRUE(w.Push(std::move(f)));
  w.Flush();
  for (auto& f : Frames(*small_, 0, 50, t0 + 10s, kFrame, aac_)) EXPECT_TRUE(w.Push(std::move(f)));
  w.Close();
  EXPECT_FALSE(w.Push(testing::VideoFrame(small_->units[0], t0 + 20s)));
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[0].Frames, 75);
  EXPECT_EQ(closed_[1].Frames, 50);
  for (const auto& s : closed_) CheckSegment(pool_.path(), s, Expect{true});
}

}  // namespace
}  // namespace korvanta::recorder
