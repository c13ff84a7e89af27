// Reconciliation against a throw-away PostgreSQL, with segment files
// written by the recorder's segmenter from real H.264 and AAC.
#include "reconcile/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/asio.h"
#include "base/crypto.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "store/pools.h"
#include "store/segments.h"
#include "support/storedb.h"
#include "volume/volume.h"

namespace korvanta::reconcile {
namespace {

namespace fs = std::filesystem;
namespace rt = recorder::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Yesterday, on a whole millisecond: inside the test database's partitions.
const base::Time kT0 = (base::Time::Now() - std::chrono::hours(24)).Truncate(std::chrono::seconds(1)) +
                       std::chrono::milliseconds(120);

struct Line {
  base::log::Level level;
  std::string msg;
  std::string fields;  // key=value ...
};

// Log lines of the passes.
class Lines {
 public:
  Logger logger() {
    return [this](base::log::Level l, std::string_view msg,
                  std::initializer_list<base::log::Field> f) {
      std::string text;
      for (const auto& x : f) text += std::string(x.key) + "=" + x.value + " ";
      std::lock_guard lk(mu_);
      lines_.push_back({l, std::string(msg), text});
    };
  }
  std::vector<Line> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  static std::vector<std::string> msgs(const std::vector<Line>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.msg);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

struct Row {
  std::string path;
  std::int64_t bytes = 0, frames = 0, keyframes = 0;
  std::int64_t start_us = 0, end_us = 0;
  bool active = false;
  std::string audio;
  friend bool operator==(const Row&, const Row&) = default;
};

void touch(const std::string& path, base::Duration ago) {
  const auto t = base::Time::Now() - ago;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = t.UnixNano() % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Checksums of every file below dir.
std::map<std::string, std::string> sums(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : rt::TreeFiles(dir)) {
    out[f] = base::Sha256Hex(rt::ReadWhole(dir + "/" + f));
  }
  return out;
}

class Reconcile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rt::HaveTools()) return;
    media_ = new rt::TempDir();
    clip_ = new rt::Clip(rt::MakeClip(media_->path(), "320x240", 150, 25));
    aac_ = new rt::Aac(rt::MakeAac(media_->path(), 8));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete aac_;
    delete media_;
  }
  void SetUp() override {
    if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    pool_ = dir_.path() + "/pool";
    fs::create_directories(pool_);
    poolID_ = base::RunSync(store::CreatePool(ctx(), db(), "p1", pool_, 50));
    cam_ = camera("Въезд");
  }

  store::DB& db() { return sdb_.DB(); }
  const base::Context& ctx() { return sdb_.Ctx(); }
  korvanta::testing::SyncConn& sql() { return sdb_.SQL(); }
  std::string camera(const std::string& name) {
    return *sql().Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id", {name});
  }

  // Records frames [from, to) of the clip from t0 in files of 2 s; every
  // file is made old enough to count as closed.
  std::vector<recorder::Segment> record(std::size_t from, std::size_t to, base::Time t0,
                                        const std::string& cam = "") {
    recorder::Config c;
    c.Root = pool_;
    c.PoolID = poolID_;
    c.CameraID = cam.empty() ? cam_ : cam;
    c.MaxDuration = 2s;
    std::vector<recorder::Segment> out;
    {
      recorder::Segmenter s([&](const recorder::Segment& seg) { out.push_back(seg); }, c);
      for (const auto& f : rt::Frames(*clip_, from, to, t0, 40ms, aac_)) s.Write(f);
      s.Close();
    }
    for (const auto& s : out) touch(file(s.Path), 1h);
    return out;
  }
  std::string file(const std::string& rel) const { return pool_ + "/" + rel; }

  Result pass() { return base::RunSync(reconcile::Pass(ctx(), sdb_.Shared(), lines_.logger())); }
  Result run(std::exception_ptr* err = nullptr) {
    Result sofar;
    try {
      return base::RunSync(reconcile::Run(ctx(), sdb_.Shared(), pool_, lines_.logger(), &sofar));
    } catch (...) {
      if (!err) throw;
      *err = std::current_exception();
      return sofar;
    }
  }

  std::vector<Row> rows(const std::string& cam = "") {
    std::vector<Row> out;
    for (const auto& r : sql().Rows(
             "SELECT path, size_bytes, frame_count, keyframes, "
             "(extract(epoch FROM ts_start) * 1000000)::bigint, "
             "(extract(epoch FROM ts_end) * 1000000)::bigint, active, "
             "coalesce(array_to_string(audio_ms, ','), '') "
             "FROM segments WHERE camera_id = $1 ORDER BY ts_start, path",
             {cam.empty() ? cam_ : cam})) {
      out.push_back({*r[0], std::stoll(*r[1]), std::stoll(*r[2]), std::stoll(*r[3]),
                     std::stoll(*r[4]), std::stoll(*r[5]), *r[6] == "t", *r[7]});
    }
    return out;
  }
  static Row rowOf(const recorder::Segment& s) {
    std::string audio;
    for (const auto& a : s.Audio) {
      audio += (audio.empty() ? "" : ",") + std::to_string(a[0]) + "," + std::to_string(a[1]);
    }
    return {s.Path, s.Bytes, s.Frames, s.Keyframes, s.Start.UnixMicro(), s.End.UnixMicro(),
            s.Active, audio};
  }
  void insert(const Row& r, const std::string& cam = "") {
    store::SegmentRecord rec;
    rec.CameraID = cam.empty() ? cam_ : cam;
    rec.PoolID = poolID_;
    rec.Path = r.path;
    rec.Start = base::Time::FromUnixNano(r.start_us * 1000);
    rec.End = base::Time::FromUnixNano(r.end_us * 1000);
    rec.Bytes = r.bytes;
    rec.Frames = static_cast<int>(r.frames);
    rec.Keyframes = static_cast<int>(r.keyframes);
    rec.Active = r.active;
    ASSERT_TRUE(base::RunSync(store::InsertSegment(ctx(), db(), rec)));
  }
  // The frame count ffprobe decodes in the first bytes of a file.
  std::int64_t probeFrames(const std::string& rel, std::int64_t bytes) {
    const std::string copy = dir_.path() + "/probe.mp4";
    std::ofstream(copy, std::ios::binary) << rt::ReadWhole(file(rel)).substr(0, bytes);
    const auto dec = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-f", "null", "-"});
    EXPECT_EQ(dec.err, "") << "the catalogued prefix decodes without a word";
    const auto r = rt::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", copy});
    return std::stoll(r.out);
  }

  static rt::TempDir* media_;
  static rt::Clip* clip_;
  static rt::Aac* aac_;
  korvanta::testing::StoreDatabase sdb_;
  rt::TempDir dir_;
  std::string pool_, poolID_, cam_;
  Lines lines_;
};

rt::TempDir* Reconcile::media_ = nullptr;
rt::Clip* Reconcile::clip_ = nullptr;
rt::Aac* Reconcile::aac_ = nullptr;

TEST_F(Reconcile, RecoversFromMarkersAndByReadingThenFindsNothingToDo) {
  const auto segs = record(0, 150, kT0);
  ASSERT_EQ(segs.size(), 3u);
  // The middle file lost its marker: it is read instead.
  fs::remove(file(recorder::CommitPath(segs[1].Path)));
  const auto before = sums(pool_);

  Result want;
  want.CamerasChecked = 1;
  want.FilesFound = 3;
  want.Recovered = 3;
  EXPECT_EQ(pass(), want);
  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], rowOf(segs[0]));
  EXPECT_EQ(got[2], rowOf(segs[2]));
  // Read from the file: its size, its frames, no sound ranges.
  EXPECT_EQ(got[1].path, segs[1].Path);
  EXPECT_EQ(got[1].bytes, static_cast<std::int64_t>(fs::file_size(file(segs[1].Path))));
  EXPECT_EQ(got[1].frames, probeFrames(segs[1].Path, got[1].bytes));
  EXPECT_EQ(got[1].keyframes, segs[1].Keyframes);
  EXPECT_EQ(got[1].start_us, segs[1].Start.UnixMicro());
  EXPECT_EQ(got[1].end_us, segs[1].End.UnixMicro());
  EXPECT_FALSE(got[1].active);
  EXPECT_EQ(got[1].audio, "");
  const auto first = lines_.take();
  EXPECT_THAT(Lines::msgs(first), ::testing::Contains("сегмент восстановлен в базе"));
  EXPECT_EQ(first.back().msg, "сверка архива нашла расхождения");
  EXPECT_EQ(first.back().fields,
            "восстановлено=3 забыто=0 испорчено=0 отложено=0 пропущено камер=0 "
            "чужих каталогов=0 ");

  // A second pass changes nothing and says so at debug level only.
  Result idle;
  idle.CamerasChecked = 1;
  idle.FilesFound = 3;
  EXPECT_EQ(pass(), idle);
  EXPECT_EQ(rows(), got);
  const auto second = lines_.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].level, base::log::Level::Debug);
  EXPECT_EQ(second[0].msg, "сверка архива: расхождений нет");
  EXPECT_EQ(second[0].fields, "камер=1 файлов=3 ");
  EXPECT_EQ(sums(pool_), before) << "no file is ever changed";
}

TEST_F(Reconcile, ActiveRowsGrowToTheirMarkerAndCloseWhenNoRecorderHoldsTheFile) {
  const auto segs = record(0, 100, kT0);
  ASSERT_EQ(segs.size(), 2u);
  for (const auto& s : segs) {
    Row r = rowOf(s);
    r.active = true;
    r.bytes = s.Bytes / 2;
    r.end_us = s.Start.UnixMicro() + 500'000;
    insert(r);
  }
  // A recorder still writes the second file.
  auto held = base::FileLock::TryLockPath(file(segs[1].Path));
  ASSERT_TRUE(held);
  Result want;
  want.CamerasChecked = 1;
  want.FilesFound = 2;
  EXPECT_EQ(run(), want) << "bringing a row up to date is not counted";
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], rowOf(segs[0]));
  Row writing = rowOf(segs[1]);
  writing.active = true;
  EXPECT_EQ(got[1], writing);
}

TEST_F(Reconcile, TheFileBeingWrittenIsLeftAloneUntilItsWindowPassed) {
  const auto segs = record(0, 100, kT0);
  ASSERT_EQ(segs.size(), 2u);
  for (const auto& s : segs) fs::remove(file(recorder::CommitPath(s.Path)));
  insert(rowOf(segs[0]));
  const std::string newest = file(segs[1].Path);

  struct Case {
    const char* name;
    base::Duration changed_ago;
    bool locked;
    std::size_t rows;
  };
  const Case cases[] = {
      {"changed 10 s ago", 10s, false, 1},
      {"old but a recorder holds its lock", 40s, true, 1},
      {"changed 40 s ago", 40s, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(newest, c.changed_ago);
    std::optional<base::FileLock> lock;
    if (c.locked) lock = base::FileLock::TryLockPath(newest);
    const Result r = run();
    EXPECT_EQ(r.Deferred, 0);
    EXPECT_EQ(rows().size(), c.rows);
  }
}

TEST_F(Reconcile, TornFilesAndBrokenMarkersGetTheRowsOfTheirWholeFragments) {
  const auto segs = record(0, 150, kT0);
  ASSERT_EQ(segs.size(), 3u);
  const auto index = [&](const recorder::Segment& s) {
    return recorder::ReadIndex(rt::ReadWhole(file(s.IndexPath)));
  };
  // segs[0]: torn in its last fragment, without marker (a crash mid-write).
  // segs[1]: a marker that does not decode. segs[2]: a marker naming
  // another file, and its file locked by a "recorder": deferred.
  const auto i0 = index(segs[0]);
  fs::remove(file(recorder::CommitPath(segs[0].Path)));
  fs::resize_file(file(segs[0].Path), i0.back().Offset + 100);
  std::ofstream(file(recorder::CommitPath(segs[1].Path))) << "{\"version\":";
  {
    recorder::Segment other = segs[2];
    other.Path = "elsewhere.m4s";
    std::ofstream(file(recorder::CommitPath(segs[2].Path))) << recorder::EncodeCommit(other);
  }
  auto held = base::FileLock::TryLockPath(file(segs[2].Path));
  for (const auto& s : segs) touch(file(s.Path), 1h);

  const Result r = run();
  EXPECT_EQ(r.Corrupted, 2);
  EXPECT_EQ(r.Recovered, 0);
  EXPECT_EQ(r.Deferred, 1);
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, segs[0].Path);
  EXPECT_EQ(got[0].bytes, static_cast<std::int64_t>(i0.back().Offset));
  EXPECT_EQ(got[0].keyframes, segs[0].Keyframes - 1);
  EXPECT_EQ(got[0].frames, probeFrames(segs[0].Path, got[0].bytes));
  EXPECT_EQ(got[0].end_us, i0.back().PTS.UnixMicro());
  EXPECT_EQ(got[1].path, segs[1].Path);
  EXPECT_EQ(got[1].bytes, segs[1].Bytes);
  EXPECT_EQ(got[1].frames, segs[1].Frames);
  EXPECT_EQ(got[1].end_us, segs[1].End.UnixMicro());
  const auto ls = lines_.take();
  std::vector<std::string> warned;
  for (const auto& l : ls) {
    if (l.level == base::log::Level::Warn) warned.push_back(l.msg + " " + l.fields);
  }
  EXPECT_THAT(warned, ::testing::Contains(::testing::AllOf(
                          HasSubstr("сегмент оборван"), HasSubstr("файл=" + segs[0].Path))));
  EXPECT_THAT(warned, ::testing::Contains(::testing::AllOf(
                          HasSubstr("отметка фиксации испорчена"), HasSubstr(segs[1].Path))));
  EXPECT_THAT(warned, ::testing::Contains(::testing::AllOf(
                          HasSubstr("не восстановлена граница записи"),
                          HasSubstr("отметка фиксации не соответствует файлу"))));

  // Once the lock is free the contradicting marker gives way too; a file
  // without one whole fragment stays deferred.
  held.reset();
  const std::string bare = recorder::SegmentPath(cam_, "main", kT0 + 1h);
  fs::create_directories(fs::path(file(bare)).parent_path());
  std::ofstream(file(bare), std::ios::binary)
      << rt::ReadWhole(file(segs[0].Path)).substr(0, i0.front().Offset + 40);
  touch(file(bare), 1h);
  const Result again = run();
  EXPECT_EQ(again.Corrupted, 1);
  EXPECT_EQ(again.Deferred, 1);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_THAT(Lines::msgs(lines_.take()), ::testing::Contains("восстановление сегмента отложено"));
}

TEST_F(Reconcile, RowsGoOnlyWhenTheirFileDoesNotExist) {
  const auto segs = record(0, 100, kT0);
  ASSERT_EQ(segs.size(), 2u);
  for (const auto& s : segs) insert(rowOf(s));
  // A row whose file was removed, one whose file has a name the listing
  // does not take, and rows whose paths would leave the pool.
  fs::remove(file(segs[1].Path));
  const std::string odd = cam_ + "/main/copy of a segment.m4s";
  std::ofstream(file(odd)) << "x";
  Row r = rowOf(segs[0]);
  for (const std::string& p : {odd, std::string("../outside.m4s"), std::string("/etc/passwd")}) {
    r.path = p;
    r.start_us += 1000;
    insert(r);
  }
  std::ofstream(dir_.path() + "/outside.m4s") << "x";
  // Another camera whose "main" lost every file keeps its rows.
  const std::string other = camera("Склад");
  fs::create_directories(file(other + "/main"));
  insert(rowOf(segs[0]), other);
  // An unknown camera's archive, and a directory that is none.
  fs::create_directories(file("9b2f6e3a-1c4d-4e5f-8a9b-0c1d2e3f4a5b/main"));
  fs::create_directories(file("9b2f6e3a-1c4d-4e5f-8a9b-0c1d2e3f4a5c/other"));

  const Result res = run();
  EXPECT_EQ(res.Forgotten, 1);
  EXPECT_EQ(res.SkippedCameras, 1);
  EXPECT_EQ(res.Foreign, 1);
  EXPECT_EQ(res.CamerasChecked, 2);
  std::vector<std::string> left;
  for (const auto& x : rows()) left.push_back(x.path);
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(segs[0].Path, odd, "../outside.m4s",
                                                    "/etc/passwd"));
  EXPECT_EQ(rows(other).size(), 1u);
  const auto ls = lines_.take();
  EXPECT_THAT(Lines::msgs(ls), ::testing::IsSupersetOf(
                                   {"запись без файла убрана из базы",
                                    "у камеры нет файлов архива, но есть записи в базе — сверка "
                                    "пропущена",
                                    "в месте хранения есть архив камеры, которой нет в системе"}));

  // A skipped camera alone is no discrepancy.
  fs::remove_all(file("9b2f6e3a-1c4d-4e5f-8a9b-0c1d2e3f4a5b"));
  const Result quiet = pass();
  EXPECT_EQ(quiet.SkippedCameras, 1);
  EXPECT_TRUE(quiet.empty());
  EXPECT_THAT(Lines::msgs(lines_.take()), Not(::testing::Contains("сверка архива нашла расхождения")));
}

TEST_F(Reconcile, APoolWithoutItsVolumeIsNotTouched) {
  const auto segs = record(0, 50, kT0);
  ASSERT_EQ(segs.size(), 1u);
  Row gone = rowOf(segs[0]);
  gone.path = cam_ + "/main/2024/01/01/00/20240101T000000.000.m4s";
  insert(gone);
  const std::string marker = file(std::string(volume::kMarkerName));
  const std::string id = rt::ReadWhole(marker);
  struct Case {
    const char* name;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      {"marker missing", std::nullopt},
      {"a foreign marker", "0b6b2c1e-5a8e-4a4f-9c39-3d2f1f7e6a10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    if (c.marker) std::ofstream(marker) << *c.marker;
    std::exception_ptr err;
    run(&err);
    EXPECT_THAT(base::message(err), HasSubstr("диск хранилища отсутствует или заменён"));
    EXPECT_EQ(rows().size(), 1u);
    pass();
    EXPECT_THAT(Lines::msgs(lines_.take()), ::testing::Contains("сверка места хранения не выполнена"));
    EXPECT_EQ(rows().size(), 1u);
  }
  std::ofstream(marker, std::ios::trunc) << id;
  EXPECT_EQ(run().Forgotten, 1);
}

TEST_F(Reconcile, ANewPoolsArchiveIsTakenIn) {
  const auto segs = record(0, 100, kT0);
  fs::create_directories(file("9b2f6e3a-1c4d-4e5f-8a9b-0c1d2e3f4a5b/main"));
  const Result r = base::RunSync(AdoptPool(ctx(), sdb_.Shared(), pool_, lines_.logger()));
  EXPECT_EQ(r.Recovered, 2);
  const auto ls = lines_.take();
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.back().msg, "место хранения проверено на готовый архив");
  EXPECT_EQ(ls.back().fields, "путь=" + pool_ +
                                  " камер=1 файлов=2 внесено=2 уже_числились=0 чужих_каталогов=1 ");
  EXPECT_THROW(base::RunSync(AdoptPool(ctx(), sdb_.Shared(), dir_.path() + "/nowhere",
                                       lines_.logger())),
               base::Error);
  EXPECT_EQ(lines_.take().back().msg, "внесение найденного архива не выполнено");
}

TEST_F(Reconcile, AnEndedContextEndsThePass) {
  record(0, 50, kT0);
  base::Context ended = ctx().WithCancel();
  ended.Cancel();
  Result sofar;
  EXPECT_THROW(base::RunSync(reconcile::Run(ended, sdb_.Shared(), pool_, lines_.logger(), &sofar)),
               base::Error);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace korvanta::reconcile
