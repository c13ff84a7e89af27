// The configuration backup of a running server: its file name in UTC
// whatever the host's zone, its copy in a fresh database, and a restore
// that brings the running channels in line.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts_test_support.h"
#include "base/format.h"
#include "store/cameras.h"
#include "store/reactions.h"
#include "store/settings.h"
#include "store/tours.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"
#include "exports_e2e_support.h"
#include "loopback_test_support.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using korvanta::testing::Eventually;

constexpr const char* kAdminPassword = "correct horse 1";

class ServerBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    WithoutUpdateChecks(db_.DSN());
    base::RunSync(store::EnsureRoles(db_.Ctx(), db_.DB()));
    base::RunSync(store::EnsureAdmin(db_.Ctx(), db_.DB(), "admin", kAdminPassword));
    fs::create_directories(archive());
    port_ = looptest::freePort();
  }
  std::string archive() const { return dir_.path() + "/archive"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string camera(const std::string& name, const std::string& main) {
    return base::RunSync(
        store::AddCamera(db_.Ctx(), db_.DB(), name, "127.0.0.1", {{"main", main}}));
  }
  // The server in the given time zone, signed in as admin.
  void start(const std::string& zone) {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-data", archive(), "-dsn", db_.DSN(), "-listen",
                                 "127.0.0.1:" + std::to_string(port_)},
        std::vector<std::string>{"/usr/bin/env", "TZ=" + zone});
    ASSERT_TRUE(Eventually(
        [&] { return server_->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
        << server_->Log();
    token_ = signIn(base(), "admin", kAdminPassword);
    ASSERT_NE(token_, "");
  }
  CurlReply api(const std::string& method, const std::string& path, const std::string& body = "") {
    return curlAPI(method, base() + "/api/v1/" + path, token_, body);
  }
  bool running(const std::string& id) {
    const nlohmann::json st = api("GET", "system/status").JSON();
    if (!st.is_object() || !st["cameras"].is_array()) return false;
    for (const auto& c : st["cameras"]) {
      if (c["id"] == id) return c.value("running", false);
    }
    return false;
  }

  korvanta::testing::StoreDatabase db_;
  korvanta::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(ServerBackup, FileIsNamedInUTCAndRestoresIntoAFreshDatabase) {
  const base::Context& ctx = db_.Ctx();
  // Disabled: what is copied matters here, not what runs.
  const std::string gate = camera("Ворота", "rtsp://user:pw@127.0.0.1:1/main");
  const std::string yard = camera("Двор", "rtsp://127.0.0.1:1/yard");
  db_.SQL().Exec("UPDATE cameras SET enabled = false");
  store::Bytes mask(store::kDetectMaskBytes, 0);
  mask[3] = 0x7e;
  base::RunSync(store::SetDetectMask(ctx, db_.DB(), gate, mask));
  base::RunSync(store::SetPTZ(ctx, db_.DB(), gate, true, "http://127.0.0.1:1/onvif/device_service"));
  store::Tour tour;
  tour.CameraID = gate;
  tour.Name = "Обход";
  tour.Steps = std::vector<store::TourStep>{{"1", 10}, {"2", 5}};
  base::RunSync(store::SaveTour(ctx, db_.DB(), tour));
  base::RunSync(store::SetOverride(ctx, db_.DB(), "camera", yard, "detect.analysis_fps",
                                   config::Value(2.5), std::nullopt));
  store::Reaction rule;
  rule.Name = "Вызов";
  rule.EventType = "motion";
  rule.Action = "webhook";
  rule.Params = {{"url", "http://127.0.0.1:1/"}, {"token", "секрет"}};
  base::RunSync(store::SaveReaction(ctx, db_.DB(), rule));

  start("Asia/Vladivostok");
  CurlReply r = api("GET", "system/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
  const Json doc = Json::parse(r.body);
  const std::string created = doc["created_at"];
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.back(), 'Z');
  const base::Time at = base::ParseRFC3339(created);
  auto name = [](const base::Civil& c) {
    return base::sprintf("korvanta-%04d-%02d-%02d-%02d%02d.json", c.year, c.month, c.day, c.hour,
                         c.minute);
  };
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + name(at.UTC()) + "\"");
  // Vladivostok is ten hours east: its local clock would give another name.
  EXPECT_NE(name(at.UTC()), name(at.In(10 * 3600)));
  EXPECT_EQ(r.body.rfind("{\n  \"version\": 2,\n  \"created_at\": \"", 0), 0u) << r.body;
  EXPECT_EQ(r.body.back(), '}');
  EXPECT_EQ(doc["cameras"].size(), 2u);
  EXPECT_EQ(*db_.SQL().Value("SELECT (details->>'камер') || '/' || (details->>'настроек') FROM "
                             "audit_log WHERE action = 'settings.backup' AND object_type = 'system'"),
            "2/" + std::to_string(doc["settings"].size()));

  // Into a fresh database, and out again: the same document.
  korvanta::testing::StoreDatabase fresh;
  api::apitest::Accounts acc(fresh);
  const std::string admin =
      acc.Session(acc.User("admin", acc.Role("admins", {{"system.admin", true}})));
  api::apitest::Harness other(fresh.Shared(), api::RouterDeps{});
  api::apitest::Reply restored =
      api::apitest::Do(other.Port(), "POST", "/api/v1/system/restore", api::apitest::Cookie(admin), r.body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.JSON()["cameras"], 2);
  api::apitest::Reply again =
      api::apitest::Do(other.Port(), "GET", "/api/v1/system/backup", api::apitest::Cookie(admin));
  ASSERT_EQ(again.status, 200) << again.body;
  Json a = doc, b = Json::parse(again.body);
  for (Json* d : {&a, &b}) {
    d->erase("created_at");
    d->erase("server");
  }
  EXPECT_EQ(b, a) << again.body;
}

TEST_F(ServerBackup, RestoreStopsADisabledCameraAndStartsTheOthers) {
  korvanta::testing::CameraOptions opts;
  opts.also_paths = {"/b"};
  korvanta::testing::TestCamera cam(opts);
  const std::string a = camera("А", cam.Url());
  const std::string b = camera("Б", "rtsp://127.0.0.1:" + std::to_string(cam.Port()) + "/b");
  start("UTC");
  ASSERT_TRUE(Eventually([&] { return running(a) && running(b); }, 30s)) << server_->Log();

  CurlReply r = api("GET", "system/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = Json::parse(r.body);
  for (auto& c : doc["cameras"]) {
    if (c["id"] == a) c["enabled"] = false;
  }
  CurlReply off = api("POST", "system/restore", doc.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  Json rep = Json::parse(off.body);
  EXPECT_EQ(rep["cameras"], 2);
  EXPECT_EQ(rep["started"], 1);
  EXPECT_FALSE(rep.contains("failed")) << off.body;
  EXPECT_FALSE(rep.contains("problems")) << off.body;
  // Stopped before the answer; the other one started again.
  EXPECT_FALSE(running(a));
  EXPECT_TRUE(running(b));
  EXPECT_EQ(*db_.SQL().Value("SELECT enabled::text FROM cameras WHERE id = $1", {a}), "false");

  for (auto& c : doc["cameras"]) c["enabled"] = true;
  CurlReply on = api("POST", "system/restore", doc.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Json::parse(on.body)["started"], 2);
  EXPECT_TRUE(running(a));
  EXPECT_TRUE(running(b));
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*) FROM audit_log WHERE action = 'settings.restore'"),
            "2");
}

}  // namespace
}  // namespace korvanta::server
