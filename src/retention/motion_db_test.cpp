// The orphan motion index clean-up on real directory trees of a bound pool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/files.h"
#include "base/format.h"
#include "detect/index.h"
#include "retention/manager.h"
#include "retention/test_fixture.h"

namespace korvanta::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Motion : public testing::RetentionDB {
 public:
  void SetUp() override {
    testing::RetentionDB::SetUp();
    cam_ = camera("движение");
  }
  // The hour files of a day, 46 bytes each.
  std::int64_t motionDay(base::Time day, std::vector<int> hours = {0, 13}) {
    for (int h : hours) {
      testing::writeFile(file(detect::IndexPath(cam_, day + std::chrono::hours(h))), 46);
    }
    return 46 * static_cast<std::int64_t>(hours.size());
  }
  std::string dayDir(base::Time day) { return detect::IndexDayDir(cam_, day); }
  PruneResult prune(base::Time cutoff) {
    return base::RunSync(manager_.pruneOrphanMotion(ctx(), cam_, cutoff, pool_));
  }
  std::string errorOf(const PruneResult& r) { return r.Err ? base::message(r.Err) : ""; }
  static std::string ymd(base::Time t) {
    const base::Civil c = t.UTC();
    return base::sprintf("%04d/%02d/%02d", c.year, c.month, c.day);
  }

  static base::Time day(int ago) { return daysAgo(ago).Truncate(std::chrono::hours(24)); }

  std::string cam_;
  Manager manager_{sdb_.Shared(), Manager::Emitter{}};
};

TEST_F(Motion, FortyOrphanDaysGoThirtyTwoThenEight) {
  std::int64_t first = 0, rest = 0;
  for (int i = 0; i < 40; ++i) (i < 32 ? first : rest) += motionDay(day(60 - i));
  const base::Time cutoff = daysAgo(5);

  PruneResult r = prune(cutoff);
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r.Bytes, first);
  EXPECT_FALSE(exists(dayDir(day(29))));
  EXPECT_TRUE(exists(dayDir(day(28))));

  r = prune(cutoff);
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r.Bytes, rest);
  EXPECT_TRUE(fs::is_empty(file(cam_ + "/motion")));

  r = prune(cutoff);
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r.Bytes, 0);
}

TEST_F(Motion, LockedDayStaysOthersGo) {
  const std::int64_t a = motionDay(day(12));
  motionDay(day(11));
  const std::int64_t c = motionDay(day(10));
  auto lock = base::FileLock::TryLockPath(file(detect::IndexPath(cam_, day(11) + 13h)));
  ASSERT_TRUE(lock.has_value());

  const PruneResult r = prune(daysAgo(1));
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r.Bytes, a + c);
  EXPECT_FALSE(exists(dayDir(day(12))));
  EXPECT_FALSE(exists(dayDir(day(10))));
  // Neither the locked file nor its unlocked neighbour went.
  EXPECT_TRUE(exists(detect::IndexPath(cam_, day(11))));
  EXPECT_TRUE(exists(detect::IndexPath(cam_, day(11) + 13h)));
}

TEST_F(Motion, StrayFileBlocksItsDay) {
  const std::int64_t a = motionDay(day(12));
  motionDay(day(11));
  motionDay(day(10));
  testing::writeFile(file(dayDir(day(11)) + "/notes.txt"), 3);

  const PruneResult r = prune(daysAgo(1));
  EXPECT_EQ(errorOf(r), "неизвестный файл индекса " + dayDir(day(11)));
  EXPECT_EQ(r.Bytes, a);
  EXPECT_FALSE(exists(dayDir(day(12))));
  EXPECT_TRUE(exists(detect::IndexPath(cam_, day(11))));
  EXPECT_TRUE(exists(dayDir(day(11)) + "/notes.txt"));
  EXPECT_TRUE(exists(detect::IndexPath(cam_, day(10))));
}

// Which days a call may take: before today, the cutoff, the day of the
// oldest catalogued segment and the first day with video files, and not
// overlapped by any catalogued segment.
TEST_F(Motion, LimitsOfTheCandidateDays) {
  struct Case {
    const char* name;
    std::function<void(Motion&)> arrange;
    int cutoffAgo;  // -1: tomorrow (later than today)
    int keptFrom;   // of the days 20..0 ago, the newest removed is keptFrom + 1 ago
  };
  const Case cases[] = {
      {"cutoff", [](Motion&) {}, 5, 5},
      {"today is never touched", [](Motion&) {}, -1, 0},
      {"oldest catalogued segment",
       [](Motion& t) { t.segment(t.cam_, {.start = day(8) + 5h, .files = false}); }, 1, 8},
      {"video files in the sub tree",
       [](Motion& t) {
         testing::writeFile(t.file(t.cam_ + "/sub/" + t.ymd(day(9)) + "/07/a.m4s"), 1);
       },
       1, 9},
      {"empty video hours do not count",
       [](Motion& t) {
         fs::create_directories(t.file(t.cam_ + "/main/" + t.ymd(day(15)) + "/03"));
         fs::create_directories(t.file(t.cam_ + "/main/" + t.ymd(day(15)) + "/04"));
         testing::writeFile(t.file(t.cam_ + "/main/init.mp4"), 1);
       },
       3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file(cam_));
    sql().Exec("DELETE FROM segments");
    std::int64_t want = 0;
    for (int ago = 20; ago >= 0; --ago) {
      const std::int64_t b = motionDay(day(ago));
      if (ago > c.keptFrom) want += b;
    }
    c.arrange(*this);
    const base::Time cutoff = c.cutoffAgo < 0 ? day(-1) : daysAgo(c.cutoffAgo);

    const PruneResult r = prune(cutoff);
    EXPECT_EQ(errorOf(r), "");
    EXPECT_EQ(r.Bytes, want);
    EXPECT_FALSE(exists(dayDir(day(c.keptFrom + 1))));
    EXPECT_TRUE(exists(dayDir(day(c.keptFrom))));
    EXPECT_TRUE(exists(dayDir(day(0))));
  }
  // The empty hour and day directories before the first video went.
  EXPECT_FALSE(exists(cam_ + "/main/" + ymd(day(15))));
  EXPECT_TRUE(exists(cam_ + "/main/init.mp4"));
}

TEST_F(Motion, LayoutFaultsBlockTheCall) {
  struct Case {
    const char* name;
    std::function<std::string(Motion&)> arrange;  // answers the expected error
  };
  const Case cases[] = {
      {"init.mp4 in the motion tree",
       [](Motion& t) {
         testing::writeFile(t.file(t.cam_ + "/motion/init.mp4"), 1);
         return "неизвестная структура архива " + t.cam_ + "/motion";
       }},
      {"stray year in a video tree",
       [](Motion& t) {
         fs::create_directories(t.file(t.cam_ + "/main/20x4"));
         return "неизвестная структура архива " + t.cam_ + "/main";
       }},
      {"bad month",
       [](Motion& t) {
         fs::create_directories(t.file(t.cam_ + "/motion/2020/13"));
         return "неизвестный месяц архива " + t.cam_ + "/motion/2020";
       }},
      {"bad day",
       [](Motion& t) {
         fs::create_directories(t.file(t.cam_ + "/motion/2021/02/29"));
         return "неизвестный день архива " + t.cam_ + "/motion/2021/02";
       }},
      {"25 files in a motion day",
       [](Motion& t) {
         t.motionDay(day(12), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                               19, 20, 21, 22, 23});
         testing::writeFile(t.file(t.dayDir(day(12)) + "/extra"), 1);
         return "слишком много записей в каталоге " + t.dayDir(day(12));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file(cam_));
    const std::string want = c.arrange(*this);
    motionDay(day(5));
    const PruneResult r = prune(daysAgo(1));
    EXPECT_EQ(errorOf(r), want);
    EXPECT_EQ(r.Bytes, 0);
    EXPECT_TRUE(exists(dayDir(day(5))));
  }
}

TEST_F(Motion, NoMotionTreeIsFine) {
  fs::create_directories(file(cam_ + "/main/" + ymd(day(20)) + "/01"));
  const PruneResult r = prune(daysAgo(1));
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(fs::is_empty(file(cam_ + "/main")));
}

TEST_F(Motion, UnboundVolumeFails) {
  motionDay(day(12));
  fs::remove(file(".korvanta-volume"));
  const PruneResult r = prune(daysAgo(1));
  EXPECT_NE(r.Err, nullptr);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(exists(dayDir(day(12))));
}

}  // namespace
}  // namespace korvanta::retention
