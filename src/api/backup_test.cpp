// Configuration backup and restore routes against the database: refused
// files change nothing, and a restore brings the channels and run-time
// settings in line through the application's hooks.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "api/accounts_test_support.h"
#include "camera/manager.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/reactions.h"
#include "store/settings.h"
#include "support/configdump.h"
#include "support/tempdir.h"
#include "tlsman/manager.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFileLimit = 33554432;

class Restore : public ::testing::Test {
 protected:
  Restore() : acc(db) {
    admin = acc.Session(acc.User("admin", acc.Role("admins", {{"system.admin", true}})));
    const base::Context& ctx = db.Ctx();
    base::RunSync(store::EnsureDefaultPool(ctx, db.DB(), dir.path()));
    store::Reaction rule;
    rule.Name = "Письмо";
    rule.EventType = "motion";
    rule.Action = "email";
    base::RunSync(store::SaveReaction(ctx, db.DB(), rule));
    base::RunSync(store::SetOverride(ctx, db.DB(), "system", "", "events.clock_jump_sec",
                                     config::Value(7), std::nullopt));
  }
  std::string camera(const std::string& name, bool enabled, const std::string& main) {
    std::map<std::string, std::string> streams;
    if (!main.empty()) streams["main"] = main;
    const std::string id =
        base::RunSync(store::AddCamera(db.Ctx(), db.DB(), name, "127.0.0.1", streams));
    if (!enabled) db.SQL().Exec("UPDATE cameras SET enabled = false WHERE id = $1", {id});
    return id;
  }
  void serve(RouterDeps d) { h.emplace(db.Shared(), std::move(d)); }
  Json download() {
    Reply r = Do(h->Port(), "GET", "/api/v1/system/backup", Cookie(admin));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }
  Reply upload(const std::string& body) {
    return Do(h->Port(), "POST", "/api/v1/system/restore", Cookie(admin), body);
  }
  std::string restores() {
    return *db.SQL().Value("SELECT count(*) FROM audit_log WHERE action = 'settings.restore'");
  }

  testing::StoreDatabase db;
  testing::TempDir dir;
  Accounts acc;
  std::string admin;
  std::optional<Harness> h;
};

TEST_F(Restore, RefusedFilesChangeNothing) {
  camera("Вход", true, "rtsp://127.0.0.1:1/a");
  camera("Двор", true, "rtsp://127.0.0.1:1/b");
  serve({});
  const Json doc = download();
  // Changes the restore would undo if any part of it were kept.
  db.SQL().Exec("UPDATE cameras SET name = name || ' 2'");
  db.SQL().Exec("UPDATE reactions SET cooldown_sec = 5");
  const auto before = testing::ConfigDump(db);

  auto edited = [&](const std::function<void(Json&)>& f) {
    Json d = doc;
    f(d);
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // the whole text, or its beginning
  } cases[] = {
      {"newer version", edited([](Json& d) { d["version"] = 3; }), 400,
       "копия от новой версии системы (3), эта понимает 2"},
      {"no version", edited([](Json& d) { d.erase("version"); }), 400, "это не файл настроек"},
      {"version zero", edited([](Json& d) { d["version"] = 0; }), 400, "это не файл настроек"},
      {"not JSON", doc.dump().substr(0, 40), 400, "это не файл настроек"},
      {"not an object", "[1]", 400, "это не файл настроек"},
      {"cameras of the wrong type", edited([](Json& d) { d["cameras"] = 5; }), 400,
       "это не файл настроек"},
      // The first camera would have been written before the second failed.
      {"one bad camera",
       edited([](Json& d) {
         d["cameras"][1]["schedule_id"] = "0b7a2f60-1111-4222-8333-944455556666";
       }),
       400, "камера Двор: "},
      {"unknown setting",
       edited([](Json& d) {
         d["settings"].push_back({{"scope", "system"}, {"key", "no.such_key"}, {"value", 1}});
       }),
       400, "неизвестная настройка no.such_key"},
      // The largest body the route reads is decoded.
      {"file of the largest size", std::string(kFileLimit - 2, ' ') + "{}", 400,
       "это не файл настроек"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = upload(c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.Error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(testing::ConfigDump(db), before);
  }

  // One byte more is refused by its declared length before the handler...
  const std::string head = "POST /api/v1/system/restore HTTP/1.1\r\nHost: x\r\nCookie: "
                           "korvanta_session=" + admin + "\r\nContent-Length: 33554433\r\n\r\n";
  const http::response<http::string_body> res = SendHead(h->Port(), head);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "{\"error\":\"запрос слишком велик\"}\n");

  // ...and without one, by the reading of the body.
  http::request<http::string_body> req{http::verb::post, "/api/v1/system/restore", 11};
  req.set(http::field::host, "x");
  req.set(http::field::cookie, "korvanta_session=" + admin);
  req.chunked(true);
  req.body() = std::string(kFileLimit + 1, ' ');
  const http::response<http::string_body> res2 = SendCut(h->Port(), req);
  EXPECT_EQ(res2.result_int(), 400);
  EXPECT_EQ(res2.body(), "{\"error\":\"http: request body too large\"}\n");

  EXPECT_EQ(testing::ConfigDump(db), before);
  EXPECT_EQ(restores(), "0");
}

TEST_F(Restore, StartsTheDocumentsCamerasInOrderAndReportsWhatFailed) {
  const std::string a = camera("А", true, "rtsp://127.0.0.1:1/a");
  camera("Б выключена", false, "rtsp://127.0.0.1:1/b");
  camera("В без потока", true, "");
  const std::string broken = camera("Сломанная", true, "rtsp://127.0.0.1:1/d");
  const std::string e = camera("Е", true, "rtsp://127.0.0.1:1/e");

  struct Start {
    std::string id, name, uri;
  };
  std::mutex mu;
  std::vector<Start> starts;
  RouterDeps d;
  d.startCamera = [&](base::Context, std::string id, std::string name,
                      std::string uri) -> awaitable<void> {
    {
      std::lock_guard<std::mutex> l(mu);
      starts.push_back({id, name, uri});
    }
    if (name == "Сломанная") throw base::Error("камера не отвечает");
    co_return;
  };
  d.reloadCatalog = [](base::Context) -> awaitable<void> {
    throw base::Error("бюджет не применён");
    co_return;
  };
  d.reloadExportLimits = [](base::Context) -> awaitable<void> {
    throw base::Error("неверные ограничения выгрузки");
    co_return;
  };
  // Let's Encrypt without a domain: stored, but the certificate manager refuses it.
  d.tls = std::make_shared<tlsman::Manager>(dir / "tls");
  serve(std::move(d));
  Json doc = download();
  ASSERT_EQ(doc["cameras"].size(), 5u);
  doc["settings"].push_back({{"scope", "system"}, {"key", "web.tls_mode"}, {"value", "letsencrypt"}});

  Reply r = upload(doc.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json want;
  want["problems"] = {"Ресурсные настройки сохранены, но не применены к работающему серверу",
                      "Ограничения выгрузок сохранены, но не применены",
                      "Настройки TLS сохранены, но не применены"};
  want["pools"] = 1;
  want["cameras"] = 5;
  want["settings"] = 2;
  want["schedules"] = doc["schedules"].size();
  want["reactions"] = 1;
  want["views"] = 0;
  want["started"] = 2;
  want["failed"] = {"Сломанная"};
  EXPECT_EQ(r.JSON(), want);
  // In document order; a disabled camera and one without a main stream
  // are not started.
  std::vector<std::string> order;
  for (const auto& c : doc["cameras"]) {
    if (c["enabled"] == true && c.contains("main") && c["main"] != "") order.push_back(c["id"]);
  }
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i].id, order[i]);
  std::set<std::string> started;
  for (const Start& s : starts) started.insert(s.id);
  EXPECT_EQ(started, (std::set<std::string>{a, broken, e}));
  for (const Start& s : starts) {
    if (s.id == a) {
      EXPECT_EQ(s.name, "А");
      EXPECT_EQ(s.uri, "rtsp://127.0.0.1:1/a");
    }
  }
  EXPECT_EQ(*db.SQL().Value("SELECT (details->>'камер') || '/' || (details->>'настроек') FROM "
                            "audit_log WHERE action = 'settings.restore' AND "
                            "object_type = 'system'"),
            "5/2");

  // Without a start hook the pass stops at the first camera to start.
  h.reset();
  serve({});
  Reply bare = upload(doc.dump());
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.JSON()["started"], 0);
  EXPECT_FALSE(bare.JSON().contains("failed"));
  EXPECT_FALSE(bare.JSON().contains("problems"));
}

TEST_F(Restore, AStopThatFailsNamesTheCameraAndLeavesItAsItIs) {
  const std::string stuck = camera("Зависшая", true, "rtsp://127.0.0.1:1/a");
  const std::string moved = camera("Перенесённая", true, "rtsp://127.0.0.1:1/b");
  base::Context root = base::Context().WithCancel();
  auto cams = std::make_shared<camera::Manager>(root, nullptr, nullptr);
  for (const std::string& id : {stuck, moved}) {
    camera::Options o;
    o.ID = id;
    o.Name = id;
    o.URL = "rtsp://127.0.0.1:1/a";
    cams->Start(std::move(o));
  }
  std::vector<std::string> started;
  RouterDeps d;
  d.cams = cams;
  d.stop = [&](std::string id) -> awaitable<void> {
    if (id == stuck) throw base::Error("канал не остановился");
    cams->Stop(id);
    co_return;
  };
  d.startCamera = [&](base::Context, std::string id, std::string, std::string) -> awaitable<void> {
    started.push_back(id);
    co_return;
  };
  serve(std::move(d));
  Reply r = upload(download().dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["started"], 1);
  EXPECT_EQ(r.JSON()["failed"], Json::array({"Зависшая"}));
  EXPECT_EQ(started, std::vector<std::string>{moved});
  EXPECT_NE(cams->Get(stuck), nullptr);
  EXPECT_EQ(cams->Get(moved), nullptr);
  h.reset();
  root.Cancel();
}

}  // namespace
}  // namespace korvanta::api
