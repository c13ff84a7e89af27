// Detectors and camera alarms of a running server: motion, sabotage and
// alarm-input rows from the test camera and the test ONVIF device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app.h"
#include "alarms/puller.h"
#include "base/asio.h"
#include "base/log.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/storedb.h"
#include "support/testcamera.h"
#include "support/testdevice.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of pid whose command is the decoder.
std::set<int> decoderChildren(int pid) {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.find("ffmpeg") != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  return close != std::string::npos && line[close + 2] != 'Z';
}

class ServerDetectors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "korvanta-det-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string addCamera(const std::string& name, const std::string& url) {
    return base::RunSync(store::AddCamera(db_.Ctx(), db_.DB(), name, "127.0.0.1", {{"main", url}}));
  }
  void set(const std::string& id, const std::string& key, config::Value v) {
    base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "camera", id, key, v, std::nullopt));
  }
  void setXAddr(const std::string& id, const std::string& xaddr) {
    db_.SQL().Exec("UPDATE cameras SET onvif_xaddr = $1 WHERE id = $2", {xaddr, id});
  }
  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", dir_ + "/archive", "-dsn", db_.DSN(), "-listen", "127.0.0.1:0"});
  }
  std::int64_t events(const std::string& where) {
    return std::stoll(*db_.SQL().Value("SELECT count(*) FROM events WHERE " + where));
  }

  testing::StoreDatabase db_;
  std::string dir_;
};

TEST_F(ServerDetectors, CameraAlarmsBecomeEvents) {
  const std::string pass = "p@ss:w/rd";
  testing::CameraOptions co;
  co.user = "admin";
  co.password = pass;
  testing::TestCamera camera(co);
  testing::TestDevice on({"admin", pass, camera.Url(), ""});
  testing::TestDevice off({"admin", pass, camera.Url(), ""});
  const std::string a = addCamera("Ворота", camera.Url());
  setXAddr(a, on.DeviceURL());
  const std::string b = addCamera("Склад", camera.Url());
  setXAddr(b, off.DeviceURL());
  set(b, "events.camera_alarms", false);

  auto server = start();
  ASSERT_TRUE(testing::Eventually([&] { return on.Count("PullMessages") >= 1; }, 30s))
      << server->Log();
  auto notify = [&](const std::string& topic, const std::string& state) {
    nlohmann::json j = {{"topic", topic},
                        {"source", {{"InputToken", "вход-1"}}},
                        {"data", {{"LogicalState", state}}}};
    on.Control("notify", j.dump());
  };
  notify("tns1:Device/Trigger/DigitalInput", "true");
  ASSERT_TRUE(testing::Eventually([&] { return events("type = 'alarm_input'") == 1; }, 20s));
  notify("tns1:Device/Trigger/DigitalInput", "false");
  notify("tns1:Vendor/Strange/Thing", "true");
  notify("tns1:Vendor/Strange/Thing", "false");
  ASSERT_TRUE(testing::Eventually([&] { return events("type = 'alarm_input'") == 2; }, 20s));
  ASSERT_TRUE(server->SeenInLog("камера сообщает тему, которую система не разбирает"));

  auto rows = db_.SQL().Rows(
      "SELECT severity, payload->>'датчик', payload->>'источник', payload->>'состояние', "
      "payload->>'тема', camera_id::text FROM events WHERE type = 'alarm_input' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> first = {"warning", "digital_input", "вход-1", "тревога",
                                    "tns1:Device/Trigger/DigitalInput", a};
  std::vector<std::string> second = {"info", "digital_input", "вход-1", "снята",
                                     "tns1:Device/Trigger/DigitalInput", a};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(*rows[0][i], first[i]);
    EXPECT_EQ(*rows[1][i], second[i]);
  }
  for (const auto& r : on.Requests()) EXPECT_EQ(r.auth, "ok") << r.action;

  server->Terminate();
  EXPECT_EQ(server->Wait().exit_code, 0) << server->Log();
  std::string log = server->Log();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("камера сообщает тему", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_TRUE(testing::Eventually([&] { return on.Count("Unsubscribe") >= 1; }));
  EXPECT_TRUE(off.Requests().empty());
}

TEST_F(ServerDetectors, MotionSabotageAndSceneRows) {
  testing::CameraOptions co;
  co.background = "0xff808080";  // a lit scene: the ball alone is no sabotage
  testing::TestCamera camera(co);
  const std::string id = addCamera("Двор", camera.Url());
  set(id, "detect.sabotage_hold_sec", 2);
  set(id, "detect.analysis_fps", 5);
  set(id, "recording.mode", "motion");

  auto server = start();
  std::set<int> decoders;
  ASSERT_TRUE(testing::Eventually([&] {
    decoders = decoderChildren(server->Pid());
    return !decoders.empty();
  }, 30s)) << server->Log();
  // Let the ball move, then cover the lens: motion ends, sabotage follows.
  std::this_thread::sleep_for(4s);
  camera.SwitchPattern();
  ASSERT_TRUE(testing::Eventually([&] { return events("type = 'motion'") >= 1; }, 30s))
      << server->Log();
  ASSERT_TRUE(testing::Eventually([&] { return events("type = 'sabotage'") >= 1; }, 30s))
      << server->Log();
  camera.SwitchPattern();
  ASSERT_TRUE(testing::Eventually([&] { return events("type = 'scene_ok'") >= 1; }, 30s))
      << server->Log();

  auto motion = db_.SQL().Rows(
      "SELECT (payload->>'duration_sec')::float8, extract(epoch FROM ts_end - ts)::float8, "
      "severity, (payload->>'peak_percent')::float8 FROM events WHERE type = 'motion'");
  for (const auto& r : motion) {
    EXPECT_NEAR(std::stod(*r[0]), std::stod(*r[1]), 1e-6);
    EXPECT_GT(std::stod(*r[0]), 0);
    EXPECT_EQ(*r[2], "info");
    EXPECT_GT(std::stod(*r[3]), 0);
  }
  auto sab = db_.SQL().Rows(
      "SELECT severity, payload->>'причина', (payload->>'яркость')::int FROM events "
      "WHERE type IN ('sabotage', 'scene_ok') ORDER BY id");
  ASSERT_GE(sab.size(), 2u);
  EXPECT_EQ(*sab[0][0], "warning");
  EXPECT_EQ(*sab[0][1], "объектив перекрыт");
  EXPECT_LT(std::stoi(*sab[0][2]), 18);
  EXPECT_EQ(*sab.back()[0], "info");
  EXPECT_EQ(*sab.back()[1], "сцена в норме");

  // The motion index holds whole records on the camera's pool.
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/archive/" + id + "/motion")) {
    if (e.path().extension() == ".midx") bytes += e.file_size();
  }
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(bytes % detect::kRecordSize, 0u);

  server->Terminate();
  EXPECT_EQ(server->Wait().exit_code, 0) << server->Log();
  for (int pid : decoders) EXPECT_FALSE(alive(pid)) << pid;
}

// The application object alone: mask lengths and when no puller starts.
class AppDetectors : public ::testing::Test {
 protected:
  testing::StoreDatabase db_;
  base::Context root_ = base::Context().WithCancel();
};

TEST_F(AppDetectors, MaskIsCutOrZeroFilledTo38Bytes) {
  App app(db_.Shared(), root_);
  std::string id = base::RunSync(
      store::AddCamera(db_.Ctx(), db_.DB(), "К", "127.0.0.1", {{"main", "rtsp://127.0.0.1:1/x"}}));
  for (std::size_t n : {0, 10, 38, 50}) {
    store::Bytes mask(n);
    for (std::size_t i = 0; i < n; ++i) mask[i] = static_cast<std::uint8_t>(i + 1);
    base::RunSync(store::SetDetectMask(db_.Ctx(), db_.DB(), id, mask));
    config::Chain c = base::RunSync(store::CameraChain(db_.Ctx(), db_.DB(), id));
    DetectorParams p = base::RunSync(app.detectorParams(db_.Ctx(), id, c));
    for (std::size_t i = 0; i < detect::kMaskBytes; ++i) {
      EXPECT_EQ(p.Params.Mask[i], i < n ? i + 1 : 0) << n << " " << i;
    }
    EXPECT_EQ(p.Params.Cooldown, 3s);
    EXPECT_EQ(p.Sabotage.Hold, 10s);
  }
  // No detector runs: reload changes nothing and fails nothing.
  base::RunSync(app.reloadDetector(db_.Ctx(), id));
  EXPECT_FALSE(app.detectorStats(id).second);
}

TEST_F(AppDetectors, PullerOnlyWithAnAddressAndCredentialsFromTheLastMain) {
  App app(db_.Shared(), root_);
  store::CameraDetail d;
  d.ID = "c1";
  app.startAlarms(d);
  EXPECT_FALSE(app.AlarmsRunning("c1"));

  std::vector<store::Stream> streams = {
      {"c1", "main", "rtsp://first:one@h/a", "", 0, 0, 0, 0, ""},
      {"c1", "sub", "rtsp://sub:two@h/b", "", 0, 0, 0, 0, ""},
      {"c1", "main", "rtsp://us%40er:p%3Aw%2F@h:554/c", "", 0, 0, 0, 0, ""},
      {"c1", "main", "rtsp://h/nocreds", "", 0, 0, 0, 0, ""},
      {"c1", "main", "rtsp://bad:%zz@h/d", "", 0, 0, 0, 0, ""},
  };
  EXPECT_EQ(mainCredentials(streams), std::make_pair(std::string("us@er"), std::string("p:w/")));
  EXPECT_EQ(mainCredentials({}), std::make_pair(std::string(), std::string()));
}

TEST_F(AppDetectors, UnknownTopicsLoggedOncePerCameraWithinABound) {
  App app(db_.Shared(), root_);
  std::string path = ::testing::TempDir() + "korvanta-topics-" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  base::log::SetOutputFd(fd);
  app.noteUnknownTopic("c1", "tns1:A");
  app.noteUnknownTopic("c1", "tns1:A");
  app.noteUnknownTopic("c2", "tns1:A");
  // A topic past the fixed length counts by its cut form.
  app.noteUnknownTopic("c1", std::string(alarms::kMaxTopic, 'x') + "1");
  app.noteUnknownTopic("c1", std::string(alarms::kMaxTopic, 'x') + "2");
  for (std::size_t i = 0; i < kMaxSeenTopics; ++i) app.noteUnknownTopic("c3", std::to_string(i));
  app.noteUnknownTopic("c1", "tns1:Late");  // the set is full: not logged
  app.noteUnknownTopic("c1", "tns1:A");
  base::log::SetOutputFd(2);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  std::size_t lines = 0, late = 0, cut = 0;
  while (std::getline(in, line)) {
    lines += line.find("камера сообщает тему") != std::string::npos;
    late += line.find("tns1:Late") != std::string::npos;
    cut += line.find(std::string(64, 'x')) != std::string::npos;
  }
  fs::remove(path);
  EXPECT_EQ(lines, kMaxSeenTopics);  // 3 above, then the rest of the set for c3
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(cut, 1u);
}

}  // namespace
}  // namespace korvanta::server
