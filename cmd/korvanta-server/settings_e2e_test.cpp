// Settings changed over HTTP reach running channels of the test camera
// through the application's own hooks, without a restart where none is due.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/api_test_support.h"
#include "app.h"
#include "auth/token.h"
#include "base/crypto.h"
#include "settings_hooks.h"
#include "recorder/commit.h"
#include "recorder/index.h"
#include "recorder/segmenter.h"
#include "retention/manager.h"
#include "store/cameras.h"
#include "store/migrate.h"
#include "store/segments.h"
#include "store/pools.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::apitest::Reply;
using Json = nlohmann::ordered_json;

class SettingsApply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ctx = db_.Ctx();
    fs::create_directories(dir_ / "a");
    pool_ = base::RunSync(store::EnsureDefaultPool(ctx, db_.DB(), dir_ / "a"));
    camera_.emplace(testing::CameraOptions{});
    a_ = base::RunSync(store::AddCamera(ctx, db_.DB(), "А", "127.0.0.1", {{"main", camera_->Url()}}));
    b_ = base::RunSync(store::AddCamera(ctx, db_.DB(), "Б", "127.0.0.1", {{"main", camera_->Url()}}));
    std::map<std::string, bool, std::less<>> perms{{"system.admin", true}};
    const std::string role = base::RunSync(store::SaveRole(ctx, db_.DB(), "", "admins", perms));
    const std::string admin =
        base::RunSync(store::CreateUser(ctx, db_.DB(), "admin", "", "correct horse 1", role));
    auth::Token t = auth::NewToken();
    auto version = db_.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {admin});
    base::RunSync(store::CreateSession(ctx, db_.DB(), t.Digest, admin, std::stoll(*version), 1h,
                                       "127.0.0.1", "t"));
    token_ = t.Text;

    app_ = std::make_shared<App>(db_.Shared(), root_);
    cams_ = camera::NewManager(root_, {}, [this](const recorder::Segment& s) {
      std::lock_guard<std::mutex> l(mu_);
      last_[s.Path.substr(0, s.Path.find('/'))] = s;
    });
    app_->SetManager(cams_.get());
    api::RouterDeps deps;
    deps.cams = std::shared_ptr<camera::Manager>(cams_.get(), [](camera::Manager*) {});
    std::shared_ptr<App> app = app_;
    deps.startCamera = [app](base::Context ctx, std::string id, std::string name,
                             std::string uri) -> boost::asio::awaitable<void> {
      co_await app->startCamera(ctx, std::move(id), std::move(name), std::move(uri));
    };
    deps.stop = [app](std::string id) -> boost::asio::awaitable<void> {
      co_await app->stopCamera(std::move(id));
    };
    bindDetectorHooks(deps, app_);
    bindSettingsHooks(deps, app_);
    server_.emplace(db_.Shared(), std::move(deps));
  }
  void TearDown() override {
    server_.reset();
    root_.Cancel();
    cams_->Wait();
    app_->stopDetectors();
  }
  void start(const std::string& id) {
    base::RunSync(app_->startCamera(db_.Ctx(), id, id == a_ ? "А" : "Б", camera_->Url()));
  }
  Reply put(const Json& body) {
    return api::apitest::Do(server_->Port(), "PUT", "/api/v1/settings",
                            api::apitest::Cookie(token_), body.dump());
  }
  int files(const std::string& id) {
    int n = 0;
    const std::string d = dir_ / ("a/" + id);
    if (!fs::exists(d)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(d)) n += e.path().extension() == ".m4s";
    return n;
  }
  std::optional<recorder::Segment> last(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = last_.find(id);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  std::string count(const std::string& sql) { return *db_.SQL().Value(sql); }

  testing::StoreDatabase db_;
  testing::TempDir dir_;
  base::Context root_ = base::Context().WithCancel();
  std::optional<testing::TestCamera> camera_;
  std::string pool_, a_, b_, token_;
  std::shared_ptr<App> app_;
  std::unique_ptr<camera::Manager> cams_;
  std::optional<api::apitest::Harness> server_;
  std::mutex mu_;
  std::map<std::string, recorder::Segment> last_;
};

TEST_F(SettingsApply, RecordingModeFollowsWithoutARestart) {
  start(a_);
  auto ch = cams_->Get(a_);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(testing::Eventually([&] { return files(a_) > 0 && last(a_).has_value(); }, 30s));

  Reply off = put({{"scope", "camera"}, {"id", a_}, {"key", "recording.mode"}, {"value", "off"}});
  ASSERT_EQ(off.status, 200) << off.body;
  // The open file is closed and no other begins.
  ASSERT_TRUE(testing::Eventually([&] { return !last(a_)->Active; }, 15s));
  EXPECT_FALSE(ch->RecordState().second);
  const int closed = files(a_);
  const recorder::Segment end = *last(a_);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(files(a_), closed);
  EXPECT_EQ(*last(a_), end);

  Reply on = put({{"scope", "camera"}, {"id", a_}, {"key", "recording.mode"},
                  {"value", "continuous"}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(testing::Eventually([&] { return files(a_) > closed; }, 30s));
  EXPECT_TRUE(ch->RecordState().second);
  // The same channel all along: nothing reconnected.
  EXPECT_EQ(cams_->Get(a_), ch);

  Reply low = put({{"key", "storage.segment_duration_sec"}, {"value", 10}});
  EXPECT_EQ(low.status, 400);
  EXPECT_EQ(low.Error(), "storage.segment_duration_sec: значение 10 меньше минимума 60");
  EXPECT_EQ(put({{"key", "storage.segment_duration_sec"}, {"value", 60}}).status, 200);
  EXPECT_EQ(cams_->Get(a_), ch);
}

TEST_F(SettingsApply, ReconnectClassRestartsOnlyTheCamerasItChanges) {
  base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "camera", b_, "stream.transport",
                                   config::Value("tcp"), std::nullopt));
  start(a_);
  start(b_);
  auto chA = cams_->Get(a_);
  auto chB = cams_->Get(b_);
  ASSERT_TRUE(chA && chB);
  ASSERT_TRUE(testing::Eventually(
      [&] { return chA->Stats().Frames > 0 && chB->Stats().Frames > 0; }, 30s));

  Reply r = put({{"key", "stream.transport"}, {"value", "auto"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"key":"stream.transport","apply":"reconnect"})" "\n");
  auto againA = cams_->Get(a_);
  ASSERT_TRUE(againA);
  EXPECT_NE(againA, chA);
  EXPECT_EQ(cams_->Get(b_), chB);
  // The new session delivers video.
  EXPECT_TRUE(testing::Eventually([&] { return againA->Stats().Frames > 0; }, 30s));

  Reply pool = put({{"scope", "pool"}, {"id", pool_}, {"key", "stream.transport"}, {"value", "udp"}});
  EXPECT_EQ(pool.status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM settings_overrides WHERE scope_kind = 'pool'"), "0");
  EXPECT_EQ(cams_->Get(a_), againA);
  EXPECT_EQ(cams_->Get(b_), chB);
}

TEST_F(SettingsApply, ZonesAndDetectorSettingsReachTheRunningDetector) {
  start(a_);
  ASSERT_TRUE(testing::Eventually([&] { return app_->runningDetectorParams(a_).has_value(); }, 30s));
  auto ch = cams_->Get(a_);
  std::string mask(38, '\0');
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<char>(0xA5 ^ i);
  Reply r = api::apitest::Do(server_->Port(), "PUT", "/api/v1/cameras/" + a_ + "/zones",
                             api::apitest::Cookie(token_),
                             Json{{"mask", base::Base64Encode(mask)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = app_->runningDetectorParams(a_);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->Mask.begin(), p->Mask.end()), mask);

  const std::int64_t before = p->Sensitivity;
  const std::int64_t want = before == 9 ? 2 : 9;
  r = put({{"scope", "camera"}, {"id", a_}, {"key", "detect.sensitivity"}, {"value", want}});
  ASSERT_EQ(r.status, 200) << r.body;
  p = app_->runningDetectorParams(a_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sensitivity, want);
  // The reload keeps the stored mask.
  EXPECT_EQ(std::string(p->Mask.begin(), p->Mask.end()), mask);
  EXPECT_EQ(cams_->Get(a_), ch);
}

TEST_F(SettingsApply, RetentionDaysTakeEffectAtTheNextPass) {
  // Partitions reach back far enough for a row two days old.
  base::RunSync(store::EnsurePartitions(db_.Ctx(), db_.DB(), 1, 1));
  store::SegmentRecord rec;
  rec.CameraID = b_;
  rec.PoolID = pool_;
  rec.Role = "main";
  rec.Start = (base::Time::Now() - 48h).Truncate(1ms);
  rec.End = rec.Start + 10s;
  rec.Path = recorder::SegmentPath(b_, "main", rec.Start);
  rec.Bytes = 1000;
  rec.Frames = 250;
  rec.Keyframes = 10;
  ASSERT_TRUE(base::RunSync(store::InsertSegment(db_.Ctx(), db_.DB(), rec)));
  const std::string file = dir_ / ("a/" + rec.Path);
  for (const std::string& f : {file, dir_ / ("a/" + recorder::CommitPath(rec.Path)),
                               dir_ / ("a/" + recorder::IndexPath(rec.Path))}) {
    fs::create_directories(fs::path(f).parent_path());
    std::ofstream(f, std::ios::binary) << std::string(f == file ? 1000 : 10, 'x');
  }
  const std::string rows = "SELECT count(*) FROM segments WHERE camera_id = '" + b_ + "'";
  retention::Manager retention(db_.Shared(), nullptr);
  base::RunSync(retention.Once(db_.Ctx()));
  ASSERT_EQ(count(rows), "1");

  Reply r = put({{"scope", "camera"}, {"id", b_}, {"key", "recording.retention_days"}, {"value", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const retention::Report rep = base::RunSync(retention.Once(db_.Ctx()));
  EXPECT_EQ(rep.ByDepth, 1);
  EXPECT_EQ(count(rows), "0");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsApply, ExportQuotaBelowTheFileLimitIsNotStored) {
  Reply r = put({{"key", "export.quota_mb"}, {"value", 64}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "неверные ограничения выгрузки");
  EXPECT_EQ(count("SELECT count(*) FROM settings_overrides"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'config.set'"), "0");
  // What the next start-up reads still makes valid limits.
  config::Chain c = base::RunSync(store::SettingsChain(db_.Ctx(), db_.DB()));
  EXPECT_EQ(exportLimits(c).QuotaBytes, std::int64_t{8192} << 20);
  // With the file limit lowered first, the same quota is taken.
  EXPECT_EQ(put({{"key", "export.max_file_mb"}, {"value", 64}}).status, 200);
  EXPECT_EQ(put({{"key", "export.quota_mb"}, {"value", 64}}).status, 200);
}

}  // namespace
}  // namespace korvanta::server
