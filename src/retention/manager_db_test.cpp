// Retention passes against the real catalogue and real files in a pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "events/vocabulary.h"
#include "retention/manager.h"
#include "retention/test_fixture.h"

namespace korvanta::retention {
namespace {

using testing::LogCapture;
using testing::SegmentSpec;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Retention : public testing::RetentionDB {
 protected:
  Retention() {
    manager_.SetFree([this](const std::string& dir) {
      EXPECT_EQ(dir, poolDir_);
      return probe_ ? probe_() : DiskSpace{50, 100};
    });
  }
  Report pass() { return base::RunSync(manager_.Once(ctx())); }
  std::vector<store::Event> emitted() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::mutex mu_;
  std::vector<store::Event> events_;
  std::function<DiskSpace()> probe_;
  Manager manager_{sdb_.Shared(), [this](store::Event e) {
                     std::lock_guard lock(mu_);
                     events_.push_back(std::move(e));
                     return true;
                   }};
};

// Old rows go unless protected, active or leased; the directories they
// leave empty go up to the year, the camera and role directories stay.
TEST_F(Retention, ByDepthRemovesOnlyFreeOldRows) {
  const std::string cam = camera("старая");
  const std::string sized = camera("по объёму");
  setting(sized, "recording.retention_policy", "size");

  const std::string gone = segment(cam, {.start = daysAgo(40), .bytes = 1500});
  const std::string missing = segment(cam, {.start = daysAgo(41), .bytes = 700, .files = false});
  // The marker and index of a segment whose file is already gone still go.
  testing::writeFile(file(recorder::CommitPath(missing)), 5);
  testing::writeFile(file(recorder::IndexPath(missing)), 5);
  // The rows that stay lie on the sub tree, so the main tree empties.
  const std::vector<std::string> kept = {
      segment(cam, {.role = "sub", .start = daysAgo(40), .isProtected = true}),
      segment(cam, {.role = "sub", .start = daysAgo(40) + 1h, .active = true}),
      segment(cam, {.role = "sub", .start = daysAgo(40) + 2h, .leased = true}),
      segment(cam, {.role = "sub", .start = daysAgo(29)}),
      segment(sized, {.start = daysAgo(40)}),
  };

  const Report r = pass();
  EXPECT_EQ(r.ByDepth, 2);
  EXPECT_EQ(r.BySpace, 0);
  EXPECT_EQ(r.Freed, 1500 + 700);
  EXPECT_EQ(r.Errors, 0);
  EXPECT_TRUE(r.Stuck.empty());
  EXPECT_FALSE(r.At.IsZero());
  EXPECT_EQ(manager_.Last(), r);

  for (const std::string& p : {gone, missing}) {
    EXPECT_FALSE(catalogued(p)) << p;
    EXPECT_FALSE(exists(p)) << p;
    EXPECT_FALSE(exists(recorder::CommitPath(p))) << p;
    EXPECT_FALSE(exists(recorder::IndexPath(p))) << p;
  }
  for (const std::string& p : kept) {
    EXPECT_TRUE(catalogued(p)) << p;
    EXPECT_TRUE(exists(p)) << p;
  }
  EXPECT_TRUE(fs::is_directory(file(cam + "/main")));
  EXPECT_TRUE(fs::is_empty(file(cam + "/main")));
  EXPECT_TRUE(fs::is_directory(file(cam + "/sub")));

  // Nothing more is due.
  const Report again = pass();
  EXPECT_EQ(again.ByDepth, 0);
  EXPECT_EQ(again.Errors, 0);
}

// A candidate is checked again under its row lock: a row that became
// protected, active or leased after the query, or went, stays as it is.
TEST_F(Retention, RemovalRechecksTheRow) {
  struct Case {
    const char* name;
    const char* change;  // SQL run after the candidate was read
    bool removed;
  };
  const Case cases[] = {
      {"unchanged", "", true},
      {"protected since", "UPDATE segments SET protected = true", false},
      {"active since", "UPDATE segments SET active = true", false},
      {"leased since",
       "INSERT INTO export_leases SELECT gen_random_uuid(), id, ts_start, "
       "now() + interval '1 minute' FROM segments",
       false},
      {"lease expired",
       "INSERT INTO export_leases SELECT gen_random_uuid(), id, ts_start, "
       "now() - interval '1 minute' FROM segments",
       true},
      {"row gone", "DELETE FROM segments", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql().Exec("DELETE FROM segments; DELETE FROM export_leases");
    const std::string cam = camera(std::string("перепроверка ") + c.name);
    const std::string path = segment(cam, {.start = daysAgo(40)});
    const auto candidates =
        base::RunSync(store::SegmentsOlderThan(ctx(), db(), cam, daysAgo(30), 10));
    ASSERT_EQ(candidates.size(), 1u);
    if (*c.change) sql().Exec(c.change);

    EXPECT_EQ(base::RunSync(manager_.remove(ctx(), candidates[0])), c.removed);
    EXPECT_EQ(exists(path), !c.removed);
    EXPECT_EQ(exists(recorder::IndexPath(path)), !c.removed);
    if (std::string(c.name) != "row gone") {
      EXPECT_EQ(catalogued(path), !c.removed);
    }
  }
}

TEST_F(Retention, PathLeavingThePoolIsRefused) {
  const std::string cam = camera("побег");
  const std::string outside = dir_ + "/x.m4s";
  testing::writeFile(outside, 10);
  const std::string path = cam + "/../../x.m4s";
  segment(cam, {.start = daysAgo(40), .files = false, .path = path});

  LogCapture log;
  const Report r = pass();
  EXPECT_EQ(r.ByDepth, 0);
  EXPECT_EQ(r.Errors, 1);
  EXPECT_NE(log.Text().find("путь сегмента выходит за пределы пула"), std::string::npos)
      << log.Text();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(catalogued(path));
}

// The pool path and the relative path both come from the catalogue; only a
// joined path strictly below the pool directory gets as far as the row.
TEST_F(Retention, RemovalRefusesPathsOutsideThePool) {
  struct Case {
    const char* name;
    std::string pool, path;
  };
  const Case cases[] = {
      {"parent elements", poolDir_, "cam/../../x.m4s"},
      {"the pool itself", poolDir_, "cam/.."},
      {"empty path", poolDir_, ""},
      {"sibling with the pool's name as prefix", poolDir_, "../pool-2/x.m4s"},
      {"pool at the file system root", "/", "etc/x.m4s"},
      {"empty pool path", "", "x.m4s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::SegmentToDelete d;
    d.ID = 1;
    d.Start = daysAgo(40);
    d.Path = c.path;
    d.PoolPath = c.pool;
    LogCapture log;
    EXPECT_FALSE(base::RunSync(manager_.remove(ctx(), d)));
    EXPECT_NE(log.Text().find("путь сегмента выходит за пределы пула"), std::string::npos)
        << log.Text();
  }
}

TEST_F(Retention, RemovalTouchesOnlyRecordingFiles) {
  const std::string marker = poolDir_ + "/.korvanta-volume";
  const bool had_marker = std::filesystem::exists(marker);
  for (const std::string path : {".korvanta-volume", "cam/main/notes.txt", "x.m4s"}) {
    SCOPED_TRACE(path);
    store::SegmentToDelete d;
    d.ID = 1;
    d.Start = daysAgo(40);
    d.Path = path;
    d.PoolPath = poolDir_;
    LogCapture log;
    EXPECT_FALSE(base::RunSync(manager_.remove(ctx(), d)));
    EXPECT_NE(log.Text().find("путь сегмента не указывает на файл записи"), std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(std::filesystem::exists(marker), had_marker);
}

TEST_F(Retention, FloorRemovesOldestRemovable) {
  struct Case {
    const char* name;
    DiskSpace below;  // reported while the camera still has rows
    std::int64_t removed;
  };
  const Case cases[] = {
      {"at the floor", {5, 100}, 0},
      {"just below", {49, 1000}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cam = camera(std::string("место ") + c.name);
    const std::string depth = camera(std::string("глубина ") + c.name);
    setting(depth, "recording.retention_policy", "depth");
    for (int i = 0; i < 3; ++i) segment(cam, {.start = daysAgo(2) + std::chrono::hours(i)});
    segment(depth, {.start = daysAgo(3)});
    probe_ = [&] { return rows(cam) > 0 ? c.below : DiskSpace{50, 100}; };

    const Report r = pass();
    EXPECT_EQ(r.BySpace, c.removed);
    EXPECT_EQ(r.Freed, 1000 * c.removed);
    EXPECT_EQ(r.Errors, 0);
    EXPECT_TRUE(r.Stuck.empty());
    EXPECT_EQ(rows(cam), 3 - c.removed);
    EXPECT_EQ(rows(depth), 1);
    sql().Exec("DELETE FROM segments");
  }
  EXPECT_TRUE(emitted().empty());
}

// Below the floor with nothing removable: one critical event when the pool
// becomes stuck, none while it stays so, one info event when it recovers.
TEST_F(Retention, StuckEventsOnTransitionsOnly) {
  const std::string cam = camera("защищённая");
  segment(cam, {.start = daysAgo(2), .isProtected = true});
  segment(cam, {.start = daysAgo(40), .isProtected = true});
  probe_ = [] { return DiskSpace{1, 100}; };

  for (int i = 0; i < 2; ++i) {
    const Report r = pass();
    EXPECT_EQ(r.Stuck, std::vector<std::string>{"p1"});
    EXPECT_EQ(r.BySpace + r.ByDepth, 0);
    EXPECT_EQ(manager_.Stuck(), std::set<std::string>{"p1"});
  }
  auto seen = emitted();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "retention_stuck");
  EXPECT_EQ(seen[0].Severity, "critical");
  EXPECT_FALSE(seen[0].CameraID.has_value());
  EXPECT_EQ(seen[0].Payload.at("место").String(), "p1");
  EXPECT_EQ(seen[0].Payload.at("свободно_процентов").Int(), 1);
  EXPECT_EQ(seen[0].Payload.at("причина").String(),
            "свободное место ниже порога, а удалить нечего");

  probe_ = [] { return DiskSpace{40, 100}; };
  const Report r = pass();
  EXPECT_TRUE(r.Stuck.empty());
  EXPECT_TRUE(manager_.Stuck().empty());
  seen = emitted();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Severity, "info");
  EXPECT_EQ(seen[1].Payload.at("причина").String(), "место освободилось");
  EXPECT_EQ(seen[1].Payload.at("свободно_процентов").Int(), 40);

  pass();
  EXPECT_EQ(emitted().size(), 2u);
}

// Failures are counted, never fatal: a pool whose free space cannot be
// read, and a pool whose volume is gone, are skipped with their mark kept.
TEST_F(Retention, PoolFailuresAreCounted) {
  const std::string cam = camera("ошибки");
  segment(cam, {.start = daysAgo(2), .isProtected = true});
  probe_ = [] { return DiskSpace{1, 100}; };
  pass();
  ASSERT_EQ(manager_.Stuck(), std::set<std::string>{"p1"});

  probe_ = []() -> DiskSpace { throw base::Error("statvfs: no"); };
  {
    LogCapture log;
    const Report r = pass();
    EXPECT_EQ(r.Errors, 1);
    EXPECT_NE(log.Text().find("место хранения недоступно, пропущено"), std::string::npos);
  }
  // Unreadable free space ends the loop not stuck.
  EXPECT_TRUE(manager_.Stuck().empty());
  probe_ = [] { return DiskSpace{1, 100}; };
  pass();
  ASSERT_EQ(manager_.Stuck(), std::set<std::string>{"p1"});

  fs::remove(file(".korvanta-volume"));
  const Report r = pass();
  // The depth pass's motion clean-up and the space pass both meet the
  // missing volume.
  EXPECT_EQ(r.Errors, 2);
  EXPECT_EQ(manager_.Stuck(), std::set<std::string>{"p1"});
}

TEST_F(Retention, RunPassesAtOnceUntilCancelled) {
  base::Context run = ctx().WithCancel();
  std::atomic<int> probes{0};
  probe_ = [&] {
    if (++probes == 2) run.Cancel();
    return DiskSpace{50, 100};
  };
  base::RunSync(manager_.Run(run, std::chrono::milliseconds(1)));
  EXPECT_GE(probes.load(), 2);
  EXPECT_FALSE(manager_.Last().At.IsZero());
}

}  // namespace
}  // namespace korvanta::retention
