// PTZ tour endpoints over real HTTP against a real database, the tour
// runner moving the ONVIF test device: the stored flag and the runner's
// table kept in step by start, stop, save and delete.
#include "ptz/tours.h"

#include <gtest/gtest.h>

#include "api/accounts_test_support.h"
#include "base/asio.h"
#include "ptz/device.h"
#include "support/check.h"
#include "support/testdevice.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;

class Tours : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = acc.User("admin", acc.Role("admins", {{"system.admin", true}}));
    cam = acc.Camera("Поворотная");
    otherCam = acc.Camera("Другая");
  }
  void TearDown() override {
    h.reset();
    runner.reset();
  }
  // The server with a runner that moves the test device, or with none.
  void start(bool withRunner = true) {
    RouterDeps deps;
    if (withRunner) {
      device = std::make_unique<testing::TestDevice>(
          testing::DeviceOptions{"admin", "p@ss", "rtsp://127.0.0.1:1/cam", ""});
      const std::string url = device->DeviceURL();
      runner = std::make_shared<ptz::Runner>(
          rt.executor(),
          [url](base::Context ctx, std::string, std::string preset) -> awaitable<void> {
            ptz::Device d = co_await ptz::Device::Connect(ctx, url, "admin", "p@ss");
            co_await d.GotoPreset(preset);
          });
      deps.tours = runner;
    }
    h = std::make_unique<Harness>(db.Shared(), std::move(deps));
  }
  Reply as(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(h->Port(), method, "/api/v1/" + path, Cookie(acc.Session(admin)), body);
  }
  // A tour of the camera; its id.
  std::string save(const std::string& camera, const std::string& name, const std::string& steps) {
    Reply r = as("POST", "cameras/" + camera + "/tours",
                 R"({"name": ")" + name + R"(", "steps": )" + steps + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  Reply run(const std::string& tour, bool on, const std::string& camera = "") {
    return as("POST", "cameras/" + (camera.empty() ? cam : camera) + "/tours/" + tour + "/run",
              on ? R"({"run": true})" : R"({"run": false})");
  }
  // Names of the tours the list shows running, and those flagged stored.
  std::string listedRunning() {
    Reply r = as("GET", "cameras/" + cam + "/tours");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto list = r.JSON();
    std::string out;
    for (const auto& t : list["tours"]) {
      if (t["running"] == true) out += t["name"].get<std::string>() + ";";
    }
    return out;
  }
  std::string storedRunning() {
    std::string out;
    for (const auto& row : db.SQL().Rows("SELECT name FROM ptz_tours WHERE running ORDER BY name"))
      out += *row[0] + ";";
    return out;
  }
  // The presets the device was sent to, in order.
  std::vector<std::string> presets() {
    std::vector<std::string> out;
    auto moves =
        nlohmann::json::parse(testing::HttpExchange(device->Port(), "GET", "/control/moves", ""));
    for (const auto& m : moves) {
      if (m["action"] == "GotoPreset") out.push_back(m["preset"]);
    }
    return out;
  }
  std::size_t count(const std::string& preset) {
    std::size_t n = 0;
    for (const auto& p : presets()) n += p == preset;
    return n;
  }
  // The newest entry of the action: "type id details", or empty.
  std::string audit(const std::string& action) {
    return *db.SQL().Value(
        "SELECT COALESCE((SELECT object_type || ' ' || object_id || ' ' || "
        "COALESCE(details::text, '') FROM audit_log WHERE action = $1 ORDER BY id DESC LIMIT 1), "
        "'')",
        {action});
  }

  testing::StoreDatabase db;
  Accounts acc{db};
  std::string admin, cam, otherCam;
  base::Runtime rt{1};
  std::unique_ptr<testing::TestDevice> device;
  std::shared_ptr<ptz::Runner> runner;
  std::unique_ptr<Harness> h;
};

TEST_F(Tours, StartingOneTourOfACameraReplacesTheOther) {
  start();
  // Dwell 0 stays the runner's least, 1 s, at each visit.
  const std::string a = save(cam, "А", R"([{"preset": "1", "dwell_sec": 0}])");
  const std::string b = save(cam, "Б", R"([{"preset": "2", "dwell_sec": 0}])");
  EXPECT_EQ(listedRunning(), "");

  Reply r = run(a, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_TRUE(testing::Eventually([&] { return count("1") >= 2; }, 20s));
  EXPECT_EQ(listedRunning(), "А;");
  EXPECT_EQ(storedRunning(), "А;");

  ASSERT_EQ(run(b, true).status, 200);
  EXPECT_EQ(listedRunning(), "Б;");
  EXPECT_EQ(storedRunning(), "Б;");
  // From B's second visit on, a move of A that was on its way has landed.
  ASSERT_TRUE(testing::Eventually([&] { return count("2") >= 2; }, 20s));
  const std::size_t ones = count("1");
  ASSERT_TRUE(testing::Eventually([&] { return count("2") >= 4; }, 20s));
  EXPECT_EQ(count("1"), ones) << "А kept moving after Б started";

  // Stopping the tour that does not run clears nothing but its own flag.
  db.SQL().Exec("UPDATE ptz_tours SET running = true WHERE id = $1", {a});
  ASSERT_EQ(run(a, false).status, 200);
  EXPECT_EQ(listedRunning(), "Б;");
  EXPECT_EQ(storedRunning(), "Б;");
  EXPECT_EQ(audit("ptz.tour.run"), "camera " + cam + " {\"идёт\": false}");

  ASSERT_EQ(run(b, false).status, 200);
  EXPECT_EQ(listedRunning(), "");
  EXPECT_EQ(storedRunning(), "");
}

TEST_F(Tours, SavingTheRunningTourRestartsItAndDeletingStopsIt) {
  start();
  // A long dwell: only a restart moves the camera again soon.
  const std::string a = save(cam, "А", R"([{"preset": "1", "dwell_sec": 600}])");
  const std::string idle = save(cam, "Стоит", R"([{"preset": "1", "dwell_sec": 600}])");
  ASSERT_EQ(run(a, true).status, 200);
  ASSERT_TRUE(testing::Eventually([&] { return count("1") == 1; }, 20s));

  Reply r = as("PUT", "cameras/" + cam + "/tours/" + a,
               R"({"name": "А", "steps": [{"preset": "2", "dwell_sec": 600},
                   {"preset": "1", "dwell_sec": 600}], "running": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"" + a + "\",\"camera_id\":\"" + cam +
                        "\",\"name\":\"А\",\"steps\":[{\"preset\":\"2\",\"dwell_sec\":600},"
                        "{\"preset\":\"1\",\"dwell_sec\":600}],\"running\":true}\n");
  ASSERT_TRUE(testing::Eventually([&] { return count("2") == 1; }, 20s)) << "not restarted";
  EXPECT_EQ(presets(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(audit("ptz.tour.save"), "camera " + cam + " {\"обход\": \"А\", \"положений\": 2}");

  // Saving a tour that does not run starts nothing.
  ASSERT_EQ(as("PUT", "cameras/" + cam + "/tours/" + idle,
               R"({"name": "Стоит", "steps": [{"preset": "1", "dwell_sec": 0}]})")
                .status,
            200);
  EXPECT_EQ(listedRunning(), "А;");

  r = as("DELETE", "cameras/" + cam + "/tours/" + a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(runner->ActiveTour(cam, a));
  EXPECT_EQ(listedRunning(), "");
  EXPECT_EQ(audit("ptz.tour.delete"), "camera " + cam + " {\"обход\": \"А\"}");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM ptz_tours"), "1");
}

TEST_F(Tours, ToursAreReachedOnlyThroughTheirCamera) {
  start();
  const std::string a = save(cam, "А", R"([{"preset": "1", "dwell_sec": 5}])");
  const std::string before = *db.SQL().Value("SELECT row_to_json(t)::text FROM ptz_tours t");
  for (const std::string& id : {a, std::string("not-a-uuid")}) {
    const Reply tries[] = {
        as("PUT", "cameras/" + otherCam + "/tours/" + id,
           R"({"name": "Чужой", "steps": [{"preset": "2"}]})"),
        as("DELETE", "cameras/" + otherCam + "/tours/" + id),
        run(id, true, otherCam),
    };
    for (const Reply& r : tries) {
      EXPECT_EQ(r.status, 404) << id << " " << r.body;
      EXPECT_EQ(r.Error(), "объект недоступен");
    }
  }
  EXPECT_EQ(*db.SQL().Value("SELECT row_to_json(t)::text FROM ptz_tours t"), before);
  EXPECT_EQ(as("GET", "cameras/" + otherCam + "/tours").body, "{\"tours\":[]}\n");
  EXPECT_FALSE(runner->ActiveTour(otherCam, a));

  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"steps": [{"preset": "1"}]})", "нужны имя и хотя бы одно положение"},
      {R"({"name": "Б"})", "нужны имя и хотя бы одно положение"},
      {R"({"name": "Б", "steps": []})", "нужны имя и хотя бы одно положение"},
      {R"({"name": "Б", "steps": ["1"]})",
       "json: cannot unmarshal string into field steps of type object"},
      {R"({"name": "Б", "steps": [{"preset": "1", "dwell_sec": 1.5}]})",
       "json: cannot unmarshal number 1.5 into field dwell_sec of type int"},
  };
  for (const auto& c : refused) {
    Reply r = as("POST", "cameras/" + cam + "/tours", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  Reply r = run(a, true);
  EXPECT_EQ(r.status, 200) << r.body;
  r = as("POST", "cameras/" + cam + "/tours/" + a + "/run", R"({"run": 1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "json: cannot unmarshal number into field run of type bool");
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM ptz_tours"), "1");
}

TEST_F(Tours, WithoutARunnerNoTourRuns) {
  start(false);
  const std::string a = save(cam, "А", R"([{"preset": "1", "dwell_sec": 5}])");
  Reply r = run(a, true);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "обходы недоступны");
  EXPECT_EQ(storedRunning(), "");
  EXPECT_EQ(audit("ptz.tour.run"), "");
  // A flag stored by another server does not show as running here.
  db.SQL().Exec("UPDATE ptz_tours SET running = true");
  EXPECT_EQ(listedRunning(), "");
  EXPECT_EQ(as("PUT", "cameras/" + cam + "/tours/" + a,
               R"({"name": "А2", "steps": [{"preset": "2", "dwell_sec": 1}]})")
                .status,
            200);
  EXPECT_EQ(as("DELETE", "cameras/" + cam + "/tours/" + a).status, 200);
  EXPECT_EQ(*db.SQL().Value("SELECT count(*) FROM ptz_tours"), "0");
}

}  // namespace
}  // namespace korvanta::api
