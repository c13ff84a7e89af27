// Preset tours of a running server: resumed at start-up, moving the test
// ONVIF device through its presets with the main stream's credentials.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/asio.h"
#include "store/cameras.h"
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

}  // namespace
}  // namespace korvanta::server
