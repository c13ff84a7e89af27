#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/bus.h"
#include "events/bus_test_support.h"
#include "support/storedb.h"

namespace korvanta::events {
namespace {

using namespace bustest;

constexpr char kCam[] = "3b0f6c1e-8d2a-4e57-a1c9-0f4b2d6e8a13";

TEST(EventBusDB, StoresEventsInTheJournal) {
  korvanta::testing::StoreDatabase db;
  Problems problems;
  Bus bus(db.Shared(), problems.Log());
  Recorder seen;
  bus.Subscribe(Into(&seen));
  Running run(bus);

  Event bogus = System(kTypeClockJump, "bogus");         // the journal refuses the severity
  Event ancient = System(kTypeClockJump, kSeverityInfo);  // no partition for that month
  ancient.TS = base::Time::FromUTC(2001, 1, 1);
  const std::vector<Event> sent = {
      Camera(kTypeSignalLost, kCam, kSeverityWarning, {{kKeyName, "Въезд"}, {kKeySilentSec, 12}}),
      System(kTypeRetentionStuck, "", {{kKeyPlace, "Основной"}, {kKeyFreePercent, 3}}),
      bogus,
      ancient,
  };
  for (const auto& e : sent) ASSERT_TRUE(bus.EmitAsync(e));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().Pending == 0 && seen.Size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return bus.Stats().ReactionsPending == 0; }));

  auto rows = db.SQL().Rows(
      "SELECT type, camera_id::text, severity, payload::text, ts = $1::timestamptz "
      "FROM events ORDER BY type",
      {base::FormatRFC3339Nano(sent[0].TS)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], kTypeRetentionStuck);
  EXPECT_EQ(rows[0][1], std::nullopt);
  EXPECT_EQ(rows[0][2], kSeverityInfo);
  EXPECT_EQ(rows[0][3], R"({"место": "Основной", "свободно_процентов": 3})");
  EXPECT_EQ(rows[1][0], kTypeSignalLost);
  EXPECT_EQ(rows[1][1], kCam);
  EXPECT_EQ(rows[1][2], kSeverityWarning);
  EXPECT_EQ(rows[1][3], R"({"имя": "Въезд", "молчит_секунд": 12})");
  EXPECT_EQ(rows[1][4], "t");  // the time as emitted, to the microsecond

  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Dropped, 2u);
  EXPECT_EQ(st.Problem, kProblemNotStored);
  EXPECT_EQ(problems.Lines(), std::vector<std::string>{kProblemNotStored});
  EXPECT_EQ(st.ReactionsDropped, 0u);
}

// With the database gone, producers still never wait and every loss shows
// in the counters.
TEST(EventBusDB, DatabaseGoneCountsDrops) {
  korvanta::testing::StoreDatabase db;
  Bus bus(db.Shared());
  Recorder seen;
  bus.Subscribe(Into(&seen));
  Running run(bus);
  db.DB().Close();

  int accepted = 0;
  for (int i = 0; i < 2 * kStageEntries; ++i) {
    if (bus.EmitAsync(System(kTypeClockJump, kSeverityWarning, {{kKeySeconds, i}}))) ++accepted;
  }
  ASSERT_TRUE(Eventually([&] { return bus.Stats().Pending == 0; }));
  QueueStats st = bus.Stats();
  EXPECT_EQ(st.Dropped, static_cast<std::uint64_t>(2 * kStageEntries));
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_EQ(db.SQL().Value("SELECT count(*) FROM events"), "0");
}

}  // namespace
}  // namespace korvanta::events
