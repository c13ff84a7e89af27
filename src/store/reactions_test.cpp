#include "store/reactions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using testing::Failure;

class Reactions : public ::testing::Test {
 protected:
  Reaction save(Reaction r) { return base::RunSync(SaveReaction(db_.Ctx(), db_.DB(), r)); }
  Reaction rule(const std::string& name) {
    Reaction r;
    r.Name = name;
    r.EventType = "motion";
    r.Action = "protect";
    return save(r);
  }
  Reaction byID(const std::string& id) {
    for (const Reaction& r : base::RunSync(ListReactions(db_.Ctx(), db_.DB()))) {
      if (r.ID == id) return r;
    }
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
  void fired(const std::string& id, base::Time at, const std::string& err) {
    base::RunSync(MarkReactionFired(db_.Ctx(), db_.DB(), id, at, err));
  }
  std::string camera() {
    return *db_.SQL().Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
  }
  void window(const std::string& cam, const std::string& rid,
              std::optional<std::string> err, const std::string& failedAgo) {
    db_.SQL().Exec(
        "INSERT INTO archive_protection_windows "
        "(camera_id, reaction_id, ts_from, ts_to, last_error, failed_at) "
        "VALUES ($1, $2, now(), now() + interval '1 minute', $3::text, "
        "CASE WHEN $3::text IS NULL THEN NULL ELSE now() - $4::interval END)",
        {cam, rid, err, failedAgo});
  }

  testing::StoreDatabase db_;
};

TEST_F(Reactions, AbsentListsReadBackEmpty) {
  const Reaction r = rule("Движение");
  EXPECT_TRUE(r.Cameras.empty());
  EXPECT_TRUE(r.Days.empty());
  EXPECT_TRUE(r.Params.empty());
  EXPECT_TRUE(r.Enabled);
  nlohmann::ordered_json j = r;
  EXPECT_EQ(base::json_encode(j),
            "{\"id\":\"" + r.ID +
                "\",\"name\":\"Движение\",\"enabled\":true,\"event_type\":\"motion\","
                "\"cameras\":[],\"days\":[],\"from_minute\":0,\"to_minute\":1440,"
                "\"action\":\"protect\",\"params\":{},\"cooldown_sec\":60,\"fired_count\":0}");
  // Stored values that are no object read as no parameters.
  for (const char* stored : {"null", "[1, 2]", "\"x\""}) {
    db_.SQL().Exec("UPDATE reactions SET params = $1::jsonb", {stored});
    EXPECT_TRUE(byID(r.ID).Params.empty()) << stored;
  }
}

TEST_F(Reactions, SaveStoresEverySettingAndKeepsTheStatistics) {
  const std::string cam = camera();
  Reaction r;
  r.Name = "Ночь";
  r.Enabled = false;
  r.EventType = "signal_lost";
  r.Cameras = {cam};
  r.Days = {1, 7};
  r.FromMinute = 1320;
  r.ToMinute = 360;
  r.Action = "webhook";
  r.Params = {{"url", "http://127.0.0.1/hook"}, {"retries", 3}};
  r.Cooldown = 300;
  const Reaction stored = save(r);
  fired(stored.ID, base::Time::FromUnix(1'800'000'000), "нет ответа");

  Reaction change = stored;
  change.Name = "Ночь-2";
  change.Days = {};
  change.LastError = "ignored";
  change.FiredCount = 99;
  const Reaction after = save(change);
  EXPECT_EQ(after.Name, "Ночь-2");
  EXPECT_FALSE(after.Enabled);
  EXPECT_EQ(after.Cameras, std::vector<std::string>{cam});
  EXPECT_TRUE(after.Days.empty());
  EXPECT_EQ(after.FromMinute, 1320);
  EXPECT_EQ(after.ToMinute, 360);
  EXPECT_EQ(after.Params, r.Params);
  EXPECT_EQ(after.Cooldown, 300);
  EXPECT_EQ(after.FiredCount, 1);
  EXPECT_EQ(after.LastFired, base::Time::FromUnix(1'800'000'000));
  EXPECT_EQ(after.LastError, "нет ответа");

  // Refusals store nothing.
  Reaction missing = r;
  missing.ID = "0b7a2f60-1111-4222-8333-944455556666";
  EXPECT_TRUE(base::is(Failure(SaveReaction(db_.Ctx(), db_.DB(), missing)), ErrNoRows));
  Reaction badCamera = r;
  badCamera.Cameras = {"cam-1"};
  EXPECT_TRUE(Failure(SaveReaction(db_.Ctx(), db_.DB(), badCamera)));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM reactions"), "1");
}

TEST_F(Reactions, FiringTakesTheNewestWindowErrorWhenItsOwnIsEmpty) {
  const std::string cam = camera();
  const Reaction r = rule("r");
  const base::Time t = base::Time::FromUnix(1'800'000'000);
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string err;
    std::optional<std::string> want;
  };
  const std::vector<Step> steps = {
      {"own error", [] {}, "smtp: отказ", "smtp: отказ"},
      {"success clears it", [] {}, "", std::nullopt},
      {"window errors: the newest failure",
       [&] {
         window(cam, r.ID, "старая", "2 hours");
         window(cam, r.ID, "новая", "1 minute");
         window(cam, r.ID, std::nullopt, "0 seconds");
       },
       "", "новая"},
      {"own error wins", [] {}, "webhook: 500", "webhook: 500"},
  };
  std::int64_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    fired(r.ID, t + std::chrono::seconds(++n), s.err);
    const auto row = db_.SQL().Rows(
        "SELECT last_error, fired_count, last_fired_at = $2::timestamptz FROM reactions "
        "WHERE id = $1",
        {r.ID, base::FormatRFC3339Nano(t + std::chrono::seconds(n))});
    EXPECT_EQ(row[0][0], s.want);
    EXPECT_EQ(row[0][1], std::to_string(n));
    EXPECT_EQ(row[0][2], "t");
  }
  // Missing and malformed ids are ignored.
  fired("0b7a2f60-1111-4222-8333-944455556666", t, "");
  fired("not-a-uuid", t, "x");
}

TEST_F(Reactions, ListIsByNameWithDisabledRulesAndDeleteTakesTheWindows) {
  const Reaction b = rule("Б"), a = rule("А");
  Reaction off = rule("В");
  off.Enabled = false;
  save(off);
  const auto list = base::RunSync(ListReactions(db_.Ctx(), db_.DB()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, a.ID);
  EXPECT_EQ(list[1].ID, b.ID);
  EXPECT_EQ(list[2].ID, off.ID);
  EXPECT_FALSE(list[2].Enabled);

  window(camera(), a.ID, std::nullopt, "0 seconds");
  base::RunSync(DeleteReaction(db_.Ctx(), db_.DB(), a.ID));
  base::RunSync(DeleteReaction(db_.Ctx(), db_.DB(), a.ID));  // gone already: no error
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM archive_protection_windows"), "0");
  EXPECT_EQ(base::RunSync(ListReactions(db_.Ctx(), db_.DB())).size(), 2u);
}

}  // namespace
}  // namespace korvanta::store
