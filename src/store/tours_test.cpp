#include "store/tours.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "store/views.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using testing::Failure;

class Workspace : public ::testing::Test {
 protected:
  std::string camera() {
    return *db_.SQL().Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
  }
  std::string user(const std::string& name) {
    return *db_.SQL().Value(
        "INSERT INTO users (username, password_hash) VALUES ($1, 'x') RETURNING id", {name});
  }
  Tour saveTour(const std::string& cam, const std::string& name,
                std::optional<std::vector<TourStep>> steps = std::vector<TourStep>{}) {
    Tour t;
    t.CameraID = cam;
    t.Name = name;
    t.Steps = std::move(steps);
    return base::RunSync(SaveTour(db_.Ctx(), db_.DB(), t));
  }
  std::string running(const std::string& cam) {
    const auto rows = db_.SQL().Rows(
        "SELECT name FROM ptz_tours WHERE camera_id = $1 AND running ORDER BY name", {cam});
    std::string out;
    for (const auto& r : rows) out += *r[0] + ";";
    return out;
  }
  View saveView(const std::string& userID, bool mayShared, const std::string& name,
                const std::string& owner) {
    View v;
    v.Name = name;
    v.OwnerID = owner;
    v.Cols = 2;
    v.Rows = 2;
    return base::RunSync(SaveView(db_.Ctx(), db_.DB(), userID, mayShared, v));
  }
  std::string defaults() {
    const auto rows = db_.SQL().Rows("SELECT name FROM views WHERE is_default ORDER BY name");
    std::string out;
    for (const auto& r : rows) out += *r[0] + ";";
    return out;
  }

  testing::StoreDatabase db_;
};

TEST_F(Workspace, ToursStoreTheirStepsAndListByName) {
  const std::string a = camera(), b = camera();
  const Tour t = saveTour(a, "Периметр", std::vector<TourStep>{{"p1", 10}, {"p2", 5}});
  EXPECT_FALSE(t.ID.empty());
  EXPECT_FALSE(t.Running);
  ASSERT_TRUE(t.Steps);
  EXPECT_EQ(*t.Steps, (std::vector<TourStep>{{"p1", 10}, {"p2", 5}}));
  EXPECT_EQ(*db_.SQL().Value("SELECT steps::text FROM ptz_tours WHERE id = $1", {t.ID}),
            R"([{"preset": "p1", "dwell_sec": 10}, {"preset": "p2", "dwell_sec": 5}])");

  // No list at all is stored as null and still reads back as an empty list.
  const Tour none = saveTour(b, "Ворота", std::nullopt);
  EXPECT_EQ(*db_.SQL().Value("SELECT steps::text FROM ptz_tours WHERE id = $1", {none.ID}),
            "null");
  ASSERT_TRUE(none.Steps);
  EXPECT_TRUE(none.Steps->empty());
  nlohmann::ordered_json j = none;
  EXPECT_EQ(base::json_encode(j), "{\"id\":\"" + none.ID + "\",\"camera_id\":\"" + b +
                                      "\",\"name\":\"Ворота\",\"steps\":[],\"running\":false}");
  // A stored value that is no list of steps reads as none.
  db_.SQL().Exec("UPDATE ptz_tours SET steps = '{\"x\": 1}' WHERE id = $1", {none.ID});

  saveTour(a, "Аллея");
  const auto all = base::RunSync(ListTours(db_.Ctx(), db_.DB(), ""));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "Аллея");
  EXPECT_EQ(all[1].Name, "Ворота");
  ASSERT_TRUE(all[1].Steps);
  EXPECT_TRUE(all[1].Steps->empty());
  EXPECT_EQ(all[2].Name, "Периметр");
  EXPECT_EQ(base::RunSync(ListTours(db_.Ctx(), db_.DB(), a)).size(), 2u);

  // Saving an existing tour changes name and steps, never the running mark.
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), t.ID, a, true));
  Tour changed = t;
  changed.Name = "Периметр-2";
  changed.Steps = std::vector<TourStep>{{"p3", 1}};
  changed.Running = false;
  const Tour saved = base::RunSync(SaveTour(db_.Ctx(), db_.DB(), changed));
  EXPECT_EQ(saved.Name, "Периметр-2");
  EXPECT_EQ(*saved.Steps, (std::vector<TourStep>{{"p3", 1}}));
  EXPECT_TRUE(saved.Running);
}

TEST_F(Workspace, StartingATourStopsTheCamerasOthers) {
  const std::string cam = camera(), other = camera();
  const Tour a = saveTour(cam, "A"), b = saveTour(cam, "B"), c = saveTour(other, "C");
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), a.ID, cam, true));
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), c.ID, other, true));
  EXPECT_EQ(running(cam), "A;");
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), b.ID, cam, true));
  EXPECT_EQ(running(cam), "B;");
  EXPECT_EQ(running(other), "C;");
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), b.ID, cam, false));
  EXPECT_EQ(running(cam), "");
}

TEST_F(Workspace, AnotherCamerasTourIsNotFound) {
  const std::string cam = camera(), other = camera();
  const Tour t = saveTour(cam, "A");
  Tour moved = t;
  moved.CameraID = other;
  moved.Name = "B";
  const std::vector<std::pair<const char*, std::function<awaitable<void>()>>> cases = {
      {"start", [&] { return SetTourRunning(db_.Ctx(), db_.DB(), t.ID, other, true); }},
      {"stop", [&] { return SetTourRunning(db_.Ctx(), db_.DB(), t.ID, other, false); }},
      {"delete",
       [&]() -> awaitable<void> { co_await DeleteTour(db_.Ctx(), db_.DB(), t.ID, other); }},
      {"save", [&]() -> awaitable<void> { co_await SaveTour(db_.Ctx(), db_.DB(), moved); }},
  };
  base::RunSync(SetTourRunning(db_.Ctx(), db_.DB(), t.ID, cam, true));
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    auto err = Failure(call());
    EXPECT_TRUE(base::is(err, ErrNoRows)) << base::message(err);
  }
  EXPECT_EQ(running(cam), "A;");
  EXPECT_EQ(*db_.SQL().Value("SELECT name FROM ptz_tours WHERE id = $1", {t.ID}), "A");
  // The deleted tour's name comes back for the audit trail.
  EXPECT_EQ(base::RunSync(DeleteTour(db_.Ctx(), db_.DB(), t.ID, cam)), "A");
  EXPECT_TRUE(base::is(Failure(DeleteTour(db_.Ctx(), db_.DB(), t.ID, cam)), ErrNoRows));
  // A camera that does not exist fails the insert on its foreign key.
  EXPECT_TRUE(Failure(SaveTour(db_.Ctx(), db_.DB(),
                               Tour{"", "0b7a2f60-1111-4222-8333-944455556666", "x", {}, false})));
}

TEST_F(Workspace, ViewsWithinReach) {
  const std::string me = user("me"), you = user("you");
  const View mine = saveView(me, false, "Моё", me);
  const View shared = saveView(me, true, "Общий", "");
  const View yours = saveView(you, false, "Чужое", you);

  const auto list = base::RunSync(ListViews(db_.Ctx(), db_.DB(), me));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, shared.ID);  // shared first
  EXPECT_EQ(list[0].OwnerID, "");
  EXPECT_EQ(list[1].ID, mine.ID);

  View change = shared;
  change.Name = "Общий-2";
  for (bool mayShared : {false, true}) {
    SCOPED_TRACE(mayShared);
    const std::vector<std::pair<const char*, std::function<awaitable<void>()>>> calls = {
        {"save", [&]() -> awaitable<void> {
           co_await SaveView(db_.Ctx(), db_.DB(), me, mayShared, change);
         }},
        {"default", [&] { return SetDefaultView(db_.Ctx(), db_.DB(), shared.ID, me, mayShared); }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      auto err = Failure(call());
      if (mayShared) {
        EXPECT_FALSE(err) << base::message(err);
      } else {
        EXPECT_TRUE(base::is(err, ErrNoRows)) << base::message(err);
      }
    }
    // Another owner's view is never within reach.
    EXPECT_TRUE(base::is(Failure(DeleteView(db_.Ctx(), db_.DB(), yours.ID, me, mayShared)),
                         ErrNoRows));
  }
  EXPECT_TRUE(
      base::is(Failure(DeleteView(db_.Ctx(), db_.DB(), shared.ID, me, false)), ErrNoRows));
  base::RunSync(DeleteView(db_.Ctx(), db_.DB(), shared.ID, me, true));
  base::RunSync(DeleteView(db_.Ctx(), db_.DB(), mine.ID, me, false));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM views"), "1");
}

TEST_F(Workspace, ViewCellsAndUpdates) {
  const std::string me = user("me");
  View v;
  v.Name = "2x1";
  v.OwnerID = me;
  v.Cols = 2;
  v.Rows = 1;
  v.Cells = std::vector<std::optional<std::string>>{"0b7a2f60-1111-4222-8333-944455556666",
                                                    std::nullopt};
  const View saved = base::RunSync(SaveView(db_.Ctx(), db_.DB(), me, false, v));
  EXPECT_EQ(saved.Cells, v.Cells);
  nlohmann::ordered_json j = saved;
  EXPECT_EQ(base::json_encode(j),
            "{\"id\":\"" + saved.ID + "\",\"name\":\"2x1\",\"owner_id\":\"" + me +
                "\",\"cols\":2,\"rows\":1,\"cells\":[\"0b7a2f60-1111-4222-8333-944455556666\","
                "null],\"is_default\":false}");

  base::RunSync(SetDefaultView(db_.Ctx(), db_.DB(), saved.ID, me, false));
  db_.SQL().Exec("UPDATE views SET updated_at = now() - interval '1 day'");
  View again = saved;
  again.Cells.reset();  // saved without a list: stored as null, read as none
  again.Default = false;
  const View after = base::RunSync(SaveView(db_.Ctx(), db_.DB(), me, false, again));
  EXPECT_TRUE(after.Default);
  ASSERT_TRUE(after.Cells);
  EXPECT_TRUE(after.Cells->empty());
  EXPECT_EQ(*db_.SQL().Value("SELECT cells::text || ',' || "
                             "(updated_at > now() - interval '1 hour')::text FROM views"),
            "null,true");
}

TEST_F(Workspace, DefaultsAreClearedPerOwnerOrAmongShared) {
  const std::string me = user("me"), you = user("you");
  const View m1 = saveView(me, false, "m1", me), m2 = saveView(me, false, "m2", me);
  const View y1 = saveView(you, false, "y1", you);
  const View s1 = saveView(me, true, "s1", ""), s2 = saveView(me, true, "s2", "");
  struct Step {
    const View* view;
    const std::string* as;
    const char* defaults;
  };
  const std::vector<Step> steps = {
      {&m1, &me, "m1;"},
      {&y1, &you, "m1;y1;"},
      {&s1, &me, "m1;s1;y1;"},
      {&m2, &me, "m2;s1;y1;"},   // only my other default goes
      {&s2, &you, "m2;s2;y1;"},  // only the shared default goes
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.view->Name);
    base::RunSync(SetDefaultView(db_.Ctx(), db_.DB(), s.view->ID, *s.as, true));
    EXPECT_EQ(defaults(), s.defaults);
  }
}

TEST_F(Workspace, ConcurrentDefaultChangesLeaveOneDefault) {
  const std::string me = user("me");
  const View a = saveView(me, false, "a", me), b = saveView(me, false, "b", me);
  const View c = saveView(me, false, "c", me);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    base::RunSync(SetDefaultView(db_.Ctx(), db_.DB(), c.ID, me, false));
    // Both wait on the lock of the current default row, then race.
    db_.SQL().Exec("BEGIN");
    db_.SQL().Exec("SELECT 1 FROM views WHERE id = $1 FOR UPDATE", {c.ID});
    std::exception_ptr errA, errB;
    std::thread ta([&] { errA = Failure(SetDefaultView(db_.Ctx(), db_.DB(), a.ID, me, false)); });
    std::thread tb([&] { errB = Failure(SetDefaultView(db_.Ctx(), db_.DB(), b.ID, me, false)); });
    db_.SQL().Exec("COMMIT");
    ta.join();
    tb.join();
    EXPECT_TRUE(!errA || !errB);
    EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM views WHERE owner_id = $1 AND is_default",
                               {me}),
              "1");
  }
}

TEST_F(Workspace, UserLayouts) {
  const std::string me = user("me");
  EXPECT_FALSE(base::RunSync(GetUserLayout(db_.Ctx(), db_.DB(), me)));
  base::RunSync(SaveUserLayout(db_.Ctx(), db_.DB(), me, {3, 3, std::nullopt}));
  UserLayout last{2, 1, std::vector<std::optional<std::string>>{std::nullopt, "cam"}};
  base::RunSync(SaveUserLayout(db_.Ctx(), db_.DB(), me, last));
  const auto got = base::RunSync(GetUserLayout(db_.Ctx(), db_.DB(), me));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Cols, 2);
  EXPECT_EQ(got->Rows, 1);
  EXPECT_EQ(got->Cells, last.Cells);
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM user_layouts"), "1");
  EXPECT_TRUE(Failure(GetUserLayout(db_.Ctx(), db_.DB(), "not-a-uuid")));
}

}  // namespace
}  // namespace korvanta::store
