// Preset tours of a running server: resumed at start-up and started through
// the API, moving the test ONVIF device with the main stream's credentials.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/asio.h"
#include "exports_e2e_support.h"
#include "loopback_test_support.h"
#include "store/cameras.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/testdevice.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;

class ServerTours : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "korvanta-tours-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A disabled camera (no channel runs) with its ONVIF address.
  std::string addCamera(const std::string& name, const std::string& mainURI, bool ptz,
                        const std::string& xaddr) {
    std::string id = base::RunSync(
        store::AddCamera(db_.Ctx(), db_.DB(), name, "127.0.0.1", {{"main", mainURI}}));
    db_.SQL().Exec(
        "UPDATE cameras SET enabled = false, ptz_supported = $1, onvif_xaddr = $2 WHERE id = $3",
        {ptz ? "true" : "false", xaddr, id});
    return id;
  }
  void addTour(const std::string& cam, const std::string& name, const std::string& steps) {
    db_.SQL().Exec(
        "INSERT INTO ptz_tours (camera_id, name, steps, running) VALUES ($1, $2, $3::jsonb, true)",
        {cam, name, steps});
  }

  testing::StoreDatabase db_;
  std::string dir_;
};

nlohmann::json moves(testing::TestDevice& d) {
  return nlohmann::json::parse(testing::HttpExchange(d.Port(), "GET", "/control/moves", ""));
}

TEST_F(ServerTours, RunningToursGoOnAfterAStart) {
  const std::string pass = "p@ss:w";
  testing::TestDevice ptz({"admin", pass, "rtsp://127.0.0.1:1/cam", ""});
  testing::TestDevice fixed({"admin", pass, "rtsp://127.0.0.1:1/cam", ""});
  const std::string uri = "rtsp://admin:p%40ss%3Aw@127.0.0.1:1/cam";
  const std::string a = addCamera("Ворота", uri, true, ptz.DeviceURL());
  const std::string b = addCamera("Стена", uri, false, fixed.DeviceURL());
  const std::string c = addCamera("Крыша", uri, true, ptz.DeviceURL());
  addTour(a, "Периметр", R"([{"preset": "2", "dwell_sec": 0}, {"preset": "1", "dwell_sec": 1}])");
  addTour(b, "Стена-обход", R"([{"preset": "1", "dwell_sec": 1}])");
  addTour(c, "Пустой", "[]");

  ServerProcess srv({"-data", dir_ + "/archive", "-dsn", db_.DSN(), "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(srv.SeenInLog("msg=\"обход продолжен после перезапуска\" обход=Периметр камера=" + a +
                            " положений=2"))
      << srv.Log();
  ASSERT_TRUE(testing::Eventually([&] { return moves(ptz).size() >= 3; }, std::chrono::seconds(20)))
      << srv.Log();
  nlohmann::json m = moves(ptz);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i]["action"], "GotoPreset");
    EXPECT_EQ(m[i]["preset"], i % 2 == 0 ? "2" : "1") << m.dump();
    EXPECT_EQ(m[i]["profile"], "main");
  }
  for (const auto& r : ptz.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;

  ASSERT_TRUE(srv.SeenInLog("не поворотная")) << srv.Log();
  EXPECT_NE(srv.Log().find("камера «Стена» не поворотная"), std::string::npos) << srv.Log();
  EXPECT_TRUE(fixed.Requests().empty());
  EXPECT_EQ(srv.Log().find("обход=Пустой"), std::string::npos) << srv.Log();
}

// A tour started through the API outlives the request, moves the device
// with the camera's own credentials, and ends when it is deleted.
TEST_F(ServerTours, ATourStartedThroughTheAPIRunsUntilDeleted) {
  WithoutUpdateChecks(db_.DSN());
  base::RunSync(store::EnsureRoles(db_.Ctx(), db_.DB()));
  const std::string password = "correct horse 1";
  base::RunSync(store::EnsureAdmin(db_.Ctx(), db_.DB(), "admin", password));
  testing::TestDevice ptz({"admin", "p@ss", "rtsp://127.0.0.1:1/cam", ""});
  const std::string cam =
      addCamera("Ворота", "rtsp://admin:p%40ss@127.0.0.1:1/cam", true, ptz.DeviceURL());
  const int port = looptest::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess srv({"-data", dir_ + "/archive", "-dsn", db_.DSN(), "-listen",
                     "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(testing::Eventually([&] { return srv.SeenInLog("интерфейс слушает"); },
                                  std::chrono::seconds(60)))
      << srv.Log();
  const std::string token = signIn(base, "admin", password);
  ASSERT_NE(token, "");
  auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
    return curlAPI(method, base + "/api/v1/cameras/" + cam + "/tours" + path, token, body);
  };

  CurlReply r = api("POST", "",
                    R"({"name": "Периметр", "steps": [{"preset": "2", "dwell_sec": 0},
                        {"preset": "1", "dwell_sec": 0}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = nlohmann::json::parse(r.body)["id"];
  r = api("POST", "/" + id + "/run", R"({"run": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(testing::Eventually([&] { return moves(ptz).size() >= 3; }, std::chrono::seconds(20)))
      << srv.Log();
  const nlohmann::json m = moves(ptz);
  EXPECT_EQ(m[0]["preset"], "2");
  EXPECT_EQ(m[1]["preset"], "1");
  for (const auto& q : ptz.Requests()) EXPECT_EQ(q.auth, "ok") << q.action;
  r = api("GET", "", "");
  EXPECT_EQ(nlohmann::json::parse(r.body)["tours"][0]["running"], true) << r.body;

  r = api("DELETE", "/" + id, "");
  ASSERT_EQ(r.status, 200) << r.body;
  // A move already on its way may still arrive; none after it.
  const std::size_t seen = moves(ptz).size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(moves(ptz).size(), seen + 1);
  EXPECT_EQ(api("GET", "", "").body, "{\"tours\":[]}\n");
}

}  // namespace
}  // namespace korvanta::server
