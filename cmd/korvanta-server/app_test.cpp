// The application hooks driving real channels against the test camera.
#include "app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/server.h"
#include "auth/user.h"
#include "base/asio.h"
#include "base/json.h"
#include "events/vocabulary.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/testcamera.h"
#include "volume/volume.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files recorded under dir, recursively.
int segmentFiles(const std::string& dir) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".m4s") ++n;
  }
  return n;
}

class AppHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "korvanta-app-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    fs::create_directories(dir_ + "/a");
    fs::create_directories(dir_ + "/b");
    auto& ctx = db_.Ctx();
    pool_a_ = base::RunSync(store::EnsureDefaultPool(ctx, db_.DB(), dir_ + "/a"));
    pool_b_ = base::RunSync(store::CreatePool(ctx, db_.DB(), "Запасное", dir_ + "/b", 0));
    camera_.emplace(testing::CameraOptions{});
    id_ = base::RunSync(
        store::AddCamera(ctx, db_.DB(), "Склад", "127.0.0.1", {{"main", camera_->Url()}}));

    bus_ = std::make_unique<events::Bus>([this](base::Context, store::Event e) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
      return noop();
    });
    rt_ = std::make_unique<base::Runtime>(2);
    base::Spawn(*rt_, bus_->Run(root_), "bus");
    app_ = std::make_unique<App>(db_.Shared(), root_);
    cams_ = camera::NewManager(root_, {}, [this](const recorder::Segment& s) {
      app_->onSegment(s);
    });
    app_->SetManager(cams_.get());
    app_->SetBus(bus_.get());
  }
  void TearDown() override {
    root_.Cancel();
    cams_->Wait();
    rt_.reset();
    fs::remove_all(dir_);
  }
  static boost::asio::awaitable<void> noop() { co_return; }
  std::vector<store::Event> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  void setCamera(const std::string& key, config::Value v) {
    base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "camera", id_, key, v, std::nullopt));
  }

  testing::StoreDatabase db_;
  base::Context root_ = base::Context().WithCancel();
  std::string dir_, pool_a_, pool_b_, id_;
  std::optional<testing::TestCamera> camera_;
  std::mutex mu_;
  std::vector<store::Event> events_;
  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<App> app_;
  std::unique_ptr<camera::Manager> cams_;
};

TEST_F(AppHooks, FallbackPoolRecordsAndRaisesStorageError) {
  // The default pool's volume marker is gone: it is never written to.
  fs::remove(dir_ + "/a/" + std::string(volume::kMarkerName));
  base::RunSync(app_->startCamera(db_.Ctx(), id_, "Склад", camera_->Url()));
  EXPECT_EQ(app_->WritingPool(id_), pool_b_);
  EXPECT_TRUE(app_->PendingStarts().empty());
  ASSERT_TRUE(testing::Eventually([&] { return !seen().empty(); }));
  auto e = seen().front();
  EXPECT_EQ(e.Type, events::kTypeStorageError);
  EXPECT_EQ(e.Severity, "warning");
  EXPECT_EQ(e.CameraID, id_);
  EXPECT_EQ(e.Payload.at(events::kKeyWritingTo).String(), "Запасное");
  EXPECT_TRUE(testing::Eventually([&] { return segmentFiles(dir_ + "/b/" + id_) > 0; }));
  EXPECT_EQ(segmentFiles(dir_ + "/a"), 0);

  // A second start of the running camera leaves it as it is.
  std::string err = testing::ErrorOf(
      [&] { base::RunSync(app_->startCamera(db_.Ctx(), id_, "Склад", camera_->Url())); });
  EXPECT_EQ(err, "канал " + id_ + " уже запущен");
  EXPECT_TRUE(app_->PendingStarts().empty());
}

TEST_F(AppHooks, ReloadRestartAndStopFollowTheSettings) {
  base::RunSync(app_->startCamera(db_.Ctx(), id_, "Склад", camera_->Url()));
  EXPECT_EQ(app_->WritingPool(id_), pool_a_);
  auto ch = cams_->Get(id_);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(testing::Eventually([&] { return ch->RecordState().second; }));
  EXPECT_EQ(ch->RecordState().first, "непрерывно");

  setCamera("recording.mode", config::Value(std::string("off")));
  base::RunSync(app_->reloadRecording(db_.Ctx(), id_, ch));
  EXPECT_TRUE(testing::Eventually([&] { return !ch->RecordState().second; }));
  EXPECT_EQ(ch->RecordState().first, "не писать");

  // A restart builds a new channel from the stored settings.
  base::RunSync(app_->restartCamera(db_.Ctx(), id_));
  auto again = cams_->Get(id_);
  ASSERT_TRUE(again);
  EXPECT_NE(again, ch);
  EXPECT_EQ(again->RecordState().first, "не писать");

  // Disabled: a restart stops it; a stop of a camera that is not running fails.
  base::RunSync(store::UpdateCamera(db_.Ctx(), db_.DB(), id_, std::nullopt, std::nullopt, false,
                                    std::nullopt, std::nullopt));
  base::RunSync(app_->restartCamera(db_.Ctx(), id_));
  EXPECT_FALSE(cams_->Get(id_));
  EXPECT_EQ(app_->WritingPool(id_), "");
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(app_->stopCamera(id_)); }),
            "канал " + id_ + " не запущен");
  // Restarting a camera that is not running does nothing.
  base::RunSync(app_->restartCamera(db_.Ctx(), id_));
  EXPECT_FALSE(cams_->Get(id_));
}

TEST(AppRules, RecordingModeAndSegmentRecord) {
  struct Case {
    const char* setting;
    char mode;
  };
  for (const Case& c : {Case{"off", '-'}, Case{"event", 'e'}, Case{"motion", 'm'},
                        Case{"continuous", 'c'}, Case{"schedule", 'c'}, Case{"unknown", 'c'}}) {
    EXPECT_EQ(static_cast<char>(recordingMode(c.setting)), c.mode) << c.setting;
  }
  recorder::Segment s;
  s.Active = true;
  s.PoolID = "p";
  s.Path = "cam/main/2026/12/15/07/20261215T070000.000.m4s";
  s.Bytes = 10;
  s.Frames = 3;
  s.Keyframes = 1;
  s.Audio = {{0, 1000}};
  store::SegmentRecord r = segmentRecord(s);
  EXPECT_EQ(r.CameraID, "cam");
  EXPECT_EQ(r.Role, "main");
  EXPECT_TRUE(r.Active);
  EXPECT_EQ(r.Audio, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}}));
  s.Path = "nodir.m4s";
  EXPECT_EQ(segmentRecord(s).CameraID, "nodir.m4s");
}


// A body given in full, as the transport would hand it over.
class TextBody : public api::BodySource {
 public:
  explicit TextBody(std::string t) : text_(std::move(t)) {}
  boost::asio::awaitable<std::string> ReadAll(std::uint64_t) override { co_return text_; }

 private:
  std::string text_;
};

// An administrator's request straight to a handler.
api::Request adminRequest(std::string method, std::string path, base::Context ctx) {
  api::Request r;
  r.Method = std::move(method);
  r.Target = r.Path = std::move(path);
  r.Peer = "127.0.0.1:1";
  r.Ctx = ctx;
  auto u = std::make_shared<auth::User>();
  u->ID = "u1";
  u->Username = "admin";
  u->Permissions["system.admin"] = true;
  r.User = u;
  return r;
}

TEST_F(AppHooks, StatusShowsTheRecordingCameraAndAPoolMoveRestartsIt) {
  base::RunSync(app_->startCamera(db_.Ctx(), id_, "Склад", camera_->Url()));
  api::RouterDeps deps;
  deps.pool = db_.Shared();
  deps.ctx = root_;
  deps.cams = std::shared_ptr<camera::Manager>(cams_.get(), [](camera::Manager*) {});
  App* app = app_.get();
  deps.startCamera = [app](base::Context ctx, std::string id, std::string name,
                           std::string uri) -> boost::asio::awaitable<void> {
    co_await app->startCamera(ctx, std::move(id), std::move(name), std::move(uri));
  };
  deps.stop = [app](std::string id) -> boost::asio::awaitable<void> {
    co_await app->stopCamera(std::move(id));
  };
  auto srv = std::make_shared<api::Server>(deps);
  nlohmann::ordered_json row;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        api::Request r = adminRequest("GET", "/api/v1/system/status", db_.Ctx());
        api::Response w(nullptr, false);
        base::RunSync(srv->systemStatus(r, w));
        auto j = base::json_decode(w.Pending());
        if (j["cameras"].size() != 1) return false;
        row = j["cameras"][0];
        // The first figures include the burst that fills the ring: wait for the camera's rate.
        return row["recording_status"] == "Идёт · непрерывно" && row["fps"].get<double>() > 20 &&
               row["fps"].get<double>() < 30 &&
               row["kbps"].get<std::int64_t>() > 0 &&
               j["channels"]["recording"] == 1;
      },
      30s))
      << row.dump();
  EXPECT_EQ(row["id"], id_);
  EXPECT_EQ(row["state"], "streaming");

  api::Request r = adminRequest("PUT", "/api/v1/cameras/" + id_ + "/pool", db_.Ctx());
  r.Params = {{"id", id_}};
  TextBody body("{\"pool_id\":\"" + pool_b_ + "\"}");
  r.SetBodySource(&body);
  api::Response w(nullptr, false);
  base::RunSync(srv->setCameraPool(r, w));
  EXPECT_EQ(w.Pending(), "{\"ok\":true,\"restarted\":true}\n");
  EXPECT_TRUE(testing::Eventually([&] { return segmentFiles(dir_ + "/b") > 0; }, 30s));
}

}  // namespace
}  // namespace korvanta::server
