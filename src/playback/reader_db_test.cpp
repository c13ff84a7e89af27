// The archive frame reader over catalogue rows and segment files written by
// the recorder from real H.264: seeks, gaps, overlaps and a growing archive.
#include "playback/reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/asio.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "store/segments.h"
#include "support/pagecache.h"
#include "support/storedb.h"
#include "volume/volume.h"

namespace korvanta::playback {
namespace {

using namespace std::chrono_literals;
namespace rt = recorder::testing;

constexpr base::Duration kFrame = 40ms;

class ArchiveReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rt::HaveTools()) return;
    dir_ = new rt::TempDir();
    clip_ = new rt::Clip(rt::MakeClip(dir_->path(), "160x120", 75, 25));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }

  void SetUp() override {
    if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    pool_ = work_.path();
    const std::string volume = volume::Bind(pool_);
    poolID_ = *db_.SQL().Value(
        "INSERT INTO storage_pools (name, path, volume_id) VALUES ('p', $1, $2) RETURNING id",
        {pool_, volume});
    camera_ = *db_.SQL().Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
    t0_ = base::Time::Now().Truncate(1s) - 3h;
  }

  // Frames [from, to) of the clip recorded as one segment from start and
  // catalogued; its row's end may lie a little past the last frame.
  recorder::Segment record(base::Time start, std::size_t from, std::size_t to,
                           base::Duration endSlack = 0s, std::int64_t bytes = -1) {
    recorder::Config c;
    c.Root = pool_;
    c.PoolID = poolID_;
    c.CameraID = camera_;
    c.MaxDuration = 600s;
    recorder::Segment seg;
    recorder::Segmenter s([&](const recorder::Segment& got) { seg = got; }, c);
    for (const auto& f : rt::Frames(*clip_, from, to, start, kFrame)) s.Write(f);
    s.Close();
    store::SegmentRecord r;
    r.CameraID = camera_;
    r.PoolID = poolID_;
    r.Start = seg.Start;
    r.End = seg.End + endSlack;
    r.Path = seg.Path;
    r.Bytes = bytes < 0 ? seg.Bytes : bytes;
    r.Frames = seg.Frames;
    r.Keyframes = seg.Keyframes;
    base::RunSync(store::InsertSegment(ctx_, db_.DB(), r));
    return seg;
  }

  std::unique_ptr<Reader> open(base::Time at) {
    return base::RunSync(Reader::Open(ctx_, db_.Shared(), camera_, at));
  }
  static Frame next(Reader& r) { return base::RunSync(r.Next()); }
  static std::string failure(Reader& r) {
    try {
      base::RunSync(r.Next());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Every frame until the reader fails; the failure's text.
  static std::vector<Frame> drain(Reader& r, std::string& end) {
    std::vector<Frame> out;
    for (;;) {
      try {
        out.push_back(base::RunSync(r.Next()));
      } catch (const std::exception& e) {
        end = e.what();
        return out;
      }
    }
  }

  static inline rt::TempDir* dir_ = nullptr;
  static inline rt::Clip* clip_ = nullptr;
  base::Context ctx_;
  testing::StoreDatabase db_;
  rt::TempDir work_;
  std::string pool_, poolID_, camera_;
  base::Time t0_;
};

TEST_F(ArchiveReader, SeeksToTheKeyframeAtOrBeforeTheMoment) {
  record(t0_, 0, 75);
  struct Case {
    const char* name;
    base::Duration at;
    base::Duration first;
  };
  const Case cases[] = {
      {"inside the second group", 1s + 520ms, 1s},
      {"on a keyframe", 2s, 2s},
      {"on the first frame", 0s, 0s},
      {"in the gap before the segment", -10min, 0s},
      {"on the last frame", 2s + 960ms, 2s},
  };
  for (const auto& c : cases) {
    auto r = open(t0_ + c.at);
    const Frame f = next(*r);
    EXPECT_EQ(f.At, t0_ + c.first) << c.name;
    EXPECT_TRUE(f.Keyframe) << c.name;
    EXPECT_FALSE(f.Payload.empty()) << c.name;
  }
  try {
    open(t0_ + 3s + 100ms);
    ADD_FAILURE() << "a moment after the archive opened";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "EOF");
  }
}

// A player hands out the frames that are due without waiting, up to the
// first that needs a read: the file's next fragment is read meanwhile, from
// the page cache at once or else on the blocking pool, so frames run on
// across fragment boundaries. A seek or the reader's end during such a read
// leaves the read to finish alone.
TEST_F(ArchiveReader, TheNextFragmentIsReadWhileTheOneBeforeIsHandedOut) {
  const std::string path = pool_ + "/" + record(t0_, 0, 75).Path;  // three fragments
  for (const bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "the file out of the page cache" : "the file in the page cache");
    // The kernel's own read-ahead may bring the rest of the file back after
    // the first read; the first read ahead at least goes to the pool.
    const auto evict = [&] { return !evicted || testing::EvictFromPageCache(path); };
    if (!evict()) GTEST_SKIP() << "the file system keeps the file's pages";
    std::unique_ptr<Reader> r = open(t0_);
    std::vector<base::Time> got{next(*r).At};
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 75 && std::chrono::steady_clock::now() < until) {
      if (std::optional<Frame> f = r->TryNext()) {
        got.push_back(f->At);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(got.size(), 75u) << "no frame past the first fragment came without a read";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], t0_ + kFrame * i) << i;
    EXPECT_FALSE(r->TryNext());
    EXPECT_EQ(failure(*r), "EOF");

    // Sought while the fragment after the seek's is being read, then dropped
    // while the next is.
    ASSERT_TRUE(evict());
    base::RunSync(r->Seek(t0_ + 1s));
    EXPECT_EQ(next(*r).At, t0_ + 1s);
    ASSERT_TRUE(evict());
    base::RunSync(r->Seek(t0_));
    EXPECT_EQ(next(*r).At, t0_);
    r.reset();
  }
}

TEST_F(ArchiveReader, CrossesHoursOfGapAndSkipsOverlaps) {
  // The first row ends a little after its last frame, so the cursor stays
  // inside it and a plain relisting keeps finding it.
  record(t0_, 0, 75, 5ms);
  record(t0_ + 2h, 0, 75);
  record(t0_ + 2h + 2s, 25, 75);  // overlaps the second by one second
  auto r = open(t0_);
  std::string end;
  const std::vector<Frame> frames = drain(*r, end);
  EXPECT_EQ(end, "EOF");
  ASSERT_EQ(frames.size(), 75u + 75u + 25u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].At, frames[i - 1].At + frames[i - 1].Duration) << i;
  }
  EXPECT_EQ(frames[75].At, t0_ + 2h);
  EXPECT_TRUE(frames[75].Keyframe);
  EXPECT_EQ(frames[150].At, t0_ + 2h + 3s);
  EXPECT_EQ(frames.back().At, t0_ + 2h + 3s + 24 * kFrame);

  base::RunSync(r->Seek(t0_ + 1h));
  EXPECT_EQ(next(*r).At, t0_ + 2h) << "a seek into the gap";
}

TEST_F(ArchiveReader, FollowsANewRecordingAfterTheEnd) {
  record(t0_, 0, 50);
  auto r = open(t0_ + 1s);
  std::string end;
  EXPECT_EQ(drain(*r, end).size(), 25u);
  EXPECT_EQ(end, "EOF");
  EXPECT_EQ(failure(*r), "EOF") << "the end stays the end";
  record(t0_ + 40min, 0, 50);
  const Frame f = next(*r);
  EXPECT_EQ(f.At, t0_ + 40min);
}

TEST_F(ArchiveReader, AnUnconfirmedRowFailsOnceAndIsPassed) {
  record(t0_, 0, 25);
  record(t0_ + 10s, 0, 25, 0s, 0);
  record(t0_ + 20s, 0, 25);
  auto r = open(t0_);
  std::string end;
  EXPECT_EQ(drain(*r, end).size(), 25u);
  EXPECT_EQ(end, "сегмент не подтверждён");
  EXPECT_EQ(next(*r).At, t0_ + 20s);
}

}  // namespace
}  // namespace korvanta::playback
