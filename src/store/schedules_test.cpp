#include "store/schedules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using base::RunSync;

const std::string kAllDay = "c1a5c0de-0000-4000-8000-000000000001";
const std::string kWorkHours = "c1a5c0de-0000-4000-8000-000000000002";
const std::string kMissing = "0b7a2f60-1111-4222-8333-944455556666";

std::string workHoursGrid() {
  std::string day = std::string(32, 'm') + std::string(44, 'c') + std::string(20, 'm');
  std::string g;
  for (int i = 0; i < 5; ++i) g += day;
  return g + std::string(2 * 96, 'm');
}

class Schedules : public ::testing::Test {
 protected:
  testing::StoreDatabase db_;
  const base::Context& ctx() { return db_.Ctx(); }

  std::string camera(const std::string& name) {
    return *db_.SQL().Value("INSERT INTO cameras (name, host) VALUES ($1, 'h') RETURNING id",
                            {name});
  }
  std::optional<std::string> assigned(const std::string& cam) {
    return db_.SQL().Value("SELECT schedule_id::text FROM cameras WHERE id = $1", {cam});
  }
  std::optional<schedule::Grid> gridOf(const std::string& cam) {
    return RunSync(GetCameraSchedule(ctx(), db_.DB(), cam));
  }
};

TEST_F(Schedules, ListsSeedsAndNewOnesByName) {
  auto list = RunSync(ListSchedules(ctx(), db_.DB()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Schedule{kAllDay, "Круглосуточно", std::string(672, 'c')}));
  EXPECT_EQ(list[1], (Schedule{kWorkHours, "Рабочее время", workHoursGrid()}));

  const std::string id = RunSync(SaveSchedule(ctx(), db_.DB(), "", "Альфа", std::string(672, '-')));
  list = RunSync(ListSchedules(ctx(), db_.DB()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Name, "Альфа");
  EXPECT_EQ(ToJSON(list[0]).dump(),
            R"({"id":")" + id + R"(","name":"Альфа","grid":")" + std::string(672, '-') + R"("})");
}

TEST_F(Schedules, CameraGridFollowsAssignment) {
  const std::string cam = camera("c1");
  EXPECT_FALSE(gridOf(cam).has_value()) << "no schedule";
  EXPECT_FALSE(gridOf(kMissing).has_value()) << "no camera";

  RunSync(AssignSchedule(ctx(), db_.DB(), cam, kWorkHours));
  EXPECT_EQ(assigned(cam), kWorkHours);
  auto g = gridOf(cam);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->String(), workHoursGrid());
  EXPECT_EQ(g->Slot(32), schedule::kContinuous);  // Monday 08:00

  RunSync(AssignSchedule(ctx(), db_.DB(), cam, ""));
  EXPECT_EQ(assigned(cam), std::nullopt);
  EXPECT_FALSE(gridOf(cam).has_value());

  // A deleted schedule leaves the camera without one.
  const std::string own = RunSync(SaveSchedule(ctx(), db_.DB(), "", "ночь", std::string(672, 'e')));
  RunSync(AssignSchedule(ctx(), db_.DB(), cam, own));
  ASSERT_TRUE(gridOf(cam).has_value());
  db_.SQL().Exec("DELETE FROM schedules WHERE id = $1", {own});
  EXPECT_EQ(assigned(cam), std::nullopt);
  EXPECT_FALSE(gridOf(cam).has_value());
}

TEST_F(Schedules, AssignRefusals) {
  const std::string cam = camera("c1");
  struct Case {
    std::string name, camera, schedule, sqlstate;
  } cases[] = {
      {"unknown schedule", cam, kMissing, "23503"},
      {"unknown camera", kMissing, kAllDay, ""},
  };
  for (const auto& c : cases) {
    auto err = testing::Failure(AssignSchedule(ctx(), db_.DB(), c.camera, c.schedule));
    if (c.sqlstate.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << base::message(err);
    } else {
      ASSERT_NE(err, nullptr) << c.name;
      const PgError* pg = AsPgError(err);
      ASSERT_NE(pg, nullptr) << c.name << ": " << base::message(err);
      EXPECT_EQ(pg->Code(), c.sqlstate) << c.name;
    }
  }
  EXPECT_EQ(assigned(cam), std::nullopt);
}

TEST_F(Schedules, Save) {
  const std::string id = RunSync(SaveSchedule(ctx(), db_.DB(), "", "ночь", std::string(672, 'm')));
  EXPECT_EQ(id.size(), 36u);

  // Update in place: same id back, both fields replaced.
  std::string grid(672, '-');
  grid[100] = 'c';
  EXPECT_EQ(RunSync(SaveSchedule(ctx(), db_.DB(), id, "ночь 2", grid)), id);
  EXPECT_EQ(db_.SQL().Rows("SELECT name, grid FROM schedules WHERE id = $1", {id}),
            (std::vector<testing::Row>{{"ночь 2", grid}}));

  // An id that is gone: success, nothing written.
  EXPECT_EQ(RunSync(SaveSchedule(ctx(), db_.DB(), kMissing, "призрак", grid)), kMissing);
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM schedules"), "3");

  struct Case {
    std::string name, id, schedName, grid, message, sqlstate;
  } cases[] = {
      {"short grid", "", "x", std::string(671, 'c'),
       "расписание отвергнуто: длина расписания 671, ожидалось 672", ""},
      {"bad mode on update", id, "x", std::string(5, 'c') + "x" + std::string(666, 'c'),
       "расписание отвергнуто: недопустимый режим 'x' в позиции 5", ""},
      {"name taken on insert", "", "Круглосуточно", std::string(672, 'c'), "", "23505"},
      {"name taken on update", id, "Рабочее время", std::string(672, 'c'), "", "23505"},
  };
  for (const auto& c : cases) {
    auto err = testing::Failure(SaveSchedule(ctx(), db_.DB(), c.id, c.schedName, c.grid));
    ASSERT_NE(err, nullptr) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(base::message(err), c.message) << c.name;
      // The parser's own error stays reachable behind the prefix.
      try {
        std::rethrow_exception(err);
      } catch (const base::Error& e) {
        EXPECT_EQ(base::message(e.cause()), c.message.substr(c.message.find(": ") + 2)) << c.name;
      }
    } else {
      const PgError* pg = AsPgError(err);
      ASSERT_NE(pg, nullptr) << c.name << ": " << base::message(err);
      EXPECT_EQ(pg->Code(), c.sqlstate) << c.name;
    }
  }
  EXPECT_EQ(db_.SQL().Rows("SELECT name, grid FROM schedules WHERE id = $1", {id}),
            (std::vector<testing::Row>{{"ночь 2", grid}}));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM schedules"), "3");
}

}  // namespace
}  // namespace korvanta::store
