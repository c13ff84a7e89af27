// The fragment reader and range selection on segment files written by the
// recorder's segmenter from real H.264 and AAC.
#include "playback/fragment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/mp4_writer.h"
#include "playback/init.h"
#include "playback/metadata.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "support/pagecache.h"

namespace korvanta::playback {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;
using korvanta::testing::FailureOf;
namespace rt = recorder::testing;

constexpr base::Duration kFrame = 40ms;

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string prefixed(const std::vector<ingest::Slice>& unit) {
  std::string out;
  for (const auto& n : unit) {
    const auto len = static_cast<std::uint32_t>(n.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(len >> s));
    out.append(reinterpret_cast<const char*>(n.data()), n.size());
  }
  return out;
}

std::string text(const ingest::Slice& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Every fragment of a reader until its end, or the failure that ended it.
struct ReadAll {
  std::vector<std::vector<Frame>> fragments;
  std::string error;
};
ReadAll readAll(FragmentReader& r) {
  ReadAll out;
  for (;;) {
    try {
      out.fragments.push_back(r.Next());
    } catch (const std::exception& e) {
      out.error = e.what();
      return out;
    }
  }
}

class RecordedFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rt::HaveTools()) return;
    dir_ = new rt::TempDir();
    clip_ = new rt::Clip(rt::MakeClip(dir_->path(), "320x240", 150, 25));
    aac_ = new rt::Aac(rt::MakeAac(dir_->path(), 8));
    recorder::Config c;
    c.Root = dir_->path();
    c.PoolID = "pool-1";
    c.CameraID = "cam-1";
    c.MaxDuration = 60s;
    seg_ = new recorder::Segment();
    recorder::Segmenter s([](const recorder::Segment& got) { *seg_ = got; }, c);
    for (const auto& f : rt::Frames(*clip_, 0, 150, kStart, kFrame, aac_)) s.Write(f);
    s.Close();
  }
  static void TearDownTestSuite() {
    delete seg_;
    delete aac_;
    delete clip_;
    delete dir_;
  }
  void SetUp() override {
    if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    path_ = dir_->path() + "/" + seg_->Path;
    data_ = rt::ReadWhole(path_);
  }

  // A copy of the segment (with its index unless told otherwise) in work_.
  std::string copy(std::string_view data, bool with_index = true) {
    const std::string p = work_.path() + "/seg.m4s";
    writeFile(p, data);
    std::filesystem::remove(recorder::IndexPath(p));
    if (with_index) {
      std::filesystem::copy_file(dir_->path() + "/" + seg_->IndexPath, recorder::IndexPath(p));
    }
    return p;
  }
  FragmentReader open(const std::string& p, std::int64_t limit, base::Time seek = {}) {
    return OpenSegmentWith(base::Context(), PlainOpen(), p, kStart, 90000, seek, limit);
  }
  std::vector<recorder::IndexEntry> index() const {
    return recorder::ReadIndex(rt::ReadWhole(dir_->path() + "/" + seg_->IndexPath));
  }

  static constexpr base::Time kStart = base::Time::FromUnixNano(1'710'000'000'250'000'000);
  static rt::TempDir* dir_;
  static rt::Clip* clip_;
  static rt::Aac* aac_;
  static recorder::Segment* seg_;
  rt::TempDir work_;
  std::string path_, data_;
};

rt::TempDir* RecordedFile::dir_ = nullptr;
rt::Clip* RecordedFile::clip_ = nullptr;
rt::Aac* RecordedFile::aac_ = nullptr;
recorder::Segment* RecordedFile::seg_ = nullptr;

TEST_F(RecordedFile, YieldsEveryPictureWithItsSoundAndOutlivesClose) {
  ASSERT_EQ(seg_->Frames, 150);
  FragmentReader r = OpenSegmentLimit(base::Context(), path_, kStart,
                                      TimeScale(SegmentInitPath(path_, "unused")), seg_->Bytes);
  r.AudioScale = aac_->rate;
  ReadAll got = readAll(r);
  EXPECT_EQ(got.error, "EOF");
  EXPECT_TRUE(base::is(FailureOf([&] { r.Next(); }), ErrEOF)) << "EOF again";
  r.Close();

  const auto entries = index();
  ASSERT_EQ(got.fragments.size(), entries.size());
  std::size_t n = 0, audio = 0;
  base::Time end;
  for (std::size_t i = 0; i < got.fragments.size(); ++i) {
    const auto& frames = got.fragments[i];
    EXPECT_EQ(frames.front().At.TruncateMicro(), entries[i].PTS) << i;
    for (std::size_t k = 0; k < frames.size(); ++k, ++n) {
      const Frame& f = frames[k];
      ASSERT_LT(n, clip_->units.size());
      EXPECT_EQ(f.At, kStart + kFrame * static_cast<std::int64_t>(n));
      EXPECT_EQ(f.Duration, kFrame);
      EXPECT_EQ(f.Keyframe, k == 0) << n;
      EXPECT_EQ(text(f.Payload), prefixed(clip_->units[n])) << "payload of picture " << n;
      for (const auto& a : f.Audio) {
        EXPECT_GE(a.PTS, f.At);
        EXPECT_LT(a.PTS, f.At + f.Duration);
        EXPECT_EQ(a.Duration, 1024u);
        EXPECT_EQ(text(a.Payload), text(aac_->units[audio])) << "audio sample " << audio;
        ++audio;
      }
      end = f.At + f.Duration;
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(n), seg_->Frames);
  EXPECT_EQ(end, seg_->End);
  // ffprobe counts the same sound packets in the file.
  const auto probe = rt::Run({"ffprobe", "-v", "error", "-select_streams", "a", "-count_packets",
                              "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path_});
  EXPECT_EQ(probe.out, std::to_string(audio) + "\n");
}

// What a reader takes from the page cache alone is what it reads; a read
// that would wait gives nothing and leaves the reader where it was, even
// when part of the fragment was in the cache.
TEST_F(RecordedFile, ReadsFromThePageCacheOnlyWhatItHolds) {
  const std::string p = copy(data_);
  FragmentReader plain = open(p, seg_->Bytes);
  plain.AudioScale = aac_->rate;
  const ReadAll want = readAll(plain);
  ASSERT_EQ(want.error, "EOF");
  ASSERT_GE(want.fragments.size(), 2u);
  std::int64_t firstEnd = 0, firstSize = 0;
  {
    FragmentReader once = open(p, seg_->Bytes);
    once.Next();
    firstEnd = once.Offset();
    firstSize = firstEnd - once.FragmentOffset();
  }
  ASSERT_GT(firstEnd, 4096) << "the first fragment fits one page";

  FragmentReader cached = open(p, seg_->Bytes);
  cached.AudioScale = aac_->rate;
  EXPECT_FALSE(cached.NextCached(firstSize - 1)) << "a fragment over the size given";
  EXPECT_EQ(cached.Offset(), 0);
  for (std::size_t i = 0; i < want.fragments.size(); ++i) {
    const std::optional<std::vector<Frame>> got = cached.NextCached();
    ASSERT_TRUE(got) << "fragment " << i << " of a file just written";
    ASSERT_EQ(got->size(), want.fragments[i].size()) << i;
    for (std::size_t k = 0; k < got->size(); ++k) {
      const Frame& a = (*got)[k];
      const Frame& b = want.fragments[i][k];
      EXPECT_EQ(a.At, b.At);
      EXPECT_EQ(a.Duration, b.Duration);
      EXPECT_EQ(a.Keyframe, b.Keyframe);
      EXPECT_EQ(text(a.Payload), text(b.Payload));
      ASSERT_EQ(a.Audio.size(), b.Audio.size());
      for (std::size_t j = 0; j < a.Audio.size(); ++j) {
        EXPECT_EQ(text(a.Audio[j].Payload), text(b.Audio[j].Payload));
      }
    }
  }
  EXPECT_TRUE(base::is(FailureOf([&] { cached.NextCached(); }), ErrEOF));
  EXPECT_TRUE(base::is(FailureOf([&] { cached.NextCached(); }), ErrEOF)) << "EOF again";

  if (!testing::EvictFromPageCache(p)) GTEST_SKIP() << "the file system keeps the file's pages";
  FragmentReader r = open(p, seg_->Bytes);
  EXPECT_FALSE(r.NextCached()) << "nothing of the file in the cache";
  EXPECT_EQ(r.Offset(), 0);

  // Only the first page back in the cache: the first fragment's boxes begin
  // there, its pictures go on past it.
  ASSERT_TRUE(testing::EvictFromPageCache(p));
  {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    char page[4096];
    ASSERT_EQ(::pread(fd, page, sizeof page, 0), static_cast<ssize_t>(sizeof page));
    ::close(fd);
  }
  EXPECT_FALSE(r.NextCached()) << "the first fragment's pictures out of the cache";
  EXPECT_EQ(r.Offset(), 0);
  EXPECT_EQ(r.FragmentOffset(), 0);
  const std::vector<Frame> first = r.Next();
  ASSERT_EQ(first.size(), want.fragments[0].size());
  EXPECT_EQ(first.front().At, want.fragments[0].front().At);
  EXPECT_EQ(text(first.back().Payload), text(want.fragments[0].back().Payload));
}

TEST_F(RecordedFile, SeekStartsAtTheLastFragmentAtOrBeforeTheTime) {
  const auto entries = index();
  ASSERT_GE(entries.size(), 3u);
  struct Case {
    const char* name;
    base::Time seek;
    bool with_index;
    std::int64_t first;  // offset of the first fragment read
  };
  const std::int64_t head = static_cast<std::int64_t>(entries[0].Offset);
  const Case cases[] = {
      {"no seek time", {}, true, head},
      {"before the first fragment", kStart - 1s, true, head},
      {"at the second fragment", entries[1].PTS, true, static_cast<std::int64_t>(entries[1].Offset)},
      {"inside the second", entries[1].PTS + 500ms, true,
       static_cast<std::int64_t>(entries[1].Offset)},
      {"after the last start", entries.back().PTS + 1h, true,
       static_cast<std::int64_t>(entries.back().Offset)},
      {"index missing", entries[1].PTS, false, head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentReader r = open(copy(data_, c.with_index), seg_->Bytes, c.seek);
    r.Next();
    EXPECT_EQ(r.FragmentOffset(), c.first);
  }
  // An index that does not fit the file is ignored.
  auto bad = entries;
  std::swap(bad[0].PTS, bad[1].PTS);
  EXPECT_FALSE(ValidIndex(bad, seg_->Bytes));
  const std::string p = copy(data_, false);
  writeFile(recorder::IndexPath(p), recorder::EncodeIndex(bad));
  FragmentReader r = open(p, seg_->Bytes, entries[2].PTS);
  r.Next();
  EXPECT_EQ(r.FragmentOffset(), head);
}

TEST_F(RecordedFile, OlderLayoutBehindASharedInitGivesTheSameFrames) {
  const auto entries = index();
  const std::size_t head = entries[0].Offset;
  const std::string p = copy(std::string_view(data_).substr(head), false);
  EXPECT_EQ(SegmentInitPath(p, "cam-1/main/init.mp4"), "cam-1/main/init.mp4");
  EXPECT_EQ(SegmentInitPath(path_, "cam-1/main/init.mp4"), path_);
  FragmentReader a = open(path_, seg_->Bytes);
  FragmentReader b = open(p, 0);
  const ReadAll x = readAll(a), y = readAll(b);
  ASSERT_EQ(x.fragments.size(), y.fragments.size());
  for (std::size_t i = 0; i < x.fragments.size(); ++i) {
    ASSERT_EQ(x.fragments[i].size(), y.fragments[i].size());
    for (std::size_t k = 0; k < x.fragments[i].size(); ++k) {
      EXPECT_EQ(x.fragments[i][k].At, y.fragments[i][k].At);
      EXPECT_EQ(text(x.fragments[i][k].Payload), text(y.fragments[i][k].Payload));
    }
  }
}

TEST_F(RecordedFile, DamagedFilesFailAfterTheirGoodFragments) {
  const auto entries = index();
  ASSERT_GE(entries.size(), 3u);
  const auto off = [&](std::size_t i) { return static_cast<std::int64_t>(entries[i].Offset); };
  const std::int64_t moof2 = static_cast<std::int64_t>(
      media::ReadBoxes(media::AsBytes(std::string_view(data_).substr(off(2))))[0].size);
  const std::string cut = data_.substr(0, static_cast<std::size_t>(off(2) + moof2));
  std::string two_moofs = data_.substr(0, static_cast<std::size_t>(off(2) + moof2)) +
                          data_.substr(static_cast<std::size_t>(off(2)));
  struct Case {
    const char* name;
    std::string data;
    std::int64_t limit;
    std::size_t good;  // fragments read before the failure
    std::string error;
    std::string again;  // what a further read gives
  };
  const std::int64_t bytes = seg_->Bytes;
  const std::string boundary = "повреждённая граница MP4";
  const Case cases[] = {
      {"whole file", data_, bytes, entries.size(), "EOF", "EOF"},
      {"size inside the third fragment", data_, off(2) + 100, 2, boundary, boundary},
      {"size between moof and mdat", data_, off(2) + moof2, 2, "unexpected EOF", "EOF"},
      {"file cut between moof and mdat, no size", cut, 0, 2, "unexpected EOF", "EOF"},
      // The reader stands past the first moof: the second one reads on.
      {"a moof followed by a moof", two_moofs, 0, 2, "фрагмент без данных", "(no error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentReader r = open(copy(c.data), c.limit);
    const ReadAll got = readAll(r);
    EXPECT_EQ(got.fragments.size(), c.good);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(ErrorOf([&] { r.Next(); }), c.again);
  }

  // Refused at opening: a file shorter than its confirmed size, no timescale.
  const std::string p = copy(data_);
  EXPECT_TRUE(base::is(FailureOf([&] { open(p, bytes + 1); }), ErrUnexpectedEOF));
  EXPECT_EQ(ErrorOf([&] { OpenSegmentWith({}, PlainOpen(), p, kStart, 0, {}, 0); }),
            "не задана тактовая частота");
  EXPECT_THAT(ErrorOf([&] { open(work_.path() + "/missing.m4s", 0); }),
              ::testing::HasSubstr("No such file"));
}

// Files made of hand-built boxes for the failures a recorder never writes.
TEST(FragmentReaderBoxes, RefusesWhatNoRecorderWrites) {
  rt::TempDir dir;
  media::Bytes video(100, 0);
  video[3] = 96;
  video[4] = 0x65;  // one IDR unit of 96 bytes
  media::TrackRun vrun{1, 0, {{3600, 0, 0, media::ByteView(video)}}};
  media::TrackRun arun{2, 0, {{1024, 0, 0, media::ByteView(video)}}};
  const media::Bytes good = media::BuildFragment(0, std::vector{vrun});
  const media::Bytes audio_only = media::BuildFragment(0, std::vector{arun});
  const auto str = [](const media::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::size_t moof = media::ReadBoxes(good)[0].size;
  std::string huge_mdat = str(good).substr(0, moof) + std::string("\x04\x00\x00\x01mdat", 8);
  std::string huge_box = std::string("\x04\x00\x00\x01moof", 8);
  struct Case {
    const char* name;
    std::string data;
    std::int64_t sparse_size;  // the file is extended to this size
    std::string error;
    std::size_t good;
    std::string again;  // what a further read gives
  };
  const std::string limit = "фрагмент превышает предел 67108864 байт";
  const std::string orphan = "данные без описания фрагмента";
  const std::string boundary = "повреждённая граница MP4";
  const Case cases[] = {
      {"an mdat first", str(good).substr(moof) + str(good), 0, orphan, 0, orphan},
      {"no video samples", str(good) + str(audio_only), 0, "во фрагменте нет видеокадров", 1,
       "EOF"},
      // The moof was taken: the reader stands at the mdat.
      {"moof and mdat over 64 MiB", huge_mdat, static_cast<std::int64_t>(moof) + (64 << 20) + 1,
       limit, 0, orphan},
      {"a box over 64 MiB", huge_box, (64 << 20) + 1, limit, 0, limit},
      {"a box smaller than its header", str(good) + std::string("\0\0\0\4free", 8), 0,
       boundary, 1, boundary},
      {"a box past the end", str(good) + std::string("\0\0\1\0free", 8), 0, boundary, 1,
       boundary},
      {"a 64-bit size", std::string("\0\0\0\1free\0\0\0\0\0\0\0\x10", 16) + str(good), 0,
       "EOF", 1, "EOF"},
      {"size 0 runs to the end", str(good) + std::string("\0\0\0\0free", 8) + str(good), 0,
       "EOF", 1, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.path() + "/f.m4s";
    writeFile(p, c.data);
    if (c.sparse_size > 0) {
      ASSERT_EQ(::truncate(p.c_str(), c.sparse_size), 0);
    }
    FragmentReader r = OpenSegmentLimit(base::Context(), p, base::Time(), 90000, 0);
    const ReadAll got = readAll(r);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.fragments.size(), c.good);
    EXPECT_EQ(ErrorOf([&] { r.Next(); }), c.again);
  }

  // An ended context stops reading before the next box.
  const std::string p = dir.path() + "/ok.m4s";
  writeFile(p, str(good) + str(good));
  base::Context ctx = base::Context().WithCancel();
  FragmentReader r = OpenSegmentLimit(ctx, p, base::Time(), 90000, 0);
  r.Next();
  ctx.Cancel();
  EXPECT_TRUE(base::is(FailureOf([&] { r.Next(); }), base::ErrCanceled));
}

// Decode times and durations come from the file: one whose instant does
// not fit is refused with the reader's error, never converted out of range.
TEST(FragmentReaderTimes, OutOfRangeTimesAreRefused) {
  rt::TempDir dir;
  media::Bytes video(100, 0);
  video[3] = 96;
  video[4] = 0x65;
  const auto fragment = [&](std::uint64_t vtime, std::uint32_t vduration, std::uint64_t atime) {
    media::TrackRun vrun{1, vtime, {{vduration, 0, 0, media::ByteView(video)}}};
    media::TrackRun arun{2, atime, {{1024, 0, 0, media::ByteView(video)}}};
    const media::Bytes b = media::BuildFragment(0, std::vector{vrun, arun});
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const base::Time ordinary = base::Time::FromUnix(1'700'000'000);
  const base::Time late = base::Time::FromUnixNano(INT64_MAX - 10'000'000'000);
  const std::string out_of_range = "время кадра вне допустимого диапазона";
  struct Case {
    const char* name;
    base::Time start;
    std::uint32_t scale;
    std::string data;
    std::string error;  // of the first read
  };
  const Case cases[] = {
      {"ordinary", ordinary, 90000, fragment(3600, 3600, 1024), "(no error)"},
      {"decode time past a double's range of nanoseconds", ordinary, 1,
       fragment(1ULL << 62, 1, 0), out_of_range},
      {"decode time past the largest span", ordinary, 90000, fragment(~0ULL, 3600, 0),
       out_of_range},
      {"start plus decode time overflows", late, 1, fragment(20, 1, 0), out_of_range},
      {"the frame's end overflows", late, 1, fragment(0, 3600, 0), out_of_range},
      {"audio time overflows", late, 1, fragment(0, 1, 1ULL << 40), out_of_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.path() + "/t.m4s";
    writeFile(p, c.data);
    FragmentReader r = OpenSegmentLimit(base::Context(), p, c.start, c.scale, 0);
    r.AudioScale = c.scale;
    EXPECT_EQ(ErrorOf([&] { r.Next(); }), c.error);
  }

  // A window reaching past the end of time takes every fragment.
  const std::string p = dir.path() + "/w.m4s";
  const std::string two = fragment(0, 3600, 0) + fragment(3600, 3600, 0);
  writeFile(p, two);
  const FragmentRange r = SelectRangeWith(base::Context(), PlainOpen(), p, ordinary, 90000,
                                          ordinary, base::Duration::max(), 0);
  EXPECT_EQ(r.Length, static_cast<std::int64_t>(two.size()));
  EXPECT_EQ(r.End, ordinary + 80ms);
}

TEST_F(RecordedFile, RangesFromTheIndexEqualRangesFromScanning) {
  const auto entries = index();
  ASSERT_EQ(entries.size(), 6u);  // one-second groups
  const auto endOf = [&](std::size_t i) { return entries[i].PTS + entries[i].Duration; };
  const auto range = [&](std::size_t from, std::size_t to) {
    return FragmentRange{static_cast<std::int64_t>(entries[from].Offset),
                         static_cast<std::int64_t>(entries[to].Offset + entries[to].Size -
                                                   entries[from].Offset),
                         entries[from].PTS, endOf(to)};
  };
  struct Case {
    const char* name;
    base::Time from;
    base::Duration span;
    std::optional<FragmentRange> want;  // nullopt: EOF
  };
  const Case cases[] = {
      {"before the segment", kStart - 10s, 11s + 500ms, range(0, 1)},
      {"inside one fragment", entries[2].PTS + 100ms, 200ms, range(2, 2)},
      {"ending where a fragment ends", entries[1].PTS, endOf(2) - entries[1].PTS, range(1, 2)},
      {"crossing a boundary", entries[1].PTS + 900ms, 200ms, range(1, 2)},
      {"past the end", entries[4].PTS, 1h, range(4, 5)},
      {"at the last fragment's end", endOf(5), 1s, std::nullopt},
      {"long after", endOf(5) + 1h, 1s, std::nullopt},
  };
  const std::string indexed = copy(data_);
  const std::string zeroed = work_.path() + "/zeroed.m4s";
  writeFile(zeroed, data_);
  writeFile(recorder::IndexPath(zeroed),
            std::string(rt::ReadWhole(recorder::IndexPath(indexed)).size(), '\0'));
  const std::string stale = work_.path() + "/stale.m4s";  // the recorder has written more since
  writeFile(stale, data_);
  writeFile(recorder::IndexPath(stale),
            recorder::EncodeIndex({entries.begin(), entries.end() - 1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {indexed, zeroed, stale}) {
      SCOPED_TRACE(p);
      FragmentRange got;
      const auto err = FailureOf([&] {
        got = SelectRangeWith(base::Context(), PlainOpen(), p, kStart, 90000, c.from, c.span,
                              seg_->Bytes);
      });
      if (!c.want) {
        EXPECT_TRUE(base::is(err, ErrEOF)) << base::message(err);
        continue;
      }
      ASSERT_EQ(err, nullptr) << base::message(err);
      EXPECT_EQ(got.Offset, c.want->Offset);
      EXPECT_EQ(got.Length, c.want->Length);
      EXPECT_EQ(got.Start.TruncateMicro(), c.want->Start);
      EXPECT_EQ(got.End.TruncateMicro(), c.want->End);
    }
  }
  // A confirmed size short of the file: the index covers more, so the
  // fragments are scanned, and nothing past the size is chosen.
  const FragmentRange r = SelectRangeWith(base::Context(), PlainOpen(), indexed, kStart, 90000,
                                          entries[1].PTS, 1h, static_cast<std::int64_t>(entries[3].Offset));
  EXPECT_EQ(r, range(1, 2));
  EXPECT_TRUE(base::is(FailureOf([&] {
                         SelectRangeWith(base::Context(), PlainOpen(), indexed, kStart, 90000,
                                         kStart, 1s, seg_->Bytes + 1);
                       }),
                       ErrUnexpectedEOF));
}

TEST(ValidIndex, Table) {
  const base::Time t = base::Time::FromUnix(1'700'000'000);
  using E = recorder::IndexEntry;
  struct Case {
    const char* name;
    std::vector<E> entries;
    std::int64_t size;
    bool want;
  };
  const Case cases[] = {
      {"two in order", {{t, 100, 50, 1s}, {t + 1s, 150, 50, 1s}}, 200, true},
      {"a gap between", {{t, 100, 50, 1s}, {t + 1s, 170, 30, 1s}}, 200, true},
      {"empty", {}, 200, false},
      {"negative size", {{t, 100, 50, 1s}}, -1, false},
      {"size 0 entry", {{t, 100, 0, 1s}}, 200, false},
      {"no duration", {{t, 100, 50, 0s}}, 200, false},
      {"overlapping", {{t, 100, 50, 1s}, {t + 1s, 149, 50, 1s}}, 200, false},
      {"past the size", {{t, 100, 101, 1s}}, 200, false},
      {"ending at the size", {{t, 100, 100, 1s}}, 200, true},
      {"time going back", {{t, 100, 50, 1s}, {t - 1ms, 150, 50, 1s}}, 200, false},
      {"offset near the top", {{t, ~0ULL - 10, 50, 1s}}, 200, false},
      {"end past the last instant", {{base::Time::FromUnixNano(INT64_MAX - 5), 100, 50, 1s}},
       200, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidIndex(c.entries, c.size), c.want) << c.name;
  }
}

TEST(H264IDR, Table) {
  struct Case {
    const char* name;
    std::string sample;
    bool want;
  };
  const Case cases[] = {
      {"one IDR unit", std::string("\0\0\0\2\x65\x88", 6), true},
      {"SEI then IDR", std::string("\0\0\0\1\x06\0\0\0\1\x25", 10), true},
      {"non-IDR slice", std::string("\0\0\0\2\x41\x9a", 6), false},
      {"first length 0", std::string("\0\0\0\0\0\0\0\1\x65", 9), false},
      {"length past the end", std::string("\0\0\0\5\x65\x88", 6), false},
      {"fewer than 4 bytes", std::string("\0\0\0", 3), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264IDR(media::AsBytes(c.sample)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvanta::playback

namespace korvanta::playback {
namespace {

// A group of pictures longer than 10,000 sound samples (300 s at 48 kHz):
// the segmenter writes its sound as consecutive track fragments, which the
// readers and ffprobe take whole and in order.
TEST(LongSoundRun, IsSplitIntoConsecutiveTrackFragmentsAndReadWhole) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  rt::TempDir dir;
  const rt::Clip clip = rt::MakeClip(dir.path(), "160x120", 301, 300);
  const rt::Aac aac = rt::MakeAac(dir.path(), 301);
  const base::Time start = base::Time::FromUnix(1'710'000'000);
  recorder::Config c;
  c.Root = dir.path();
  c.PoolID = "pool-1";
  c.CameraID = "cam-1";
  c.MaxDuration = 600s;
  std::vector<recorder::Segment> closed;
  {
    recorder::Segmenter s([&](const recorder::Segment& got) { closed.push_back(got); }, c);
    for (const auto& f : rt::Frames(clip, 0, 301, start, 1s, &aac)) s.Write(f);
    s.Close();
  }
  ASSERT_EQ(closed.size(), 1u);
  const recorder::Segment& seg = closed[0];
  ASSERT_EQ(seg.Keyframes, 2);
  const rt::FileFacts facts = rt::CheckSegment(dir.path(), seg, rt::Expect{true});

  const std::string path = dir.path() + "/" + seg.Path;
  const std::string data = rt::ReadWhole(path);
  const media::ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  const auto top = media::ReadBoxes(bytes);
  ASSERT_GE(top.size(), 4u);
  const media::InitSegment init = media::ParseInit(bytes.first(top[1].offset + top[1].size));
  const media::Fragment f = media::ParseFragment(
      bytes.subspan(top[2].offset, top[2].size + top[3].size), init.trex, top[2].offset);
  ASSERT_EQ(f.tracks.size(), 3u);
  EXPECT_EQ(f.tracks[0].track_id(), 1u);
  EXPECT_EQ(f.tracks[0].samples.size(), 300u);
  EXPECT_EQ(f.tracks[1].track_id(), 2u);
  EXPECT_EQ(f.tracks[1].samples.size(), recorder::kMaxGopFrames);
  EXPECT_EQ(f.tracks[2].track_id(), 2u);
  EXPECT_GT(f.tracks[2].samples.size(), 3000u);
  EXPECT_EQ(f.tracks[2].base_decode_time,
            f.tracks[1].base_decode_time + 1024ull * recorder::kMaxGopFrames);
  // The strict parser of the derived views takes the moof.
  const VideoMetadata m = videoMetadata(bytes.subspan(top[2].offset, top[2].size));
  EXPECT_EQ(m.length, top[2].size + top[3].size);
  EXPECT_EQ(m.trun.entries.size(), 300u);

  // The frame reader gives every sound sample once, in order.
  FragmentReader r = OpenSegmentLimit(base::Context(), path, seg.Start.TruncateMicro(), 90000,
                                      seg.Bytes);
  r.AudioScale = aac.rate;
  std::size_t audio = 0;
  base::Time last;
  for (;;) {
    std::vector<Frame> frames;
    try {
      frames = r.Next();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "EOF");
      break;
    }
    for (const Frame& fr : frames) {
      for (const auto& a : fr.Audio) {
        ASSERT_LT(audio, aac.units.size());
        EXPECT_EQ(text(a.Payload), text(aac.units[audio])) << "audio sample " << audio;
        EXPECT_GE(a.PTS, last);
        last = a.PTS;
        ++audio;
      }
    }
  }
  EXPECT_EQ(audio, facts.audio_samples);
  EXPECT_GT(audio, recorder::kMaxGopFrames);
  const auto probe = rt::Run({"ffprobe", "-v", "error", "-select_streams", "a", "-count_packets",
                              "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.out, std::to_string(audio) + "\n");
}

}  // namespace
}  // namespace korvanta::playback
