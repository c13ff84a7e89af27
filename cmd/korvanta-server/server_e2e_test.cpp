// The server recording the test camera from start-up, as operators run it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/process.h"
#include "recorder/commit.h"
#include "store/cameras.h"
#include "support/storedb.h"
#include "support/testcamera.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



class ServerRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "korvanta-e2e-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    archive_ = dir_ + "/archive";
    testing::CameraOptions co;
    co.fps = 25;
    co.gop = 25;
    camera_.emplace(co);
    camera_id_ = base::RunSync(store::AddCamera(db_.Ctx(), db_.DB(), "Вход", "127.0.0.1",
                                                {{"main", camera_->Url()}}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ServerProcess> start() {
    WithoutUpdateChecks(db_.DSN());
    return std::make_unique<ServerProcess>(std::vector<std::string>{
        "-data", archive_, "-dsn", db_.DSN(), "-listen", "127.0.0.1:0"});
  }
  std::int64_t rows(const std::string& where) {
    return std::stoll(*db_.SQL().Value("SELECT count(*) FROM segments WHERE " + where));
  }

  // Every row's marker agrees with it and the file holds at least its bytes.
  void expectRowsMatchTheFiles() {
    auto all = db_.SQL().Rows(
        "SELECT path, size_bytes, frame_count, active FROM segments ORDER BY ts_start");
    ASSERT_FALSE(all.empty());
    for (const auto& r : all) {
      const std::string file = archive_ + "/" + *r[0];
      recorder::Segment m = recorder::ReadCommit(file);
      EXPECT_EQ(std::to_string(m.Bytes), *r[1]) << file;
      EXPECT_EQ(std::to_string(m.Frames), *r[2]) << file;
      EXPECT_EQ(m.Active ? "t" : "f", *r[3]) << file;
      EXPECT_GE(static_cast<std::int64_t>(fs::file_size(file)), m.Bytes) << file;
      EXPECT_EQ(r[0]->rfind(camera_id_ + "/main/", 0), 0u) << *r[0];
    }
  }

  testing::StoreDatabase db_;
  std::optional<testing::TestCamera> camera_;
  std::string camera_id_;
  std::string dir_, archive_;
};

TEST_F(ServerRecording, RecordsFromStartUpAndClosesOnStop) {
  auto server = start();
  // Interim commits reach the catalogue every 2 s while the file grows.
  ASSERT_TRUE(
      testing::Eventually([&] { return rows("active AND frame_count >= 50") > 0; }, 30s))
      << server->Log();
  expectRowsMatchTheFiles();

  server->Terminate();
  EXPECT_EQ(server->Wait().exit_code, 0) << server->Log();
  std::string log = server->Log();
  EXPECT_EQ(log.find("требуется сверка"), std::string::npos) << log;
  EXPECT_NE(log.find("канал запущен"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_EQ(rows("active"), 0);
  expectRowsMatchTheFiles();
}

TEST_F(ServerRecording, DatabaseGoneAtShutDownIsReported) {
  auto server = start();
  ASSERT_TRUE(testing::Eventually([&] { return rows("frame_count > 0") > 0; }, 30s))
      << server->Log();
  // The database goes away for the server: no new sessions, the open ones ended.
  testing::SyncConn admin(testing::ClusterDSN());
  std::string name = *db_.SQL().Value("SELECT current_database()");
  admin.Exec("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS false");
  admin.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
             "'");
  server->Terminate();
  EXPECT_EQ(server->Wait().exit_code, 0) << server->Log();
  EXPECT_NE(server->Log().find("каталог не завершён при остановке; требуется сверка"),
            std::string::npos)
      << server->Log();
  admin.Exec("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS true");
  testing::SyncConn sql(db_.DSN());
  // The last file's marker is final even though its row is not.
  auto paths = sql.Rows("SELECT path FROM segments");
  ASSERT_FALSE(paths.empty());
  bool final_marker = false;
  for (const auto& p : paths) {
    if (!recorder::ReadCommit(archive_ + "/" + *p[0]).Active) final_marker = true;
  }
  EXPECT_TRUE(final_marker);
}

}  // namespace
}  // namespace korvanta::server
