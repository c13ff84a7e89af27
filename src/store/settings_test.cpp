#include "store/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "store/migrate.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using testing::SyncConn;
using testing::TestDatabase;

std::shared_ptr<DB> openDB(const std::string& dsn) {
  return base::RunSync(Open(base::Context::Background(), dsn));
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = openDB(tdb_.DSN());
    base::RunSync(Migrate(ctx_, *db_));
    sql_.emplace(tdb_.DSN());
    poolID_ =
        *sql_->Value("INSERT INTO storage_pools (name, path) VALUES ('p', '/p') RETURNING id");
    camID_ = *sql_->Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
    userID_ = *sql_->Value(
        "INSERT INTO users (username, password_hash) VALUES ('u', 'x') RETURNING id");
  }
  void TearDown() override {
    sql_.reset();
    if (db_) db_->Close();
  }

  void set(const std::string& kind, const std::string& id, const std::string& key,
           config::Value v, std::optional<std::string> user = std::nullopt) {
    base::RunSync(SetOverride(ctx_, *db_, kind, id, key, std::move(v), std::move(user)));
  }
  void clear(const std::string& kind, const std::string& id, const std::string& key) {
    base::RunSync(ClearOverride(ctx_, *db_, kind, id, key));
  }
  // The history of one key, oldest first: user, old and new JSON.
  std::vector<testing::Row> history(const std::string& key) {
    return sql_->Rows(
        "SELECT user_id::text, old_value::text, new_value::text, scope_kind, scope_id::text "
        "FROM config_history WHERE param_key = $1 ORDER BY id",
        {key});
  }
  std::string count(const std::string& table) {
    return *sql_->Value("SELECT count(*) FROM " + table);
  }

  base::Context ctx_;
  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  std::optional<SyncConn> sql_;
  std::string poolID_, camID_, userID_;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST_F(Settings, SetChecksKeyValueAndScope) {
  const std::string gone = *sql_->Value("INSERT INTO cameras (name, host) VALUES ('g', 'h') "
                                        "RETURNING id");
  sql_->Exec("DELETE FROM cameras WHERE id = $1", {gone});
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string kind, id, key;
    config::Value value;
    std::string err;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"system", "", "web.session_days", 7, ""},
      {"system", nil, "web.session_days", 8, ""},
      {"system", "", "client.osd_corner", "bl", ""},  // user level, held by the system
      {"system", camID_, "web.session_days", 9, "неверный идентификатор системной области"},
      {"pool", poolID_, "storage.segment_duration_sec", 600, ""},
      {"system", "", "storage.segment_duration_sec", 120, ""},
      {"camera", camID_, "storage.segment_duration_sec", 600,
       "параметр storage.segment_duration_sec не применяется к области camera"},
      {"pool", poolID_, "recording.mode", "motion",
       "параметр recording.mode не применяется к области pool"},
      {"camera", camID_, "detect.sensitivity", 70, ""},  // zone level, held by a camera
      {"camera", upper(camID_), "recording.retention_days", 60, ""},
      {"camera", "{" + camID_ + "}", "recording.prerecord_sec", 3, ""},
      {"camera", "not-a-uuid", "recording.retention_days", 60,
       "неверный идентификатор области camera"},
      {"camera", gone, "recording.retention_days", 60, "область camera:" + gone + " не существует"},
      {"pool", camID_, "storage.segment_duration_sec", 600,
       "область pool:" + camID_ + " не существует"},
      {"zone", camID_, "detect.sensitivity", 70, "область настроек \"zone\" не поддерживается"},
      {"system", "", "no.such", 1, "параметр \"no.such\" отсутствует в реестре"},
      {"system", "", "recording.retention_days", 0,
       "recording.retention_days: значение 0 меньше минимума 1"},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id + " " + c.key);
    try {
      set(c.kind, c.id, c.key, c.value);
      EXPECT_EQ(c.err, "") << "stored";
      ++stored;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
  // A refused change leaves nothing behind; the two system writes of one
  // key share a row.
  EXPECT_EQ(count("config_history"), std::to_string(stored));
  EXPECT_EQ(count("settings_overrides"), std::to_string(stored - 1));
  // Camera ids are stored in canonical form whatever form they came in.
  auto rows = sql_->Rows(
      "SELECT DISTINCT scope_id::text FROM settings_overrides WHERE scope_kind = 'camera'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], camID_);
  EXPECT_EQ(*sql_->Value("SELECT value::text FROM settings_overrides WHERE scope_kind = 'system' "
                         "AND param_key = 'web.session_days'"),
            "8");
}

TEST_F(Settings, HistoryOfSetAndClear) {
  set("camera", camID_, "detect.analysis_fps", 5, userID_);
  set("camera", camID_, "detect.analysis_fps", 5.0, userID_);  // same value: recorded again
  set("camera", camID_, "detect.analysis_fps", 7.5);
  clear("camera", camID_, "detect.analysis_fps");
  clear("camera", camID_, "detect.analysis_fps");  // nothing stored: nothing written
  using R = testing::Row;
  const std::string cam = camID_;
  EXPECT_EQ(history("detect.analysis_fps"),
            (std::vector<R>{{userID_, std::nullopt, "5", "camera", cam},
                            {userID_, "5", "5", "camera", cam},
                            {std::nullopt, "5", "7.5", "camera", cam},
                            {std::nullopt, "7.5", std::nullopt, "camera", cam}}));
  EXPECT_EQ(*sql_->Value("SELECT count(*) FROM settings_overrides"), "0");

  // The author of the last change is kept on the row.
  set("system", "", "web.session_days", 3, userID_);
  EXPECT_EQ(sql_->Value("SELECT updated_by::text FROM settings_overrides"), userID_);
  set("system", "", "web.session_days", 4);
  EXPECT_EQ(sql_->Value("SELECT updated_by::text FROM settings_overrides"), std::nullopt);

  // A value left where its level no longer applies can still be cleared.
  sql_->Exec("INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) "
             "VALUES ('camera', $1, 'storage.segment_max_mb', '64')",
             {camID_});
  clear("camera", upper(camID_), "storage.segment_max_mb");
  EXPECT_EQ(history("storage.segment_max_mb"),
            (std::vector<R>{{std::nullopt, "64", std::nullopt, "camera", cam}}));
  EXPECT_THROW(clear("zone", camID_, "detect.sensitivity"), base::Error);
}

TEST_F(Settings, LoadAndChains) {
  set("system", "", "recording.retention_days", 14);
  set("system", "", "web.session_days", 7);
  set("camera", camID_, "recording.retention_days", 90);
  set("camera", camID_, "detect.analysis_fps", 8);
  // Rows of parameters that no longer exist are ignored.
  sql_->Exec("INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) "
             "VALUES ('camera', $1, 'old.removed', '\"x\"')",
             {camID_});

  auto sys = base::RunSync(LoadOverrides(ctx_, *db_, "system", ""));
  EXPECT_EQ(sys.Scope, (config::Scope{"system", ""}));
  EXPECT_EQ(sys.Values.size(), 2u);
  auto cam = base::RunSync(LoadOverrides(ctx_, *db_, "camera", camID_));
  EXPECT_EQ(cam.Scope, (config::Scope{"camera", camID_}));
  EXPECT_EQ(cam.Values.size(), 2u);
  EXPECT_EQ(cam.Values.at("detect.analysis_fps"), config::Value(8.0));

  config::Chain chain = base::RunSync(CameraChain(ctx_, *db_, camID_));
  ASSERT_EQ(chain.Scopes.size(), 2u);
  config::Resolved r = chain.Resolve("recording.retention_days");
  EXPECT_EQ(r.Value, config::Value(90));
  EXPECT_EQ(r.Origin.String(), "camera:" + camID_);
  EXPECT_FALSE(r.Inherited);
  r = chain.Resolve("web.session_days");
  EXPECT_EQ(r.Value, config::Value(7));
  EXPECT_EQ(r.Origin.String(), "system");
  EXPECT_TRUE(r.Inherited);

  config::Chain system = base::RunSync(SettingsChain(ctx_, *db_));
  ASSERT_EQ(system.Scopes.size(), 1u);
  r = system.Resolve("recording.retention_days");
  EXPECT_EQ(r.Value, config::Value(14));
  EXPECT_FALSE(r.Inherited);
  EXPECT_EQ(system.Int("storage.segment_duration_sec"), 300);

  // A stored value outside today's bounds fails the load of its scope.
  sql_->Exec("UPDATE settings_overrides SET value = '0' WHERE scope_kind = 'camera' "
             "AND param_key = 'recording.retention_days'");
  try {
    base::RunSync(CameraChain(ctx_, *db_, camID_));
    ADD_FAILURE() << "loaded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "настройка в области camera:" + camID_ +
                               ": recording.retention_days: значение 0 меньше минимума 1");
  }
  // An id that is not a UUID makes the query fail.
  EXPECT_THROW(base::RunSync(LoadOverrides(ctx_, *db_, "camera", "nope")), base::Error);
}

// Two servers changing one key at once: each history row's old value is the
// new value of the row before it.
TEST_F(Settings, ConcurrentChangesKeepHistoryUnbroken) {
  constexpr int kEach = 200;
  std::string errA, errB;
  auto writer = [&](int first, std::string* err) {
    try {
      auto own = openDB(tdb_.DSN());
      for (int i = 0; i < kEach; ++i) {
        base::RunSync(SetOverride(ctx_, *own, "system", "", "api.rate_limit_rps",
                                  config::Value(first + i), std::nullopt));
      }
      own->Close();
    } catch (const std::exception& e) {
      *err = e.what();
    }
  };
  std::thread a(writer, 1, &errA), b(writer, 501, &errB);
  a.join();
  b.join();
  ASSERT_EQ(errA, "");
  ASSERT_EQ(errB, "");
  auto rows = history("api.rate_limit_rps");
  ASSERT_EQ(rows.size(), 2u * kEach);
  EXPECT_EQ(rows[0][1], std::nullopt);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][1], rows[i - 1][2]) << "row " << i;
  }
  EXPECT_EQ(sql_->Value("SELECT value::text FROM settings_overrides"), rows.back()[2]);
}

}  // namespace
}  // namespace korvanta::store
