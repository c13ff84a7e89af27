#include "store/cameras.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"
#include "support/async.h"
#include "support/storedb.h"

namespace korvanta::store {
namespace {

using testing::Failure;

bool hasState(const std::exception_ptr& err, const char* code) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return HasSQLState(e, code);
  }
}

class Cameras : public ::testing::Test {
 protected:
  DB& db() { return sdb_.DB(); }
  const base::Context& ctx() { return sdb_.Ctx(); }
  testing::SyncConn& sql() { return sdb_.SQL(); }
  std::string add(const std::string& name, std::map<std::string, std::string> streams = {}) {
    return base::RunSync(AddCamera(ctx(), db(), name, "10.0.0.5", std::move(streams)));
  }
  std::string count(const std::string& table) {
    return *sql().Value("SELECT count(*) FROM " + table);
  }
  std::vector<std::string> streams(const std::string& cam) {
    std::vector<std::string> out;
    for (const auto& r : sql().Rows("SELECT role || ' ' || uri || ' ' || codec || ' ' || "
                                    "COALESCE(width, 0) || ' ' || source "
                                    "FROM streams WHERE camera_id = $1 ORDER BY role",
                                    {cam})) {
      out.push_back(*r[0]);
    }
    return out;
  }
  testing::StoreDatabase sdb_;
};

TEST_F(Cameras, AddCreatesCameraAndStreamsOrNothing) {
  const std::string id = add("Ворота", {{"main", "rtsp://cam/main"}});
  EXPECT_EQ(streams(id), std::vector<std::string>{"main rtsp://cam/main  0 "});
  const auto list = base::RunSync(ListCameras(ctx(), db()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_TRUE(list[0].Enabled);
  EXPECT_EQ(list[0].VendorProfile, "generic-onvif");
  EXPECT_EQ(list[0].State, "idle");
  EXPECT_EQ(list[0].PoolID, std::nullopt);
  EXPECT_FALSE(list[0].PTZSupported);
  const auto j = ToJSON(list[0]);
  EXPECT_FALSE(j.contains("pool_id"));
  EXPECT_EQ(j["vendor_profile"], "generic-onvif");

  auto err = Failure(
      AddCamera(ctx(), db(), "Двор", "h", {{"main", "rtsp://a"}, {"side", "rtsp://b"}}));
  ASSERT_NE(err, nullptr);
  const std::string msg = base::message(err);
  EXPECT_EQ(msg.rfind("добавление камеры: ", 0), 0u) << msg;
  EXPECT_TRUE(hasState(err, "23514")) << msg;
  EXPECT_EQ(count("cameras"), "1");
  EXPECT_EQ(count("streams"), "1");
}

TEST_F(Cameras, UpdateChangesOnlyWhatIsGiven) {
  const std::string id = add("Старое", {{"main", "rtsp://m"}, {"sub", "rtsp://s"}});
  sql().Exec("UPDATE cameras SET updated_at = now() - interval '1 day' WHERE id = $1", {id});
  sql().Exec("UPDATE streams SET codec = 'h264', width = 1920, source = 'onvif' WHERE camera_id = $1",
             {id});
  auto stamp = [&] { return *sql().Value("SELECT updated_at::text FROM cameras WHERE id = $1", {id}); };
  const std::string before = stamp();

  struct Case {
    const char* name;
    std::optional<std::string> name_, host;
    std::optional<bool> enabled;
    std::optional<std::string> main, sub;
    std::vector<std::string> wantStreams;
    bool touched;
  };
  const std::vector<Case> cases = {
      {"empty sub deletes the sub stream only", {}, {}, {}, {}, "",
       {"main rtsp://m h264 1920 onvif"}, false},
      {"empty main changes nothing", {}, {}, {}, "", {}, {"main rtsp://m h264 1920 onvif"}, false},
      {"main address keeps measurements and source", {}, {}, {}, "rtsp://m2", {},
       {"main rtsp://m2 h264 1920 onvif"}, false},
      {"sub address inserts the stream", {}, {}, {}, {}, "rtsp://s2",
       {"main rtsp://m2 h264 1920 onvif", "sub rtsp://s2  0 "}, false},
      {"name, host and enabled", "Новое", "10.0.0.9", false, {}, {},
       {"main rtsp://m2 h264 1920 onvif", "sub rtsp://s2  0 "}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::RunSync(UpdateCamera(ctx(), db(), id, c.name_, c.host, c.enabled, c.main, c.sub));
    EXPECT_EQ(streams(id), c.wantStreams);
    EXPECT_EQ(stamp() != before, c.touched);
  }
  EXPECT_EQ(*sql().Value("SELECT name || ' ' || host || ' ' || enabled FROM cameras"),
            "Новое 10.0.0.9 false");

  // An unknown camera is refused before anything is written, with or
  // without a stream to store.
  const std::string unknown = "6a0a2f60-1111-4222-8333-944455556666";
  using Text = std::optional<std::string>;
  for (const Text& main : {Text(), Text("rtsp://q")}) {
    auto err = Failure(UpdateCamera(ctx(), db(), unknown, std::string("x"), {}, {}, main, {}));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(base::is(err, ErrNoRows)) << base::message(err);
  }
}

TEST_F(Cameras, DeleteTwiceReportsTheMissingCamera) {
  const std::string id = add("К", {{"main", "rtsp://m"}});
  EXPECT_EQ(Failure(DeleteCamera(ctx(), db(), id)), nullptr);
  EXPECT_EQ(count("streams"), "0");
  EXPECT_EQ(base::message(Failure(DeleteCamera(ctx(), db(), id))),
            "камера " + id + " не найдена");
}

TEST_F(Cameras, NextCameraNameTakesOnePastTheLargest) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no camera", {}, "Камера 1"},
      {"numbers and a near miss", {"Камера 1", "Камера 7", "Камера 07x"}, "Камера 8"},
      {"no number or zero", {"Камера", "Камера 0"}, "Камера 1"},
      {"leading zeros", {"Камера 010"}, "Камера 11"},
      {"too large for 64 bits", {"Камера 3", "Камера 99999999999999999999"}, "Камера 4"},
      {"the largest number has no successor",
       {"Камера 5", "Камера 9223372036854775807"},
       "Камера 6"},
      {"one below the largest", {"Камера 9223372036854775806"}, "Камера 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql().Exec("DELETE FROM cameras");
    for (const auto& n : c.names) {
      sql().Exec("INSERT INTO cameras (name, host) VALUES ($1, 'h')", {n});
    }
    EXPECT_EQ(base::RunSync(NextCameraName(ctx(), db())), c.want);
  }
}

TEST_F(Cameras, DetailStreamsScheduleAndProbe) {
  const std::string bare = add("Без потоков");
  auto detail = base::RunSync(GetCameraDetail(ctx(), db(), bare));
  const auto j = ToJSON(detail);
  EXPECT_TRUE(j["streams"].is_null());
  EXPECT_FALSE(j.contains("schedule_id"));
  EXPECT_FALSE(j.contains("schedule_name"));
  EXPECT_FALSE(j.contains("onvif_xaddr"));

  const std::string id = add("С потоками", {{"sub", "rtsp://s"}, {"main", "rtsp://m"}});
  const std::string sched = *sql().Value(
      "INSERT INTO schedules (name, grid) VALUES ('Ночь', repeat('c', 672)) RETURNING id");
  sql().Exec("UPDATE cameras SET schedule_id = $1 WHERE id = $2", {sched, id});
  sql().Exec("UPDATE streams SET source = 'onvif' WHERE camera_id = $1 AND role = 'main'", {id});
  base::RunSync(SetPTZ(ctx(), db(), id, true, "http://10.0.0.5/onvif/device_service"));

  Stream probe;
  probe.CameraID = id;
  probe.Role = "main";
  probe.Codec = "h264";
  probe.Width = 1920;
  probe.Height = 1080;
  probe.FPS = 25;
  probe.BitrateKbps = 4096;
  probe.URI = "ignored";
  base::RunSync(UpdateStreamProbe(ctx(), db(), probe));
  EXPECT_EQ(*sql().Value("SELECT (probed_at IS NOT NULL)::text || ' ' || source || ' ' || uri "
                         "FROM streams WHERE camera_id = $1 AND role = 'main'",
                         {id}),
            "true onvif rtsp://m");

  detail = base::RunSync(GetCameraDetail(ctx(), db(), id));
  EXPECT_EQ(detail.ScheduleID, sched);
  EXPECT_EQ(detail.ScheduleName, "Ночь");
  EXPECT_TRUE(detail.PTZSupported);
  ASSERT_EQ(detail.Streams.size(), 2u);
  EXPECT_EQ(base::json_encode(ToJSON(detail.Streams[0])),
            R"({"camera_id":")" + id +
                R"(","role":"main","uri":"rtsp://m","codec":"h264","width":1920,"height":1080,)"
                R"("fps":25,"bitrate_kbps":4096,"source":"onvif"})");
  EXPECT_EQ(detail.Streams[1].Role, "sub");
  EXPECT_EQ(detail.Streams[1].Width, 0);
  const auto dj = ToJSON(detail);
  EXPECT_EQ(dj["onvif_xaddr"], "http://10.0.0.5/onvif/device_service");
  EXPECT_EQ(dj["schedule_name"], "Ночь");

  // GetStream reads no source.
  const Stream got = base::RunSync(GetStream(ctx(), db(), id, "main"));
  EXPECT_EQ(got.URI, "rtsp://m");
  EXPECT_EQ(got.Source, "");
  EXPECT_EQ(got.FPS, 25);

  sql().Exec("DELETE FROM schedules WHERE id = $1", {sched});
  detail = base::RunSync(GetCameraDetail(ctx(), db(), id));
  EXPECT_EQ(detail.ScheduleID, std::nullopt);
  EXPECT_EQ(detail.ScheduleName, "");

  const std::string unknown = "6a0a2f60-1111-4222-8333-944455556666";
  EXPECT_TRUE(base::is(Failure(GetCameraDetail(ctx(), db(), unknown)), ErrNoRows));
  EXPECT_TRUE(base::is(Failure(GetStream(ctx(), db(), bare, "main")), ErrNoRows));
  Stream none;
  none.CameraID = bare;
  none.Role = "sub";
  EXPECT_EQ(Failure(UpdateStreamProbe(ctx(), db(), none)), nullptr);
}

TEST_F(Cameras, DetectMaskIsStoredAsGivenAndReadByCell) {
  const std::string id = add("Маска");
  EXPECT_TRUE(base::RunSync(GetDetectMask(ctx(), db(), id)).empty());
  Bytes full(kDetectMaskBytes, 0);
  full[0] = 0x01;
  base::RunSync(SetDetectMask(ctx(), db(), id, full));
  EXPECT_EQ(base::RunSync(GetDetectMask(ctx(), db(), id)), full);
  base::RunSync(SetDetectMask(ctx(), db(), id, Bytes{}));
  EXPECT_EQ(*sql().Value("SELECT (detect_mask IS NULL)::text FROM cameras WHERE id = $1", {id}),
            "true");
  EXPECT_TRUE(base::is(Failure(GetDetectMask(ctx(), db(), "6a0a2f60-1111-4222-8333-944455556666")),
                       ErrNoRows));

  const Bytes ten(10, 0xFF);
  struct Case {
    const Bytes* mask;
    int index;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{{&full, 0, true},
                                         {&full, 1, false},
                                         {&full, 299, false},
                                         {&ten, 79, true},
                                         {&ten, 80, false},
                                         {&ten, -1, false},
                                         {&ten, 300, false}}) {
    EXPECT_EQ(DetectMaskIgnores(*c.mask, c.index), c.ignored) << c.index;
  }
  EXPECT_TRUE(DetectMaskIgnores(full, 0, 0));
  EXPECT_TRUE(DetectMaskIgnores(ten, 3, 19));   // index 79
  EXPECT_FALSE(DetectMaskIgnores(ten, 4, 0));   // index 80
  EXPECT_FALSE(DetectMaskIgnores(ten, 0, 20));  // outside the grid
}

}  // namespace
}  // namespace korvanta::store
