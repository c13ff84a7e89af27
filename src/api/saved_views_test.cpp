// Views and working layouts over real HTTP against a real database: who
// reaches which view, one default per owner, the layout stored whole.
#include <gtest/gtest.h>

#include "api/accounts_test_support.h"
#include "store/users.h"

namespace korvanta::api {
namespace {

using namespace apitest;

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    const Perms layout{{"live.view", true}, {"live.layout", true}};
    const std::string operators = acc.Role("operators", layout);
    owner = acc.User("owner", operators);
    other = acc.User("other", operators);
    admin = acc.User("admin", acc.Role("admins", {{"system.admin", true}}));
    editor = acc.User(
        "editor",
        acc.Role("editors", {{"config.edit", true}, {"live.view", true}, {"live.layout", true}}));
    base::RunSync(store::SetCameraRights(db.Ctx(), db.DB(), editor, true, {}));
    h = std::make_unique<Harness>(db.Shared(), RouterDeps{});
  }
  Reply as(const std::string& user, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(h->Port(), method, "/api/v1/" + path, Cookie(acc.Session(user)), body);
  }
  // A view saved by the user; its id.
  std::string save(const std::string& user, const std::string& name, bool shared = false) {
    Reply r = as(user, "POST", "views",
                 R"({"name": ")" + name + R"(", "cols": 2, "rows": 2, "shared": )" +
                     (shared ? "true" : "false") + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  std::string defaults() {
    std::string out;
    for (const auto& row : db.SQL().Rows("SELECT name FROM views WHERE is_default ORDER BY name"))
      out += *row[0] + ";";
    return out;
  }

  testing::StoreDatabase db;
  Accounts acc{db};
  std::string owner, other, admin, editor;
  std::unique_ptr<Harness> h;
};

TEST_F(Views, APrivateViewIsReachedOnlyByItsOwner) {
  const std::string mine = save(owner, "Моя");
  const std::string before = *db.SQL().Value("SELECT row_to_json(v)::text FROM views v");
  for (const std::string& intruder : {other, admin, editor}) {
    SCOPED_TRACE(intruder);
    const Reply tries[] = {
        as(intruder, "PUT", "views/" + mine, R"({"name": "Чужая", "cols": 1, "rows": 1})"),
        as(intruder, "DELETE", "views/" + mine),
        as(intruder, "PUT", "views/" + mine + "/default"),
    };
    for (const Reply& r : tries) {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.Error(), "объект недоступен");
    }
    Reply list = as(intruder, "GET", "views");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body, "{\"views\":[]}\n");
  }
  EXPECT_EQ(*db.SQL().Value("SELECT row_to_json(v)::text FROM views v"), before);
  // Ids that name no view at all.
  for (const std::string& id :
       {std::string("not-a-uuid"), std::string("00000000-0000-0000-0000-000000000001")}) {
    EXPECT_EQ(as(owner, "DELETE", "views/" + id).status, 404) << id;
    EXPECT_EQ(as(owner, "PUT", "views/" + id + "/default").status, 404) << id;
  }

  // The owner changes its view: the id and the default flag stay, the
  // upper-case id names the same view.
  std::string upper = mine;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(as(owner, "PUT", "views/" + upper + "/default").status, 200);
  Reply r =
      as(owner, "PUT", "views/" + upper,
         R"({"name": "Моя-2", "cols": 3, "rows": 1, "cells": [null, "x"], "is_default": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"" + mine + "\",\"name\":\"Моя-2\",\"owner_id\":\"" + owner +
                        "\",\"cols\":3,\"rows\":1,\"cells\":[null,\"x\"],\"is_default\":true}\n");
  EXPECT_EQ(as(owner, "DELETE", "views/" + mine).body, "{\"ok\":true}\n");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM views"), "0");
  // Nothing about views is audited.
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM audit_log"), "0");
}

TEST_F(Views, SharedViewsNeedGlobalConfigurationRights) {
  Reply r =
      as(owner, "POST", "views", R"({"name": "Общая", "cols": 2, "rows": 2, "shared": true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "для общих настроек нужен доступ ко всем камерам");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM views"), "0");

  // A holder of config.edit on all cameras may; the view has no owner.
  const std::string shared = save(editor, "Общая", true);
  EXPECT_EQ(*db.SQL().Value("SELECT owner_id IS NULL FROM views WHERE id = $1", {shared}), "t");
  const std::string mine = save(owner, "Б-своя");
  save(owner, "А-своя");
  // Shared first, then the caller's own, each by name.
  r = as(owner, "GET", "views");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto views = r.JSON()["views"];
  ASSERT_EQ(views.size(), 3u) << r.body;
  EXPECT_EQ(views[0]["name"], "Общая");
  EXPECT_FALSE(views[0].contains("owner_id"));
  EXPECT_EQ(views[1]["name"], "А-своя");
  EXPECT_EQ(views[2]["name"], "Б-своя");

  // Without the right a shared view is out of reach, also when sent as
  // private; making one's own view shared is refused likewise.
  r = as(owner, "PUT", "views/" + shared, R"({"name": "Моя", "cols": 1, "rows": 1})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "объект недоступен");
  EXPECT_EQ(as(owner, "DELETE", "views/" + shared).status, 404);
  EXPECT_EQ(as(owner, "PUT", "views/" + shared + "/default").status, 404);
  r = as(owner, "PUT", "views/" + mine,
         R"({"name": "Б-своя", "cols": 1, "rows": 1, "shared": true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM views WHERE owner_id IS NULL"), "1");

  // An administrator moves a shared view to itself and back.
  r = as(admin, "PUT", "views/" + shared, R"({"name": "Общая", "cols": 1, "rows": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["owner_id"], admin);
  r = as(admin, "PUT", "views/" + shared,
         R"({"name": "Общая", "cols": 1, "rows": 1, "shared": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.JSON().contains("owner_id"));
}

TEST_F(Views, EachOwnerKeepsOneDefault) {
  // Sent as default, stored without the flag.
  Reply r =
      as(owner, "POST", "views", R"({"name": "А", "cols": 1, "rows": 1, "is_default": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["is_default"], false);
  const std::string a = r.JSON()["id"];
  const std::string b = save(owner, "Б");
  const std::string theirs = save(other, "В");
  const std::string shared = save(admin, "Общая", true);

  EXPECT_EQ(as(owner, "PUT", "views/" + a + "/default").body, "{\"ok\":true}\n");
  EXPECT_EQ(as(other, "PUT", "views/" + theirs + "/default").status, 200);
  EXPECT_EQ(as(admin, "PUT", "views/" + shared + "/default").status, 200);
  EXPECT_EQ(defaults(), "А;В;Общая;");
  EXPECT_EQ(as(owner, "PUT", "views/" + b + "/default").status, 200);
  EXPECT_EQ(defaults(), "Б;В;Общая;");
  // The list tells the caller which one opens.
  const auto list = as(owner, "GET", "views").JSON();
  for (const auto& v : list["views"]) EXPECT_EQ(v["is_default"], v["name"] != "А") << v.dump();
}

TEST_F(Views, BodiesAreCheckedBeforeAnythingIsStored) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"cols": 2, "rows": 2})", "нужны имя и размер сетки"},
      {R"({"name": "А", "cols": 0, "rows": 2})", "нужны имя и размер сетки"},
      {R"({"name": "А", "cols": 2, "rows": -1})", "нужны имя и размер сетки"},
      {R"({"name": "А", "cols": 40000, "rows": 2})",
       "json: cannot unmarshal number 40000 into field cols of type int16"},
      {R"({"name": "А", "cols": 2, "rows": 2, "cells": [7]})",
       "json: cannot unmarshal number into field cells of type string"},
      {R"({"name": "А", "cols": 2, "rows": 2, "shared": "yes"})",
       "json: cannot unmarshal string into field shared of type bool"},
      {"[]", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    Reply r = as(owner, "POST", "views", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM views"), "0");
}

TEST_F(Views, TheWorkingLayoutRoundTrips) {
  Reply r = as(owner, "GET", "layout");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"saved\":false,\"layout\":{\"cols\":0,\"rows\":0,\"cells\":null}}\n");

  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"cols": 0, "rows": 1})", "нужен размер сетки"},
      {R"({"cols": 1})", "нужен размер сетки"},
      {R"({"cols": 70000, "rows": 1})",
       "json: cannot unmarshal number 70000 into field cols of type int16"},
      {R"({"cols": 1, "rows": 1, "cells": {}})",
       "json: cannot unmarshal object into field cells of type array"},
  };
  for (const auto& c : refused) {
    r = as(owner, "PUT", "layout", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM user_layouts"), "0");

  // More cells than the grid holds, naming no camera: stored as sent.
  const std::string cells = R"(["нет-такой",null,"00000000-0000-0000-0000-000000000009",null,"x"])";
  r = as(owner, "PUT", "layout", R"({"cols": 2, "rows": 1, "cells": )" + cells + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  r = as(owner, "GET", "layout");
  EXPECT_EQ(r.body,
            "{\"saved\":true,\"layout\":{\"cols\":2,\"rows\":1,\"cells\":" + cells + "}}\n");
  // Replaced whole; another user's layout is its own.
  ASSERT_EQ(as(owner, "PUT", "layout", R"({"cols": 1, "rows": 1})").status, 200);
  EXPECT_EQ(as(owner, "GET", "layout").body,
            "{\"saved\":true,\"layout\":{\"cols\":1,\"rows\":1,\"cells\":[]}}\n");
  EXPECT_EQ(as(other, "GET", "layout").JSON()["saved"], false);
}

}  // namespace
}  // namespace korvanta::api
