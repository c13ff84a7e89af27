#include "store/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/json.h"
#include "base/process.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/reactions.h"
#include "store/schedules.h"
#include "store/settings.h"
#include "store/tours.h"
#include "store/views.h"
#include "support/check.h"
#include "support/configdump.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ErrorOf;
using testing::StoreDatabase;

const char* const kSeedAllDay = "c1a5c0de-0000-4000-8000-000000000001";

std::string grid(char a, char b) {
  std::string g;
  for (int day = 0; day < 7; ++day) g += std::string(48, a) + std::string(48, b);
  return g;
}

Bytes mask() {
  Bytes m(kDetectMaskBytes, 0);
  m[0] = 0x81;
  m[37] = 0x0f;
  return m;
}

// The ids of the configuration that fill() writes.
struct Ids {
  std::string mainPool, spare;  // the default pool and one of lower priority
  std::string front, yard;      // cameras: front has sub stream, mask, PTZ and tours
  std::string night;            // a schedule of our own
  std::string user;
  std::string lobby, hall, mine;  // shared views (lobby the default) and user's own default
  std::string rule;
  std::string patrol, watch;  // front's tours
};

class ConfigBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvanta-backup-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir(const std::string& name) {
    fs::create_directories(root_ + "/" + name);
    return root_ + "/" + name;
  }

  template <class T>
  static T run(boost::asio::awaitable<T> aw) {
    return base::RunSync(std::move(aw));
  }

  // A configuration of every kind through the system's own writers.
  Ids fill(StoreDatabase& d) {
    const base::Context& ctx = d.Ctx();
    DB& db = d.DB();
    Ids ids;
    ids.mainPool = run(CreatePool(ctx, db, "основное", dir("main"), 80));
    ids.spare = run(CreatePool(ctx, db, "запасное", dir("spare"), 20));
    ids.night = run(SaveSchedule(ctx, db, "", "Ночь", grid('-', 'c')));
    ids.front = run(AddCamera(ctx, db, "Вход", "10.0.0.5",
                              {{"main", "rtsp://10.0.0.5/main"}, {"sub", "rtsp://10.0.0.5/sub"}}));
    ids.yard = run(AddCamera(ctx, db, "Двор", "10.0.0.6", {{"main", "rtsp://10.0.0.6/1"}}));
    run(SetPTZ(ctx, db, ids.front, true, "http://10.0.0.5/onvif/device_service"));
    run(SetDetectMask(ctx, db, ids.front, mask()));
    run(AssignSchedule(ctx, db, ids.front, ids.night));
    run(AssignSchedule(ctx, db, ids.yard, kSeedAllDay));
    run(SetCameraPool(ctx, db, ids.front, ids.spare));
    run(SetCameraPool(ctx, db, ids.yard, ids.mainPool));
    Tour patrol;
    patrol.CameraID = ids.front;
    patrol.Name = "Обход";
    patrol.Steps = std::vector<TourStep>{{"1", 10}, {"2", 15}};
    ids.patrol = run(SaveTour(ctx, db, patrol)).ID;
    Tour watch;
    watch.CameraID = ids.front;
    watch.Name = "Дверь";
    watch.Steps = std::vector<TourStep>{{"3", 5}};
    ids.watch = run(SaveTour(ctx, db, watch)).ID;
    run(SetTourRunning(ctx, db, ids.patrol, ids.front, true));

    run(SetOverride(ctx, db, "system", "", "events.clock_jump_sec", 7, std::nullopt));
    run(SetOverride(ctx, db, "system", "", "update.url", "https://updates.test/m", std::nullopt));
    run(SetOverride(ctx, db, "camera", ids.front, "detect.analysis_fps", 2.5, std::nullopt));
    run(SetOverride(ctx, db, "pool", ids.mainPool, "storage.min_free_percent", 9, std::nullopt));

    Reaction r;
    r.Name = "Письмо";
    r.EventType = "motion";
    r.Cameras = {ids.front};
    r.Days = {1, 5};
    r.FromMinute = 60;
    r.ToMinute = 600;
    r.Action = "email";
    r.Params = {{"to", "guard@example.test"}, {"limit", 3}};
    r.Cooldown = 120;
    ids.rule = run(SaveReaction(ctx, db, r)).ID;

    ids.user = *d.SQL().Value(
        "INSERT INTO users (username, password_hash) VALUES ('oper', 'x') RETURNING id");
    View lobby;
    lobby.Name = "Холл 1";
    lobby.Cols = 2;
    lobby.Rows = 1;
    lobby.Cells = std::vector<std::optional<std::string>>{ids.front, std::nullopt};
    ids.lobby = run(SaveView(ctx, db, ids.user, true, lobby)).ID;
    View hall = lobby;
    hall.Name = "Холл 2";
    hall.Cells = std::vector<std::optional<std::string>>{ids.yard, ids.front};
    ids.hall = run(SaveView(ctx, db, ids.user, true, hall)).ID;
    View mine = lobby;
    mine.Name = "Мой";
    mine.OwnerID = ids.user;
    ids.mine = run(SaveView(ctx, db, ids.user, false, mine)).ID;
    run(SetDefaultView(ctx, db, ids.lobby, ids.user, true));
    run(SetDefaultView(ctx, db, ids.mine, ids.user, false));
    return ids;
  }

  // The document as the API hands it over: encoded and decoded again.
  static Backup backup(StoreDatabase& d) {
    Backup b = run(MakeBackup(d.Ctx(), d.DB(), "host-a"));
    return DecodeBackup(base::json_encode_indent(ToJSON(b), "", "  "));
  }
  static std::string text(const Backup& b, bool withTime = false) {
    ordered_json j = ToJSON(b);
    if (!withTime) j.erase("created_at");
    return base::json_encode(j);
  }
  static RestoreReport restore(StoreDatabase& d, const Backup& b) {
    return run(Restore(d.Ctx(), d.DB(), b));
  }

  static std::string value(StoreDatabase& d, const std::string& sql) {
    return d.SQL().Value(sql).value_or("NULL");
  }

  std::string root_;
};

std::vector<std::string> keys(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> names(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("name", e.value("key", std::string())));
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(ConfigBackup, DocumentHasItsMembersOrdersAndForms) {
  StoreDatabase a;
  const Ids ids = fill(a);
  const base::Time before = base::Time::Now();
  const Backup b = run(MakeBackup(a.Ctx(), a.DB(), "host-a"));
  const ordered_json j = ToJSON(b);

  EXPECT_EQ(keys(j), (Strings{"version", "created_at", "server", "settings", "pools", "cameras",
                              "schedules", "reactions", "views"}));
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["server"], "host-a");
  EXPECT_GE(b.CreatedAt, before);
  EXPECT_EQ(j["created_at"], base::FormatRFC3339Nano(b.CreatedAt));
  EXPECT_EQ(j["created_at"].get<std::string>().back(), 'Z');

  // By scope kind, scope id, key; numbers in their shortest form.
  EXPECT_EQ(base::json_encode(j["settings"]),
            "[{\"scope\":\"camera\",\"id\":\"" + ids.front +
                "\",\"key\":\"detect.analysis_fps\",\"value\":2.5},"
                "{\"scope\":\"pool\",\"id\":\"" +
                ids.mainPool +
                "\",\"key\":\"storage.min_free_percent\",\"value\":9},"
                "{\"scope\":\"system\",\"id\":\"00000000-0000-0000-0000-000000000000\","
                "\"key\":\"events.clock_jump_sec\",\"value\":7},"
                "{\"scope\":\"system\",\"id\":\"00000000-0000-0000-0000-000000000000\","
                "\"key\":\"update.url\",\"value\":\"https://updates.test/m\"}]");

  ASSERT_EQ(j["pools"].size(), 2u);
  EXPECT_EQ(names(j["pools"]), (Strings{"основное", "запасное"}));  // priority descending
  EXPECT_EQ(keys(j["pools"][0]),
            (Strings{"id", "name", "path", "priority", "state", "is_default", "volume_id"}));
  EXPECT_EQ(j["pools"][0]["is_default"], true);
  EXPECT_EQ(j["pools"][0]["path"], root_ + "/main");

  EXPECT_EQ(names(j["cameras"]), (Strings{"Вход", "Двор"}));  // by name
  const ordered_json& front = j["cameras"][0];
  EXPECT_EQ(keys(front),
            (Strings{"id", "name", "host", "enabled", "main", "sub", "ptz", "onvif_xaddr",
                     "pool_id", "schedule_id", "detect_mask", "tours"}));
  EXPECT_EQ(front["main"], "rtsp://10.0.0.5/main");
  EXPECT_EQ(front["sub"], "rtsp://10.0.0.5/sub");
  EXPECT_EQ(front["pool_id"], ids.spare);
  EXPECT_EQ(front["schedule_id"], ids.night);
  EXPECT_EQ(front["detect_mask"], "gQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA8=");
  EXPECT_EQ(base::json_encode(front["tours"]),
            "[{\"id\":\"" + ids.watch + "\",\"camera_id\":\"" + ids.front +
                "\",\"name\":\"Дверь\",\"steps\":[{\"preset\":\"3\",\"dwell_sec\":5}],"
                "\"running\":false},"
                "{\"id\":\"" +
                ids.patrol + "\",\"camera_id\":\"" + ids.front +
                "\",\"name\":\"Обход\",\"steps\":[{\"preset\":\"1\",\"dwell_sec\":10},"
                "{\"preset\":\"2\",\"dwell_sec\":15}],\"running\":true}]");
  // Empty members are left out.
  EXPECT_EQ(keys(j["cameras"][1]),
            (Strings{"id", "name", "host", "enabled", "main", "ptz", "pool_id", "schedule_id"}));

  EXPECT_EQ(names(j["schedules"]), (Strings{"Круглосуточно", "Ночь", "Рабочее время"}));
  EXPECT_EQ(names(j["reactions"]), (Strings{"Письмо"}));
  EXPECT_EQ(j["reactions"][0]["params"],
            ordered_json::parse(R"({"limit":3,"to":"guard@example.test"})"));
  EXPECT_EQ(names(j["views"]), (Strings{"Мой", "Холл 1", "Холл 2"}));
  EXPECT_EQ(j["views"][0]["owner_id"], ids.user);
  EXPECT_FALSE(j["views"][1].contains("owner_id"));
  EXPECT_EQ(base::json_encode(j["views"][1]["cells"]), "[\"" + ids.front + "\",null]");
}

TEST_F(ConfigBackup, RestoreBringsBackTheCopyAndASecondChangesNothing) {
  StoreDatabase a;
  const Ids ids = fill(a);
  const Backup doc = backup(a);
  const base::Context& ctx = a.Ctx();

  // Changes after the copy, which the restore undoes...
  run(UpdateCamera(ctx, a.DB(), ids.front, std::string("Переименована"), std::string("10.9.9.9"),
                   false, std::string("rtsp://x/main"), std::string("")));
  run(SetDetectMask(ctx, a.DB(), ids.front, {}));
  run(AssignSchedule(ctx, a.DB(), ids.front, ""));
  run(SetTourRunning(ctx, a.DB(), ids.patrol, ids.front, false));
  run(UpdatePool(ctx, a.DB(), ids.spare, std::string("другое"), 99, std::string("degraded")));
  run(SaveSchedule(ctx, a.DB(), ids.night, "Ночь 2", grid('m', 'e')));
  run(SetOverride(ctx, a.DB(), "system", "", "events.clock_jump_sec", 30, std::nullopt));
  a.SQL().Exec("UPDATE reactions SET enabled = false, cooldown_sec = 5, days = '{}'");
  a.SQL().Exec("UPDATE views SET cells = '[]', cols = 4 WHERE name = 'Холл 2'");
  // ...and objects the copy does not name, which it keeps.
  const std::string extra = run(AddCamera(ctx, a.DB(), "Новая", "10.0.0.7", {}));
  run(SetOverride(ctx, a.DB(), "system", "", "web.acme_email", "a@b.test", std::nullopt));

  const std::string history = value(a, "SELECT count(*) FROM config_history");
  const auto changed = testing::ConfigDump(a);
  const RestoreReport first = restore(a, doc);
  EXPECT_NE(testing::ConfigDump(a), changed);
  EXPECT_EQ(base::json_encode(ToJSON(first)),
            R"({"pools":2,"cameras":2,"settings":4,"schedules":3,"reactions":1,"views":3,)"
            R"("started":0})");
  const Backup again = backup(a);
  std::vector<BackupCamera> cams;
  for (const auto& c : again.Cameras) {
    if (c.ID != extra) cams.push_back(c);
  }
  Backup withoutExtra = again;
  withoutExtra.Cameras = cams;
  withoutExtra.Settings.erase(
      std::remove_if(withoutExtra.Settings.begin(), withoutExtra.Settings.end(),
                     [](const BackupSetting& s) { return s.Key == "web.acme_email"; }),
      withoutExtra.Settings.end());
  EXPECT_EQ(text(withoutExtra), text(doc));
  EXPECT_EQ(value(a, "SELECT name FROM cameras WHERE id = '" + extra + "'"), "Новая");
  // No history rows: a restore is not an edit of single settings.
  EXPECT_EQ(value(a, "SELECT count(*) FROM config_history"), history);

  // The document restores to itself: the same again changes nothing.
  EXPECT_EQ(text(run(MakeBackup(ctx, a.DB(), "host-a"))), text(again));
  const auto dumped = testing::ConfigDump(a);
  const RestoreReport second = restore(a, doc);
  EXPECT_EQ(testing::ConfigDump(a), dumped);
  EXPECT_EQ(base::json_encode(ToJSON(second)), base::json_encode(ToJSON(first)));
}

TEST_F(ConfigBackup, RestoresOntoAnotherServerWithItsOwnPoolOnTheSamePath) {
  StoreDatabase a;
  const Ids ids = fill(a);
  const Backup doc = backup(a);

  StoreDatabase b;
  const std::string own = run(EnsureDefaultPool(b.Ctx(), b.DB(), root_ + "/main"));
  ASSERT_NE(own, ids.mainPool);
  // This server's disk on that path is not the one the copy was made on.
  const std::string ownVolume = "5e3a9c1d-2b4f-4d6e-8a7b-9c0d1e2f3a4b";
  b.SQL().Exec("UPDATE storage_pools SET volume_id = $1 WHERE id = $2", {ownVolume, own});

  const RestoreReport rep = restore(b, doc);
  EXPECT_EQ(rep.Pools, 2);
  EXPECT_EQ(rep.Cameras, 2);
  EXPECT_EQ(rep.Settings, 4);
  // Views of users this server does not have are left out and named.
  EXPECT_EQ(rep.Views, 2);
  EXPECT_EQ(rep.Problems,
            (Strings{"вид Мой пропущен: владельца " + ids.user + " нет на этом сервере"}));

  // The start-up pool took the document's pool over, under its own id.
  EXPECT_EQ(value(b,
                  "SELECT string_agg(id || ' ' || name || ' ' || is_default, ',' "
                  "ORDER BY priority DESC) FROM storage_pools"),
            own + " основное true," + ids.spare + " запасное false");
  EXPECT_EQ(value(b, "SELECT volume_id FROM storage_pools WHERE id = '" + own + "'"), ownVolume);
  EXPECT_EQ(value(b, "SELECT pool_id FROM cameras WHERE id = '" + ids.yard + "'"), own);
  EXPECT_EQ(value(b, "SELECT pool_id FROM cameras WHERE id = '" + ids.front + "'"), ids.spare);
  EXPECT_EQ(value(b, "SELECT scope_id FROM settings_overrides WHERE scope_kind = 'pool'"), own);
  // The built-in schedule has the same id everywhere.
  EXPECT_EQ(value(b, "SELECT schedule_id FROM cameras WHERE id = '" + ids.yard + "'"), kSeedAllDay);
  EXPECT_EQ(value(b, "SELECT count(*) FROM schedules"), "3");
  EXPECT_EQ(value(b, "SELECT name FROM views WHERE is_default"), "Холл 1");

  // Once mapped, the copy restores onto the same server again unchanged.
  const auto dumped = testing::ConfigDump(b);
  EXPECT_EQ(restore(b, doc).Pools, 2);
  EXPECT_EQ(testing::ConfigDump(b), dumped);
}

TEST_F(ConfigBackup, RefusedDocumentsChangeNothing) {
  StoreDatabase a;
  const Ids ids = fill(a);
  const Backup doc = backup(a);
  // A change the restore would undo if anything of it stayed.
  run(UpdateCamera(a.Ctx(), a.DB(), ids.yard, std::string("Иначе"), {}, {}, {}, {}));
  const auto dumped = testing::ConfigDump(a);

  struct Case {
    const char* name;
    std::function<void(Backup&)> edit;
    std::string want;  // the message, or its beginning
  };
  const std::string root = root_;
  const Case cases[] = {
      {"newer version", [](Backup& b) { b.Version = 3; },
       "копия от новой версии системы (3), эта понимает 2"},
      {"version zero", [](Backup& b) { b.Version = 0; },
       "копия от новой версии системы (0), эта понимает 2"},
      {"two default pools", [](Backup& b) { b.Pools[1].Default = true; },
       "в копии больше одного основного хранилища"},
      {"unknown setting",
       [](Backup& b) {
         b.Settings.push_back({"system", "", "no.such_key", config::Value(1)});
       },
       "неизвестная настройка no.such_key"},
      {"pool parameter for a camera",
       [&](Backup& b) {
         b.Settings.push_back({"camera", ids.front, "storage.min_free_percent", config::Value(5)});
       },
       "настройка storage.min_free_percent: параметр storage.min_free_percent не применяется к "
       "области camera"},
      {"value out of bounds",
       [](Backup& b) {
         b.Settings.push_back({"system", "", "events.clock_jump_sec", config::Value(1)});
       },
       "настройка events.clock_jump_sec: events.clock_jump_sec"},
      {"setting of an unknown camera",
       [](Backup& b) {
         b.Settings.push_back({"camera", "0b7a2f60-1111-4222-8333-944455556666", "detect.enabled",
                               config::Value(true)});
       },
       "настройка detect.enabled: область camera:0b7a2f60-1111-4222-8333-944455556666 не "
       "существует"},
      {"root as pool path", [](Backup& b) { b.Pools[1].Path = "/"; },
       "место хранения запасное: нужны название и путь"},
      {"relative pool path", [](Backup& b) { b.Pools[1].Path = "spare"; },
       "место хранения запасное: путь должен быть полным, от корня"},
      {"pool inside another", [&](Backup& b) { b.Pools[1].Path = root + "/main/inner/"; },
       "место хранения запасное: путь пересекается с местом хранения «основное» (" + root +
           "/main)"},
      {"camera with an unknown schedule",
       [](Backup& b) { b.Cameras[1].ScheduleID = "0b7a2f60-1111-4222-8333-944455556666"; },
       "камера Двор: ERROR: insert or update on table \"cameras\""},
      {"bad schedule grid", [](Backup& b) { b.Schedules[1].Grid = "c"; },
       "расписание Ночь: ERROR:"},
      {"tour without id", [](Backup& b) { b.Cameras[0].Tours[0].ID = ""; }, "обход Дверь: ERROR:"},
      {"reaction with a bad camera", [](Backup& b) { b.Reactions[0].Cameras = {"nope"}; },
       "реакция Письмо: ERROR:"},
      {"the last view fails", [](Backup& b) { b.Views.back().ID = "nope"; }, "вид Холл 2: ERROR:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backup b = doc;
    c.edit(b);
    const std::string err = ErrorOf([&] { restore(a, b); });
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    EXPECT_EQ(testing::ConfigDump(a), dumped);
  }
}

TEST_F(ConfigBackup, MergeRules) {
  struct Case {
    const char* name;
    std::function<void(Backup&, const Ids&)> edit;
    std::function<std::string(const Ids&)> query;
    std::string want;
  };
  const Case cases[] = {
      {"version 1 is read", [](Backup& b, const Ids&) { b.Version = 1; },
       [](const Ids& i) { return "SELECT name FROM cameras WHERE id = '" + i.front + "'"; },
       "Вход"},
      {"empty pool state is online", [](Backup& b, const Ids&) { b.Pools[1].State = ""; },
       [](const Ids& i) { return "SELECT state FROM storage_pools WHERE id = '" + i.spare + "'"; },
       "online"},
      {"empty volume id keeps the stored one",
       [](Backup& b, const Ids&) { b.Pools[0].VolumeID = ""; },
       [](const Ids& i) {
         return "SELECT volume_id IS NOT NULL FROM storage_pools WHERE id = '" + i.mainPool + "'";
       },
       "t"},
      {"one default pool ends as the only one",
       [](Backup& b, const Ids&) {
         b.Pools[0].Default = false;
         b.Pools[1].Default = true;
       },
       [](const Ids&) {
         return "SELECT string_agg(name, ',') FROM storage_pools WHERE is_default";
       },
       "запасное"},
      {"no default pool keeps the flags of pools not named",
       [](Backup& b, const Ids&) {
         b.Pools.erase(b.Pools.begin());
         b.Pools[0].Default = false;
       },
       [](const Ids&) {
         return "SELECT string_agg(name, ',') FROM storage_pools WHERE is_default";
       },
       "основное"},
      {"pool path is cleaned", [](Backup& b, const Ids&) { b.Pools[1].Path += "//x/../"; },
       [this](const Ids& i) {
         return "SELECT path = '" + root_ + "/spare' FROM storage_pools WHERE id = '" + i.spare +
                "'";
       },
       "t"},
      {"empty sub drops the sub stream", [](Backup& b, const Ids&) { b.Cameras[0].Sub = ""; },
       [](const Ids& i) {
         return "SELECT string_agg(role, ',') FROM streams WHERE camera_id = '" + i.front + "'";
       },
       "main"},
      {"empty main drops the main stream", [](Backup& b, const Ids&) { b.Cameras[1].Main = ""; },
       [](const Ids& i) {
         return "SELECT count(*) FROM streams WHERE camera_id = '" + i.yard + "'";
       },
       "0"},
      {"no mask clears the mask", [](Backup& b, const Ids&) { b.Cameras[0].DetectMask.clear(); },
       [](const Ids& i) {
         return "SELECT detect_mask IS NULL FROM cameras WHERE id = '" + i.front + "'";
       },
       "t"},
      {"empty pool and schedule ids clear them",
       [](Backup& b, const Ids&) {
         b.Cameras[0].PoolID = "";
         b.Cameras[0].ScheduleID = "";
       },
       [](const Ids& i) {
         return "SELECT pool_id IS NULL AND schedule_id IS NULL FROM cameras WHERE id = '" +
                i.front + "'";
       },
       "t"},
      {"a tour is stored under its enclosing camera",
       [](Backup& b, const Ids& i) { b.Cameras[0].Tours[0].CameraID = i.yard; },
       [](const Ids& i) { return "SELECT camera_id FROM ptz_tours WHERE id = '" + i.watch + "'"; },
       ""},  // filled below: the front camera
      {"firing statistics are not restored",
       [](Backup& b, const Ids&) {
         b.Reactions[0].FiredCount = 42;
         b.Reactions[0].LastError = "boom";
       },
       [](const Ids&) {
         return "SELECT fired_count || '/' || COALESCE(last_error, '') FROM reactions";
       },
       "0/"},
      {"no settings leave the stored ones", [](Backup& b, const Ids&) { b.Settings.clear(); },
       [](const Ids&) { return "SELECT count(*) FROM settings_overrides"; }, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDatabase a;
    const Ids ids = fill(a);
    Backup b = backup(a);
    c.edit(b, ids);
    restore(a, b);
    EXPECT_EQ(value(a, c.query(ids)), c.want.empty() ? ids.front : c.want);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

TEST_F(ConfigBackup, DefaultViewsOfTheCopyHoldWhenTheyMovedAfterIt) {
  StoreDatabase a;
  const Ids ids = fill(a);
  const Backup doc = backup(a);
  const base::Context& ctx = a.Ctx();

  // The shared default moved to a view of the copy; the user's own moved to
  // a view made after the copy.
  run(SetDefaultView(ctx, a.DB(), ids.hall, ids.user, true));
  View later;
  later.Name = "Позже";
  later.OwnerID = ids.user;
  later.Cols = 1;
  later.Rows = 1;
  const std::string laterID = run(SaveView(ctx, a.DB(), ids.user, false, later)).ID;
  run(SetDefaultView(ctx, a.DB(), laterID, ids.user, false));

  EXPECT_EQ(restore(a, doc).Views, 3);
  EXPECT_EQ(value(a, "SELECT string_agg(name, ',' ORDER BY name) FROM views WHERE is_default"),
            "Мой,Холл 1");
  EXPECT_EQ(value(a, "SELECT count(*) FROM views"), "4");
}

TEST(BackupDocument, DecodesWhatItWritesAndRefusesWrongTypes) {
  Backup b;
  b.Version = 2;
  b.CreatedAt = base::ParseRFC3339("2026-03-03T14:05:00.5Z");
  b.Settings.push_back({"system", "", "update.url", config::Value("u")});
  BackupCamera c;
  c.ID = "c";
  c.Name = "n";
  c.DetectMask = {1, 2, 3, 4};
  Tour t;
  t.ID = "t";
  t.Steps = std::vector<TourStep>{{"p", 3}};
  c.Tours.push_back(t);
  b.Cameras.push_back(c);
  Reaction r;
  r.ID = "r";
  r.Days = {7};
  r.LastFired = base::ParseRFC3339("2026-01-01T00:00:00Z");
  b.Reactions.push_back(r);
  View v;
  v.ID = "v";
  v.Cells = std::vector<std::optional<std::string>>{std::nullopt, "c"};
  b.Views.push_back(v);
  const std::string once = base::json_encode(ToJSON(b));
  EXPECT_EQ(base::json_encode(ToJSON(DecodeBackup(once))), once);
  EXPECT_NE(once.find("\"created_at\":\"2026-03-03T14:05:00.5Z\""), std::string::npos);
  EXPECT_NE(once.find("\"detect_mask\":\"AQIDBA==\""), std::string::npos);

  // Lists may be null or missing.
  const Backup empty = DecodeBackup(R"({"version":1,"settings":null})");
  EXPECT_EQ(empty.Version, 1);
  EXPECT_TRUE(empty.Settings.empty() && empty.Pools.empty() && empty.Cameras.empty());

  const struct {
    const char* doc;
    const char* want;
  } bad[] = {
      {"[]", "json: неверное значение документа"},
      {"{\"version\":\"2\"}", "json: неверное значение version"},
      {"{\"version\":2.5}", "json: неверное значение version"},
      {"{\"pools\":{}}", "json: неверное значение pools"},
      {"{\"pools\":[{\"priority\":\"high\"}]}", "json: неверное значение pools[0].priority"},
      {"{\"cameras\":[{\"detect_mask\":\"***\"}]}",
       "json: cameras[0].detect_mask: illegal base64 data at input byte 0"},
      {"{\"views\":[{\"cells\":[1]}]}", "json: неверное значение views[0].cells"},
      {"{\"reactions\":[{\"days\":[70000]}]}", "json: неверное значение reactions[0].days"},
      {"{\"version\":", "json: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.doc);
    const std::string err = ErrorOf([&] { DecodeBackup(c.doc); });
    EXPECT_EQ(err.substr(0, std::string(c.want).size()), c.want) << err;
  }
}

}  // namespace
}  // namespace korvanta::store
