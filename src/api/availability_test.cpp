// Archive availability, protection and motion search over real HTTP
// against a real database and motion index files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/accounts_test_support.h"
#include "detect/index.h"
#include "store/pools.h"
#include "store/segments.h"
#include "support/tempdir.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;

class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    adminID = acc.User("admin", acc.Role("admins", {{"system.admin", true}}));
    cam = acc.Camera("Вход");
    poolID = base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "Основной", dir.path(), 10));
    db.SQL().Exec("UPDATE cameras SET pool_id = $1 WHERE id = $2", {poolID, cam});
    harness = std::make_unique<Harness>(db.Shared(), RouterDeps{});
  }
  void segment(base::Time start, base::Duration length, const std::string& name) {
    store::SegmentRecord s;
    s.CameraID = cam;
    s.PoolID = poolID;
    s.Start = start;
    s.End = start + length;
    s.Path = cam + "/" + name + ".mp4";
    s.Bytes = 1000;
    s.Frames = 10;
    s.Keyframes = 1;
    base::RunSync(store::InsertSegment(db.Ctx(), db.DB(), s));
  }
  // One motion record in the camera's hourly index file.
  void motion(base::Time at, int cell) {
    const std::string path = dir / detect::IndexPath(cam, at);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string rec(detect::kRecordSize, '\0');
    const std::int64_t us = at.UnixMicro();
    for (int i = 0; i < 8; ++i) rec[i] = static_cast<char>((us >> (8 * i)) & 0xff);
    rec[8 + cell / 8] = static_cast<char>(1 << (cell % 8));
    std::ofstream(path, std::ios::binary | std::ios::app) << rec;
  }
  Reply as(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(harness->Port(), method, path, Cookie(acc.Session(adminID)), body);
  }

  testing::StoreDatabase db;
  Accounts acc{db};
  testing::TempDir dir;
  std::string adminID, cam, poolID;
  std::unique_ptr<Harness> harness;
};

TEST_F(Availability, GapsOfTwoSecondsJoinAndLongerOnesSplit) {
  const base::Time t0 = base::Time::Now().Truncate(1s) - 1h;
  segment(t0, 10s, "a");
  segment(t0 + 12s, 8s, "b");             // 2 s after a
  segment(t0 + 22s + 100ms, 8s, "c");     // 2.1 s after b
  Reply r = as("GET", "/api/v1/archive/" + cam + "/availability");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.JSON();
  ASSERT_EQ(j["spans"].size(), 2u) << r.body;
  EXPECT_EQ(base::ParseRFC3339(j["spans"][0]["end"].get<std::string>()), t0 + 20s);
  EXPECT_EQ(base::ParseRFC3339(j["spans"][1]["start"].get<std::string>()), t0 + 22s + 100ms);
  EXPECT_TRUE(j["audio"].is_null());
  const auto from = base::ParseRFC3339(j["from"].get<std::string>());
  const auto to = base::ParseRFC3339(j["to"].get<std::string>());
  EXPECT_EQ(to - from, base::Duration(24h));
  Reply other = as("GET", "/api/v1/archive/" + acc.Camera("Пусто") + "/availability");
  EXPECT_TRUE(other.JSON()["spans"].is_null());
}

TEST_F(Availability, ProtectionStopsAtTheQuotaAndIsAudited) {
  const base::Time t0 = base::Time::Now().Truncate(1s) - 1h;
  segment(t0, 10s, "a");
  segment(t0 + 10s, 10s, "b");
  db.SQL().Exec("INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) VALUES "
                "('system', '00000000-0000-0000-0000-000000000000', "
                "'storage.protected_quota_percent', '1')");
  const std::string p = "/api/v1/archive/" + cam + "/protect";
  auto span = [&](base::Time a, base::Time b, const char* extra) {
    return "{\"from\":\"" + base::FormatRFC3339Nano(a) + "\",\"to\":\"" +
           base::FormatRFC3339Nano(b) + "\"" + extra + "}";
  };
  Reply over = as("POST", p, span(t0, t0 + 5s, ",\"protected\":true"));
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.Error(), "исчерпана квота защищённых записей (предел 1 %)");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM segments WHERE protected"), "0");
  Reply same = as("POST", p, span(t0, t0, ",\"protected\":true"));
  EXPECT_EQ(same.Error(), "неверный интервал");
  EXPECT_EQ(as("POST", p, "").status, 400);
  Reply clear = as("POST", p, span(t0, t0 + 15s, ""));
  EXPECT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(clear.JSON()["segments"], 2);
  EXPECT_EQ(*db.SQL().Value("SELECT string_agg(action || ':' || (details->>'segments'), ',') "
                            "FROM audit_log WHERE object_type = 'camera'"),
            "archive.unprotect:2");
}

TEST_F(Availability, MotionSearchMergesWithinThreeSecondsAndKeepsTinyRectanglesLocal) {
  const base::Time m0 = base::Time::FromUTC(2026, 12, 1, 10, 15);
  motion(m0, 0);
  motion(m0 + 3s, 0);                 // joins m0
  motion(m0 + 6s + 500ms, 0);         // 3.5 s later: a second interval
  motion(m0 + 20s, 299);              // bottom right only
  const std::string p = "/api/v1/archive/" + cam + "/motion-search";
  auto search = [&](const std::string& rect) {
    return as("POST", p,
              "{\"from\":\"2026-12-01T12:00:00+02:00\",\"to\":\"2026-12-01T10:30:00Z\"" + rect +
                  "}");
  };
  struct Case {
    const char* name;
    std::string rect;
    std::size_t intervals;
  } cases[] = {
      {"whole picture", "", 3},
      {"top-left cell", ",\"x0\":0,\"y0\":0,\"x1\":0.05,\"y1\":0.07", 2},
      {"too small for a centre, top left", ",\"x0\":0.001,\"y0\":0.001,\"x1\":0.002,\"y1\":0.002",
       2},
      {"too small for a centre, bottom right", ",\"x0\":0.998,\"y0\":0.998,\"x1\":0.999,\"y1\":0.999",
       1},
      {"reversed: the whole picture", ",\"x0\":0.5,\"y0\":0,\"x1\":0.1,\"y1\":1", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = search(c.rect);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.JSON();
    EXPECT_EQ(j["intervals"].size(), c.intervals) << r.body;
    EXPECT_EQ(j["from"], "2026-12-01T12:00:00+02:00");
    EXPECT_TRUE(j["took_ms"].is_number_integer());
  }
  const auto first = search(",\"x0\":0,\"y0\":0,\"x1\":0.05,\"y1\":0.07").JSON()["intervals"];
  EXPECT_EQ(base::ParseRFC3339(first[0]["start"].get<std::string>()), m0);
  EXPECT_EQ(base::ParseRFC3339(first[0]["end"].get<std::string>()), m0 + 3s);
  EXPECT_EQ(as("POST", p, "").status, 400);
  Reply lastDay = as("POST", p, "{}");
  EXPECT_EQ(lastDay.status, 200);
  EXPECT_TRUE(lastDay.JSON()["intervals"].is_null());
  // A "from" centuries back walks only the directories that exist.
  Reply ancient = as("POST", p, "{\"from\":\"1700-01-01T00:00:00Z\",\"to\":\"2026-12-02T00:00:00Z\"}");
  EXPECT_EQ(ancient.status, 200);
  EXPECT_EQ(ancient.JSON()["intervals"].size(), 3u);
  // Text that is no camera id names no camera: nothing is searched, and no
  // path is built from it (the first climbs back into this very index).
  const std::string base = std::filesystem::path(dir.path()).filename();
  for (const std::string& id : {"..%2f" + base + "%2f" + cam, std::string("%00"),
                                std::string("abc")}) {
    Reply r = as("POST", "/api/v1/archive/" + id + "/motion-search",
                 "{\"from\":\"1700-01-01T00:00:00Z\",\"to\":\"2026-12-02T00:00:00Z\"}");
    EXPECT_EQ(r.status, 200) << id << " " << r.body;
    EXPECT_TRUE(r.JSON()["intervals"].is_null()) << id << " " << r.body;
  }
}

}  // namespace
}  // namespace korvanta::api
