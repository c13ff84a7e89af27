#include "detect/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <optional>

#include "base/files.h"
#include "detect/test_util.h"
#include "volume/volume.h"

namespace korvanta::detect {
namespace {

using namespace std::chrono_literals;
using testutil::FileSize;
using testutil::TempDir;

constexpr const char* kCam = "6f1c2a9e-0d41-4a5b-9c3e-1f2a3b4c5d6e";
const base::Time kT0 = base::Time::FromUTC(2026, 3, 1, 10);

base::Time at(std::int64_t ms) { return kT0 + std::chrono::milliseconds(ms); }

CellMask cells(std::initializer_list<int> ks) {
  CellMask m{};
  for (int k : ks) maskSet(m, k);
  return m;
}

Frame frame(base::Time t, CellMask m) {
  Frame f;
  f.Time = t;
  f.Mask = m;
  return f;
}

// A bound pool with a writer on it.
struct Pool {
  TempDir dir;
  std::string id = volume::Bind(dir.path());
  std::unique_ptr<IndexWriter> w = NewVerifiedIndexWriter(dir.path(), kCam, id);

  std::string file(base::Time t) const { return dir / IndexPath(kCam, t); }
  std::vector<Interval> search(base::Time from, base::Time to, CellMask m = {},
                               base::Duration gap = 3s) const {
    return Search(base::Context::Background(), dir.path(), kCam, from, to, m, gap);
  }
};

TEST(IndexTest, PathsFollowUTC) {
  const char* old = getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  {
    Pool p;
    base::Time before = base::Time::FromUTC(2026, 12, 31, 23, 59, 59, 800'000'000);
    base::Time after = base::Time::FromUTC(2027, 1, 1);
    EXPECT_EQ(IndexPath(kCam, before), std::string(kCam) + "/motion/2026/12/31/23.midx");
    EXPECT_EQ(IndexPath(kCam, after), std::string(kCam) + "/motion/2027/01/01/00.midx");
    p.w->Write(frame(before, cells({1})));
    p.w->Write(frame(after, cells({2})));
    p.w->Close();
    EXPECT_EQ(FileSize(p.file(before)), 46);
    EXPECT_EQ(FileSize(p.file(after)), 46);
    struct stat st{};
    ASSERT_EQ(::stat((p.dir / (std::string(kCam) + "/motion/2027")).c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(IndexTest, RecordLayout) {
  Pool p;
  base::Time t = base::Time::FromUnixNano(1'772'000'000'123'456'789);
  p.w->Write(frame(t, cells({0, 299})));
  p.w->Close();
  std::string data = base::ReadFile(p.file(t));
  ASSERT_EQ(data.size(), 46u);
  std::int64_t us = 0;
  for (int i = 7; i >= 0; --i) us = (us << 8) | static_cast<std::uint8_t>(data[i]);
  EXPECT_EQ(us, 1'772'000'000'123'456);
  EXPECT_EQ(static_cast<std::uint8_t>(data[8]), 0x01);
  EXPECT_EQ(static_cast<std::uint8_t>(data[8 + 37]), 0x08);
}

TEST(IndexTest, EmptyMasksWriteNothing) {
  Pool p;
  for (int ms = 0; ms < 2000; ms += 200) p.w->Write(frame(at(ms), {}));
  p.w->Close();
  EXPECT_EQ(FileSize(p.dir / kCam), -1) << "no directory for quiet pictures";
}

TEST(IndexTest, FlushesOncePerSecondAndOnQuiet) {
  Pool p;
  std::string f = p.file(at(0));
  struct Step {
    int ms;
    bool motion;
    long long size;  // on disk after the write
  } steps[] = {
      {0, true, 46},       // the first after a quiet picture goes at once
      {200, true, 46},     {400, true, 46},  {800, true, 46},
      {1000, true, 5 * 46},  // a second after the last flush
      {1200, true, 5 * 46},
      {1400, false, 6 * 46},  // quiet: the rest
      {1600, true, 7 * 46},   // first after quiet: at once
      {1700, true, 7 * 46},
      {500, true, 9 * 46},  // back in time: at once
  };
  for (const auto& s : steps) {
    p.w->Write(frame(at(s.ms), s.motion ? cells({5}) : CellMask{}));
    EXPECT_EQ(FileSize(f), s.size) << "after " << s.ms;
  }
  EXPECT_TRUE(base::IsLocked(f)) << "the open file carries the recordings' lock";
  p.w->Write(frame(at(1900), cells({5})));
  p.w->Close();
  EXPECT_EQ(FileSize(f), 10 * 46);
  EXPECT_FALSE(base::IsLocked(f));
  EXPECT_EQ(FileSize(f) % 46, 0);
}

TEST(IndexTest, VolumeCheck) {
  Pool p;
  IndexWriter foreign(p.dir.path(), kCam, "0b6d1c3a-5e2f-4a7b-8c9d-0e1f2a3b4c5d");
  try {
    foreign.Write(frame(at(0), cells({1})));
    ADD_FAILURE() << "a foreign volume identity must be refused";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "диск хранилища отсутствует или заменён");
  }
  EXPECT_EQ(FileSize(p.dir / kCam), -1);
  // The writer that has the right identity works, and a second one on the
  // same hour file is refused by the lock.
  p.w->Write(frame(at(0), cells({1})));
  IndexWriter second(p.dir.path(), kCam, p.id);
  EXPECT_THROW(second.Write(frame(at(10), cells({1}))), base::Error);
  p.w->Close();
  second.Write(frame(at(20), cells({1})));
  second.Close();
  EXPECT_EQ(FileSize(p.file(at(0))), 2 * 46);
}

TEST(IndexTest, SearchBoundsMasksAndGaps) {
  Pool p;
  // Hour 10: records at 0, 3 s, 6.001 s (cell 1), 20 s (cell 2);
  // hour 12: one record (cell 1); hour 11 has no file.
  struct Rec {
    base::Time t;
    CellMask m;
  } recs[] = {{at(0), cells({1})},
              {at(3000), cells({1, 7})},
              {at(6001), cells({1})},
              {at(20000), cells({2})},
              {kT0 + 2h + 5min, cells({1})}};
  for (const auto& r : recs) p.w->Write(frame(r.t, r.m));
  p.w->Close();

  const base::Time end = kT0 + 3h;
  struct Case {
    const char* name;
    base::Time from, to;
    CellMask mask;
    base::Duration gap;
    std::vector<Interval> want;
  } cases[] = {
      {"any cell",
       kT0,
       end,
       {},
       3s,
       {{at(0), at(3000)}, {at(6001), at(6001)}, {at(20000), at(20000)},
        {kT0 + 2h + 5min, kT0 + 2h + 5min}}},
      {"swapped bounds",
       end,
       kT0,
       {},
       3s,
       {{at(0), at(3000)}, {at(6001), at(6001)}, {at(20000), at(20000)},
        {kT0 + 2h + 5min, kT0 + 2h + 5min}}},
      {"bounds on records, 3.001 s apart",
       at(3000),
       at(20000),
       {},
       0s,
       {{at(3000), at(3000)}, {at(6001), at(6001)}, {at(20000), at(20000)}}},
      {"cell 2 only", kT0, end, cells({2}), 3s, {{at(20000), at(20000)}}},
      {"cell 7 only", kT0, end, cells({7}), 3s, {{at(3000), at(3000)}}},
      {"wide gap", kT0, at(20000), cells({1, 2}), 14s, {{at(0), at(20000)}}},
      {"nothing there", at(1), at(2999), {}, 3s, {}},
      {"hour without a file", kT0 + 1h, end, {}, 3s, {{kT0 + 2h + 5min, kT0 + 2h + 5min}}},
  };
  for (const auto& c : cases) EXPECT_EQ(p.search(c.from, c.to, c.mask, c.gap), c.want) << c.name;
}

TEST(IndexTest, SearchReadsWhatIsThere) {
  Pool p;
  // Ten records, then 20 bytes of a record being written.
  for (int i = 0; i < 10; ++i) p.w->Write(frame(at(i * 10'000), cells({3})));
  p.w->Close();
  {
    std::ofstream f(p.file(at(0)), std::ios::app | std::ios::binary);
    f << std::string(20, '\x01');
  }
  EXPECT_EQ(p.search(kT0, kT0 + 1h, {}, 1s).size(), 10u);

  // Years of calendar with two days of archive: missing years, months and
  // days are stepped over, the records found.
  base::Time far = base::Time::FromUTC(2041, 7, 9, 3, 30);
  p.w->Write(frame(far, cells({3})));
  p.w->Close();
  auto got = p.search(base::Time::FromUTC(2000, 1, 1), base::Time::FromUTC(2100, 1, 1), cells({3}),
                      1s);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got.back().Start, far);
  // Spans reaching the ends of the representable range end the walk there.
  const base::Time first = base::Time::FromUnixNano(std::numeric_limits<std::int64_t>::min());
  const base::Time last = base::Time::FromUnixNano(std::numeric_limits<std::int64_t>::max());
  struct Edge {
    const char* name;
    base::Time from, to;
    std::size_t want;
  } edges[] = {{"to the last instant", far, last, 1},
               {"from the first instant", first, kT0 + 1h, 10},
               {"the whole range", first, last, 11},
               {"nothing at the end", last - 1min, last, 0}};
  for (const auto& e : edges) {
    EXPECT_EQ(p.search(e.from, e.to, cells({3}), 1s).size(), e.want) << e.name;
  }

  // Another camera, and a camera without any index.
  EXPECT_TRUE(Search(base::Context::Background(), p.dir.path(), "other", kT0, far, {}, 3s).empty());

  // A cancelled context ends the search.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_THROW(Search(ctx, p.dir.path(), kCam, kT0, far, {}, 3s), base::Error);

  // An unreadable hour file is an error, not a miss.
  std::string f = p.file(at(0));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
  EXPECT_THROW(p.search(kT0, kT0 + 1h), base::Error);
}

}  // namespace
}  // namespace korvanta::detect
