// The status document, the metrics text and the storage pool endpoints over
// real HTTP against a real database and file system.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "api/api_test_support.h"
#include "api/disks.h"
#include "base/asio.h"
#include "base/json.h"
#include "audiolevel/meter.h"
#include "auth/token.h"
#include "auth/user.h"
#include "camera/manager.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "resource/resources.h"
#include "store/pools.h"
#include "store/sessions.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a command with input on stdin; its exit code and output.
std::pair<int, std::string> pipeThrough(const std::string& cmd, const std::string& input,
                                        const testing::TempDir& dir) {
  const std::string in = dir / "input.txt";
  std::ofstream(in, std::ios::binary) << input;
  std::string out;
  FILE* p = ::popen((cmd + " < " + in + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return {WEXITSTATUS(rc), out};
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ctx = db.Ctx();
    std::map<std::string, bool, std::less<>> adminPerms{{"system.admin", true}};
    std::map<std::string, bool, std::less<>> editPerms{{"config.edit", true}};
    std::map<std::string, bool, std::less<>> viewPerms{{"live.view", true}};
    auto admins = base::RunSync(store::SaveRole(ctx, db.DB(), "", "admins", adminPerms));
    auto editors = base::RunSync(store::SaveRole(ctx, db.DB(), "", "editors", editPerms));
    auto viewers = base::RunSync(store::SaveRole(ctx, db.DB(), "", "viewers", viewPerms));
    adminID = base::RunSync(store::CreateUser(ctx, db.DB(), "admin", "", kPassword, admins));
    editorID = base::RunSync(store::CreateUser(ctx, db.DB(), "editor", "", kPassword, editors));
    viewerID = base::RunSync(store::CreateUser(ctx, db.DB(), "viewer", "", kPassword, viewers));
  }

  void start(RouterDeps deps = {}) {
    server = std::make_unique<Harness>(db.Shared(), std::move(deps));
  }
  std::string session(const std::string& userID) {
    auth::Token t = auth::NewToken();
    auto v = db.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db.Ctx(), db.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return t.Text;
  }
  Reply as(const std::string& user, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(server->Port(), method, path, Cookie(session(user)), body);
  }
  std::string count(const std::string& sql) { return *db.SQL().Value(sql); }

  static constexpr const char* kPassword = "correct horse 1";
  testing::StoreDatabase db;
  std::string adminID, editorID, viewerID;
  std::unique_ptr<Harness> server;
};

TEST_F(Status, RoutesAnswerByGuard) {
  start();
  struct Route {
    std::string method, path;
    int editor;  // config.edit without all cameras
    int viewer;  // live.view only
  } routes[] = {
      {"GET", "/api/v1/system/status", 403, 403},
      {"GET", "/metrics", 403, 403},
      {"GET", "/api/v1/audio/levels", 200, 403},
      {"GET", "/api/v1/storage/pools", 403, 200},
      {"POST", "/api/v1/storage/pools", 403, 403},
      {"POST", "/api/v1/storage/pools/x/bind", 403, 403},
      {"PUT", "/api/v1/storage/pools/x", 403, 403},
      {"DELETE", "/api/v1/storage/pools/x", 403, 403},
      {"PUT", "/api/v1/cameras/x/pool", 403, 403},
      {"GET", "/api/v1/storage/forecast", 403, 403},
  };
  for (const Route& rt : routes) {
    EXPECT_EQ(Do(server->Port(), rt.method, rt.path).status, 401) << rt.path;
    EXPECT_EQ(as(editorID, rt.method, rt.path).status, rt.editor) << rt.method << rt.path;
    EXPECT_EQ(as(viewerID, rt.method, rt.path).status, rt.viewer) << rt.method << rt.path;
  }
  // A refused scrape or status read leaves no trace but the guard's.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'storage.%'"), "0");
}

TEST_F(Status, DocumentAgreesWithTheFileSystemAndSurvivesADeadDatabase) {
  testing::TempDir dir;
  const std::string path = dir.path();
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "Основной", path, 50));
  // A second pool handle, closed later: the database as the server sees it
  // goes away while the test's own connection stays.
  std::shared_ptr<store::DB> own = base::RunSync(store::Open(db.Ctx(), db.DSN()));
  RouterDeps deps;
  server = std::make_unique<Harness>(own, deps);

  Reply r = as(adminID, "GET", "/api/v1/system/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "product", "version", "uptime_sec", "time",   "host",      "memory_mb", "database",
      "panics",  "channels", "cameras",   "pools",  "events",    "resources", "catalog",
      "events_queue", "retention", "clock", "disks", "net",      "toolchain", "tasks"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["product"], "Корванта VMS");
  // The server's threads and this test's own: more than one.
  EXPECT_GT(j["tasks"].get<std::int64_t>(), 1);
  EXPECT_EQ(j["database"]["ok"], true);
  EXPECT_FALSE(j["database"].contains("error"));
  EXPECT_EQ(j["cameras"], nlohmann::ordered_json::array());
  for (const char* k : {"catalog", "events_queue", "retention", "clock", "disks", "net"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  ASSERT_EQ(j["pools"].size(), 1u);
  const auto& p = j["pools"][0];
  EXPECT_EQ(p["name"], "Основной");
  EXPECT_EQ(p["path"], path);
  EXPECT_FALSE(p.contains("problem"));
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(path.c_str(), &vfs), 0);
  EXPECT_NEAR(p["total_gb"].get<double>() * 1e9,
              static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize), 2.0);
  // Free space moves with other writers: within 100 MB.
  EXPECT_NEAR(p["free_gb"].get<double>() * 1e9,
              static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize), 1e8);

  // The session layer needs the database too, so the handler is called
  // with its caller in place once the database has gone.
  own->Close();
  Request req;
  req.Method = "GET";
  req.Target = req.Path = "/api/v1/system/status";
  req.Peer = "127.0.0.1:1";
  auto admin = std::make_shared<auth::User>();
  admin->ID = adminID;
  admin->Username = "admin";
  admin->Permissions["system.admin"] = true;
  req.User = admin;
  Response w(nullptr, false);
  base::RunSync(server->Srv().systemStatus(req, w));
  EXPECT_EQ(w.Status(), 200);
  j = base::json_decode(w.Pending());
  EXPECT_EQ(j["database"]["ok"], false);
  EXPECT_GE(j["database"]["latency_ms"].get<std::int64_t>(), 0);
  EXPECT_TRUE(j["database"]["error"].is_string());
  EXPECT_EQ(j["pools"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["events"], nlohmann::ordered_json::object());
}

TEST_F(Status, MetricsParseAndCountResponses) {
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "pool \"A\"", dir.path(), 50));
  base::Context ctx = base::Context::Background().WithCancel();
  std::shared_ptr<camera::Manager> cams = camera::NewManager(ctx, {}, nullptr);
  // Nothing listens there: the channel never receives a frame.
  camera::Options o;
  o.ID = "c1";
  o.Name = "q\"b\\s\tt\nl";
  o.URL = "rtsp://127.0.0.1:1/none";
  cams->Start(o);
  RouterDeps deps;
  deps.cams = cams;
  start(deps);
  const std::string admin = session(adminID);
  EXPECT_EQ(Do(server->Port(), "GET", "/api/v1/auth/me", Cookie(admin)).status, 200);
  EXPECT_EQ(Do(server->Port(), "GET", "/api/v1/auth/me").status, 401);
  EXPECT_EQ(Do(server->Port(), "GET", "/api/v1/auth/me", Cookie(admin)).status, 200);
  Reply m = Do(server->Port(), "GET", "/metrics", Cookie(admin));
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = m.body;
  EXPECT_NE(t.find("korvanta_http_requests_total{code=\"200\"} 2\n"
                   "korvanta_http_requests_total{code=\"401\"} 1\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("korvanta_camera_silent_seconds{camera=\"c1\",name=\"q\\\"b\\\\s t\\nl\"} -1.0\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("korvanta_channels{state=\"total\"} 1\n"), std::string::npos);
  // Families in their order, each declared once.
  const std::vector<std::string> families = {
      "korvanta_build_info",           "korvanta_uptime_seconds",
      "korvanta_channels",             "korvanta_camera_frames_total",
      "korvanta_camera_bytes_total",   "korvanta_camera_reconnects_total",
      "korvanta_camera_pts_jumps_total", "korvanta_camera_silent_seconds",
      "korvanta_archive_depth_seconds", "korvanta_pool_bytes",
      "korvanta_http_requests_total",  "korvanta_panics_total"};
  std::size_t at = 0;
  for (const std::string& f : families) {
    const std::string line = "# TYPE " + f + " ";
    const std::size_t pos = t.find(line);
    ASSERT_NE(pos, std::string::npos) << f;
    EXPECT_GE(pos, at) << f;
    at = pos;
  }

  testing::TempDir tmp;
  auto [rc, out] = pipeThrough("promtool check metrics", t, tmp);
  EXPECT_EQ(rc, 0) << out;
  const std::string py =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "    print(f.name, f.type, len(f.samples))\n";
  std::ofstream(tmp / "read.py") << py;
  auto [prc, parsed] = pipeThrough("/usr/bin/python3 " + tmp / "read.py", t, tmp);
  ASSERT_EQ(prc, 0) << parsed;
  for (const char* want :
       {"korvanta_camera_frames counter 1", "korvanta_camera_silent_seconds gauge 1",
        "korvanta_pool_bytes gauge 3", "korvanta_http_requests counter 2",
        "korvanta_channels gauge 3"}) {
    EXPECT_NE(parsed.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << parsed;
  }
  // The scrape itself is counted after its reply.
  EXPECT_EQ(server->Srv().ResponseCounts()[200], 3u);
  cams->Stop("c1");
  ctx.Cancel();
  cams->Wait();
}

TEST_F(Status, PoolCreationChecksAndStoresNothingOnRefusal) {
  testing::TempDir dir;
  start();
  const std::string first = dir / "first";
  Reply made = as(adminID, "POST", "/api/v1/storage/pools",
                  "{\"name\":\"Первый\",\"path\":\"" + first + "/\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.JSON()["import"], "started");
  const std::string id = made.JSON()["id"];
  const std::string vol = count("SELECT volume_id FROM storage_pools WHERE id = '" + id + "'");
  std::ifstream marker(first + "/.korvanta-volume");
  std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(vol), std::string::npos) << text;
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'storage.pool.create'"), "1");

  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "не указан путь"},
      {"  ", "не указан путь"},
      {"relative/dir", "путь должен быть полным, от корня"},
      {first + "/inner", "путь пересекается с местом хранения «Первый» (" + first + ")"},
      // Cleaned before the checks: this names the first pool's directory.
      {dir / "other/../first", "путь пересекается с местом хранения «Первый» (" + first + ")"},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json body = {{"name", "Второй"}, {"path", c.path}};
    Reply r = as(adminID, "POST", "/api/v1/storage/pools", base::json_encode(body));
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.JSON()["error"], c.error) << c.path;
  }
  EXPECT_EQ(count("SELECT count(*) FROM storage_pools"), "1");

  // The only pool cannot go; a replaced marker shows and refuses binding.
  Reply del = as(adminID, "DELETE", "/api/v1/storage/pools/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.JSON()["error"], "это единственное место хранения");
  std::ofstream(first + "/.korvanta-volume", std::ios::trunc) << "something else\n";
  Reply list = as(adminID, "GET", "/api/v1/storage/pools");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["pools"][0]["problem"], "диск хранилища отсутствует или заменён");
  EXPECT_EQ(as(adminID, "POST", "/api/v1/storage/pools/" + id + "/bind").status, 409);

  Reply upd = as(adminID, "PUT", "/api/v1/storage/pools/" + id, "{\"priority\":10}");
  EXPECT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(count("SELECT priority || name || state FROM storage_pools"), "10Первыйonline");
}

// A one-minute segment of cam on every pool, startMin minutes after the
// hour two hours ago.
void addMinute(testing::StoreDatabase& db, const std::string& cam, int startMin) {
  db.SQL().Exec(
      "INSERT INTO segments (camera_id, pool_id, role, ts_start, ts_end, path, size_bytes, "
      "frame_count, keyframes) SELECT $1::uuid, id, 'main', "
      "date_trunc('hour', now()) - interval '2 hours' + $2::int * interval '1 minute', "
      "date_trunc('hour', now()) - interval '119 minutes' + $2::int * interval '1 minute', "
      "$1 || '/main/' || $2 || '.m4s', 1000, 25, 1 FROM storage_pools",
      {cam, std::to_string(startMin)});
}

// Depths shared between requests: never across pool handles, never a
// failure, and never for long.
TEST_F(Status, SharedDepthsStayWithTheirDatabaseAndAgeOut) {
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "P", dir.path(), 50));
  const std::string cam = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "К", "127.0.0.1", {{"main", "rtsp://127.0.0.1/x"}}));
  auto addRow = [&](int startMin) { addMinute(db, cam, startMin); };
  auto hours = [&](const std::shared_ptr<store::DB>& h) {
    const auto d = base::RunSync(sharedDepths(db.Ctx(), h, {cam}));
    auto it = d.find(cam);
    if (it == d.end()) return -1.0;
    return std::chrono::duration<double>(it->second.Newest - it->second.Oldest).count() / 3600;
  };
  addRow(0);
  EXPECT_DOUBLE_EQ(hours(db.Shared()), 1.0 / 60);
  addRow(59);
  // Another handle asks its own database, not the result of the first.
  std::shared_ptr<store::DB> other = base::RunSync(store::Open(db.Ctx(), db.DSN()));
  EXPECT_DOUBLE_EQ(hours(other), 1.0);
  std::shared_ptr<store::DB> closed = base::RunSync(store::Open(db.Ctx(), db.DSN()));
  closed->Close();
  EXPECT_EQ(hours(closed), -1.0);
  EXPECT_TRUE(testing::Eventually([&] { return hours(db.Shared()) == 1.0; }, 20s));
}

// The same cameras asked in another order (the metrics sort by name, the
// status document does not) share one result; another set does not.
TEST_F(Status, SharedDepthsDoNotDependOnTheOrderOfTheCameras) {
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "P", dir.path(), 50));
  const std::string a = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "А", "127.0.0.1", {{"main", "rtsp://127.0.0.1/a"}}));
  const std::string b = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Б", "127.0.0.1", {{"main", "rtsp://127.0.0.1/b"}}));
  auto hoursOfA = [&](std::vector<std::string> ids) {
    const auto d = base::RunSync(sharedDepths(db.Ctx(), db.Shared(), std::move(ids)));
    auto it = d.find(a);
    if (it == d.end()) return -1.0;
    return std::chrono::duration<double>(it->second.Newest - it->second.Oldest).count() / 3600;
  };
  addMinute(db, a, 0);
  addMinute(db, b, 0);
  EXPECT_DOUBLE_EQ(hoursOfA({a, b}), 1.0 / 60);
  addMinute(db, a, 59);
  EXPECT_DOUBLE_EQ(hoursOfA({b, a}), 1.0 / 60);
  EXPECT_DOUBLE_EQ(hoursOfA({b, a, a}), 1.0 / 60);
  EXPECT_DOUBLE_EQ(hoursOfA({a}), 1.0);
}

// With a background context a recent result is answered at once while the
// probe that renews it waits, here for a lock on the catalogue.
TEST_F(Status, RecentDepthsAnswerAtOnceWhileTheProbeRenewsThem) {
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "P", dir.path(), 50));
  const std::string cam = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "К", "127.0.0.1", {{"main", "rtsp://127.0.0.1/x"}}));
  auto addRow = [&](int startMin) { addMinute(db, cam, startMin); };
  // On running threads: the renewing probe outlives the request.
  base::Runtime rt(2);
  auto hours = [&](const base::Context& c) {
    using Depths = std::map<std::string, store::Depth>;
    std::promise<Depths> done;
    std::future<Depths> got = done.get_future();
    boost::asio::co_spawn(rt.executor(), sharedDepths(c, db.Shared(), {cam}, db.Ctx()),
                          [&done](std::exception_ptr e, Depths d) {
                            if (e) {
                              done.set_exception(e);
                            } else {
                              done.set_value(std::move(d));
                            }
                          });
    const Depths d = got.get();
    auto it = d.find(cam);
    if (it == d.end()) return -1.0;
    return std::chrono::duration<double>(it->second.Newest - it->second.Oldest).count() / 3600;
  };
  addRow(0);
  EXPECT_DOUBLE_EQ(hours(db.Ctx()), 1.0 / 60);
  addRow(59);
  testing::SyncConn holder(db.DSN());
  holder.Exec("BEGIN");
  holder.Exec("LOCK TABLE segments IN ACCESS EXCLUSIVE MODE");
  std::this_thread::sleep_for(kDepthShare + 200ms);
  EXPECT_DOUBLE_EQ(hours(db.Ctx().WithTimeout(1s)), 1.0 / 60);
  holder.Exec("COMMIT");
  EXPECT_TRUE(testing::Eventually([&] { return hours(db.Ctx()) == 1.0; }, 20s));
}

// The camera rows are written as text of their own: the document must read
// back to the same bytes through the common writer, with the members in
// their order, names escaped and fractions in their shortest form.
TEST_F(Status, CameraRowsAreTheTextTheCommonWriterMakes) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "P", dir.path(), 50));
  testing::CameraOptions co;
  co.width = 320;
  co.height = 240;
  testing::TestCamera cam(co);
  const std::string live = base::RunSync(store::AddCamera(
      db.Ctx(), db.DB(), "Вход \"<&>\" \u2028", "127.0.0.1", {{"main", cam.Url()}}));
  const std::string dead = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Ангар", "127.0.0.1", {{"main", "rtsp://127.0.0.1:1/x"}}));
  addMinute(db, live, 0);
  base::Context ctx = base::Context::Background().WithCancel();
  std::shared_ptr<camera::Manager> cams = camera::NewManager(ctx, {}, nullptr);
  for (const auto& [id, name, url] : {std::tuple{live, std::string("Вход \"<&>\" \u2028"), cam.Url()},
                                      std::tuple{dead, std::string("Ангар"),
                                                 std::string("rtsp://127.0.0.1:1/x")}}) {
    camera::Options o;
    o.ID = id;
    o.Name = name;
    o.URL = url;
    cams->Start(o);
  }
  RouterDeps deps;
  deps.cams = cams;
  start(deps);
  std::string body;
  nlohmann::ordered_json j;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        Reply r = as(adminID, "GET", "/api/v1/system/status");
        body = r.body;
        if (r.status != 200) return false;
        j = r.JSON();
        return j["cameras"].size() == 2 && j["cameras"][1]["fps"].get<double>() > 0 &&
               j["cameras"][1]["fps"].get<double>() != std::floor(j["cameras"][1]["fps"].get<double>());
      },
      30s))
      << body;
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.back(), '\n');
  EXPECT_EQ(base::json_encode(base::json_decode(body)) + "\n", body);
  EXPECT_NE(body.find("\\u003c\\u0026\\u003e"), std::string::npos) << body;
  const auto& dark = j["cameras"][0];
  EXPECT_EQ(dark["name"], "Ангар");
  EXPECT_EQ(dark["fps"], 0);
  EXPECT_EQ(dark["silent_sec"], 0);
  EXPECT_EQ(dark["depth_hours"], 0);
  EXPECT_EQ(dark["recording_queue"]["committed_at"], "0001-01-01T00:00:00Z");
  const auto& row = j["cameras"][1];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "buffer_pressure", "recording_queue", "id",         "name",        "state",
      "running",         "recording_status", "recording", "record_mode", "fps",
      "kbps",            "reconnects",       "pts_jumps", "has_sub",     "subscribers",
      "silent_sec",      "depth_hours"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(row["id"], live);
  EXPECT_EQ(row["state"], "streaming");
  EXPECT_EQ(row["running"], true);
  EXPECT_DOUBLE_EQ(row["depth_hours"].get<double>(), 1.0 / 60);
  EXPECT_GT(row["kbps"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["channels"]["total"], 2);
  EXPECT_EQ(j["channels"]["streaming"], 1);
  std::vector<std::string> top;
  for (auto it = j.begin(); it != j.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top.size(), 21u);
  EXPECT_EQ(top[9], "cameras");
  EXPECT_EQ(top[10], "pools");
  for (const std::string& id : {live, dead}) cams->Stop(id);
  ctx.Cancel();
  cams->Wait();
}

TEST_F(Status, ForecastListsNullWithoutCameras) {
  testing::TempDir dir;
  base::RunSync(store::CreatePool(db.Ctx(), db.DB(), "P", dir.path(), 50));
  start();
  Reply r = as(adminID, "GET", "/api/v1/storage/forecast");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JSON();
  EXPECT_TRUE(j["cameras"].is_null());
  ASSERT_EQ(j["pools"].size(), 1u);
  EXPECT_EQ(j["pools"][0]["name"], "P");
  EXPECT_EQ(j["gb_per_day"], 0);
  EXPECT_EQ(j["days_possible"], 0);
  EXPECT_EQ(j["enough"], true);
}

TEST_F(Status, AudioLevelsOfTheCamerasTheCallerSees) {
  start();
  EXPECT_EQ(as(adminID, "GET", "/api/v1/audio/levels").JSON(), nlohmann::ordered_json::array());
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  testing::CameraOptions co;
  co.width = 320;
  co.height = 240;
  co.audio = true;
  auto cam = std::make_unique<testing::TestCamera>(co);
  const std::string seen = count("INSERT INTO cameras (name, host) VALUES ('a', 'h') RETURNING id");
  const std::string hidden = count("INSERT INTO cameras (name, host) VALUES ('b', 'h') RETURNING id");
  store::CameraRight right;
  right.CameraID = seen;
  right.Configure = true;  // with the role's config.edit: this camera only
  base::RunSync(store::SetCameraRights(db.Ctx(), db.DB(), editorID, false, {right}));

  base::Context ctx = base::Context::Background().WithCancel();
  std::shared_ptr<camera::Manager> cams = camera::NewManager(ctx, {}, nullptr);
  for (const std::string& id : {seen, hidden}) {
    camera::Options o;
    o.ID = id;
    o.Name = id;
    o.URL = cam->Url();
    o.EnableAudio = true;
    o.AudioMeter = std::make_shared<audiolevel::Meter>(id, audiolevel::Settings{},
                                                       cams->Resources()->AudioMeters);
    cams->Start(o);
  }
  // A channel without a meter is not listed.
  camera::Options plain;
  plain.ID = "c3";
  plain.Name = "c3";
  plain.URL = cam->Url();
  cams->Start(plain);
  RouterDeps deps;
  deps.cams = cams;
  start(deps);
  const std::string admin = session(adminID), editor = session(editorID);
  // Polled as the settings tab does, below the rate limit.
  auto levels = [&](const std::string& who) {
    std::this_thread::sleep_for(200ms);
    Reply r = Do(server->Port(), "GET", "/api/v1/audio/levels", Cookie(who));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  };

  // The first request starts the meters measuring.
  nlohmann::ordered_json all;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        all = levels(admin);
        if (all.size() != 2) return false;
        for (const auto& rec : all) {
          if (rec["receiving"] != true || !rec["level_db"].is_number()) return false;
        }
        return true;
      },
      30s))
      << all;
  for (const auto& rec : all) {
    const double db = rec["level_db"].get<double>();
    EXPECT_LT(db, 0) << rec;
    // One decimal at most.
    EXPECT_NEAR(db * 10, std::round(db * 10), 1e-9) << rec;
    EXPECT_EQ(rec["loud"].is_boolean(), true) << rec;
  }
  const auto mine = levels(editor);
  ASSERT_EQ(mine.size(), 1u) << mine;
  EXPECT_EQ(mine[0]["camera"], seen);

  // Sound gone: the level is stale after its 2 s and reads null.
  const auto stopped = std::chrono::steady_clock::now();
  cam.reset();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        all = levels(admin);
        return all.size() == 2 && all[0]["level_db"].is_null() && all[1]["level_db"].is_null();
      },
      20s))
      << all;
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1500ms);
  EXPECT_EQ(all[0]["loud"], false);
  for (const std::string& id : {seen, hidden, std::string("c3")}) cams->Stop(id);
  ctx.Cancel();
  cams->Wait();
}

// Segment files of a camera the catalogue knows, recorded into dir/tree as the
// recorder writes them and aged so that reconciliation takes them as closed.
std::vector<recorder::Segment> recordArchive(const std::string& dir, const std::string& camID) {
  namespace rt = recorder::testing;
  const rt::Clip clip = rt::MakeClip(dir, "160x120", 100, 25);
  recorder::Config c;
  c.Root = dir + "/tree";
  fs::create_directories(c.Root);
  c.PoolID = "copied";
  c.CameraID = camID;
  c.MaxDuration = 2s;
  std::vector<recorder::Segment> out;
  {
    recorder::Segmenter s([&](const recorder::Segment& seg) { out.push_back(seg); }, c);
    for (const auto& f : rt::Frames(clip, 0, 100, base::Time::Now() - 2h, 40ms)) s.Write(f);
    s.Close();
  }
  const auto old = fs::file_time_type::clock::now() - 1h;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/tree")) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), old);
  }
  return out;
}

TEST_F(Status, ImportEntersACopiedArchiveThatThenBlocksDeletion) {
  if (!recorder::testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  start();
  const std::string camID = count("INSERT INTO cameras (name, host) VALUES ('Въезд', 'h') RETURNING id");
  const std::string staging = dir / "staging";
  fs::create_directories(staging);
  const auto segs = recordArchive(staging, camID);
  ASSERT_GE(segs.size(), 2u);
  const std::string copied = dir / "copied";
  fs::copy(staging + "/tree", copied, fs::copy_options::recursive);
  Reply first = as(adminID, "POST", "/api/v1/storage/pools",
                   "{\"name\":\"Первый\",\"path\":\"" + dir / "first" + "\"}");
  ASSERT_EQ(first.status, 201) << first.body;

  Reply made = as(adminID, "POST", "/api/v1/storage/pools",
                  "{\"name\":\"Перенесённый\",\"path\":\"" + copied + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON()["id"];
  const std::string rows = "SELECT count(*) FROM segments WHERE pool_id = '" + id + "'";
  EXPECT_TRUE(testing::Eventually([&] { return count(rows) == std::to_string(segs.size()); }, 30s))
      << count(rows) << " of " << segs.size();
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE camera_id = '" + camID +
                  "' AND NOT active AND size_bytes > 0"),
            std::to_string(segs.size()));

  Reply del = as(adminID, "DELETE", "/api/v1/storage/pools/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.JSON()["error"], "здесь лежат записи (" + std::to_string(segs.size()) + ")");
  EXPECT_EQ(count("SELECT count(*) FROM storage_pools WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'storage.pool.delete'"), "0");
}

// A file system smaller than a gigabyte: a tmpfs of 512 MiB (root only).
TEST_F(Status, PoolOnASmallFileSystemIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir dir;
  const std::string mnt = dir / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  start();
  Reply r = as(adminID, "POST", "/api/v1/storage/pools",
               "{\"name\":\"Малый\",\"path\":\"" + mnt + "/pool\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"], "свободно меньше гигабайта");
  EXPECT_EQ(count("SELECT count(*) FROM storage_pools"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'storage.pool.create'"), "0");
}

}  // namespace
}  // namespace korvanta::api
