// The catalogue rebuilt from the archive files at start-up after the
// server died mid-recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/asio.h"
#include "recorder/commit.h"
#include "store/cameras.h"
#include "support/storedb.h"
#include "support/testcamera.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServerReconcile, RowsComeBackFromTheMarkersAfterAKill) {
  testing::StoreDatabase db;
  std::string tmpl = ::testing::TempDir() + "korvanta-e2e-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::string dir = tmpl, archive = dir + "/archive";
  testing::CameraOptions co;
  co.fps = 25;
  co.gop = 25;
  testing::TestCamera cam(co);
  const std::string id = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Вход", "127.0.0.1", {{"main", cam.Url()}}));
  const std::vector<std::string> args = {"-data", archive, "-dsn", db.DSN(), "-listen",
                                         "127.0.0.1:0"};
  const auto rows = [&](const std::string& where) {
    return std::stoll(*db.SQL().Value("SELECT count(*) FROM segments WHERE " + where));
  };

  auto server = std::make_unique<ServerProcess>(args);
  // A file well under way (files last at least a minute: this one is cut).
  ASSERT_TRUE(testing::Eventually([&] { return rows("active AND frame_count >= 75") > 0; }, 30s))
      << server->Log();
  server->KillHard();
  server->Wait();
  db.SQL().Exec("DELETE FROM segments");

  // Every file with a marker, as the dead server left them.
  std::map<std::string, recorder::Segment> markers;
  for (const auto& e : fs::recursive_directory_iterator(archive + "/" + id)) {
    const std::string p = e.path().string();
    if (!p.ends_with(".m4s")) continue;
    if (!fs::exists(recorder::CommitPath(p))) continue;
    markers[fs::relative(p, archive).string()] = recorder::ReadCommit(p);
  }
  ASSERT_GE(markers.size(), 1u);
  bool was_writing = false;
  for (const auto& [path, m] : markers) was_writing = was_writing || m.Active;
  EXPECT_TRUE(was_writing) << "the kill came while a file was being written";

  server = std::make_unique<ServerProcess>(args);
  ASSERT_TRUE(server->SeenInLog("сверка архива нашла расхождения")) << server->Log();
  const std::string log = server->Log();
  // The new recording may have a file of its own by then.
  EXPECT_THAT(log, ::testing::HasSubstr(" забыто=0 испорчено=0 отложено=0"));
  for (const auto& [path, m] : markers) {
    SCOPED_TRACE(path);
    const auto got = db.SQL().Rows(
        "SELECT size_bytes, frame_count, keyframes, active, "
        "(extract(epoch FROM ts_start) * 1000000)::bigint, "
        "(extract(epoch FROM ts_end) * 1000000)::bigint FROM segments WHERE path = $1",
        {path});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0][0], std::to_string(m.Bytes));
    EXPECT_EQ(*got[0][1], std::to_string(m.Frames));
    EXPECT_EQ(*got[0][2], std::to_string(m.Keyframes));
    EXPECT_EQ(*got[0][3], "f") << "no recorder holds it any more: closed";
    EXPECT_EQ(*got[0][4], std::to_string(m.Start.UnixMicro()));
    EXPECT_EQ(*got[0][5], std::to_string(m.End.UnixMicro()));
  }
  server->Terminate();
  EXPECT_EQ(server->Wait().exit_code, 0) << server->Log();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanta::server
