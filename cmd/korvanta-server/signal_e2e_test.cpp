// The server's signal-loss watcher against the test camera killed by its
// pid and brought back on its port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/asio.h"
#include "server_process_test.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

using namespace std::chrono_literals;

TEST(SignalLoss, CameraKilledAndBack) {
  testing::StoreDatabase db;
  testing::TempDir dir;
  std::optional<testing::TestCamera> camera;
  camera.emplace();
  const int port = camera->Port();
  const std::string id = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Вход", "127.0.0.1", {{"main", camera->Url()}}));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", id,
                                   "events.signal_lost_after_sec", 5, std::nullopt));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "",
                                   "stream.reconnect_max_delay_sec", 5, std::nullopt));
  ServerProcess server({"-data", dir / "archive", "-dsn", db.DSN(), "-listen", "127.0.0.1:0"});
  auto count = [&](const std::string& type) {
    return std::stoi(*db.SQL().Value(
        "SELECT count(*) FROM events WHERE type = $1 AND camera_id = $2::uuid", {type, id}));
  };
  // Recording first: the channel has had frames.
  ASSERT_TRUE(testing::Eventually(
      [&] { return *db.SQL().Value("SELECT count(*) FROM segments") != "0"; }, 30s))
      << server.Log();

  ASSERT_EQ(::kill(camera->Pid(), SIGKILL), 0);
  camera.reset();
  ASSERT_TRUE(testing::Eventually([&] { return count("signal_lost") > 0; }, 30s)) << server.Log();
  auto lost = db.SQL().Rows(
      "SELECT severity, payload->>'имя', (payload->>'молчит_секунд')::int FROM events "
      "WHERE type = 'signal_lost'");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(*lost[0][0], "warning");
  EXPECT_EQ(*lost[0][1], "Вход");
  EXPECT_GE(std::stoi(*lost[0][2]), 5);

  testing::CameraOptions again;
  again.port = port;
  camera.emplace(again);
  ASSERT_TRUE(testing::Eventually([&] { return count("signal_restored") > 0; }, 60s))
      << server.Log();
  EXPECT_EQ(count("signal_lost"), 1);
  EXPECT_EQ(count("signal_restored"), 1);
  EXPECT_EQ(*db.SQL().Value("SELECT severity FROM events WHERE type = 'signal_restored'"),
            "info");
}

}  // namespace
}  // namespace korvanta::server
