// The camera routes of a running korvanta-server against the test camera
// (Digest authentication) and the ONVIF test device: adding, changing,
// reconnecting, re-encoding and deleting cameras as an operator does; and
// the scan job of a server that runs inside a network namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/api_test_support.h"
#include "base/process.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/check.h"
#include "support/netns.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"
#include "support/testdevice.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::apitest::Reply;
using Json = nlohmann::ordered_json;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret-7";

base::ProcessResult run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 60s;
  return base::RunProcess(base::Context(), o);
}

// A session of the server's first administrator on 127.0.0.1:port; empty
// when the sign-in failed.
std::string login(int port, const std::string& dataDir) {
  std::string password;
  std::ifstream(dataDir + "/admin-password") >> password;
  Reply r = api::apitest::Do(port, "POST", "/api/v1/auth/login",
                             {{"Content-Type", "application/json"}},
                             api::apitest::LoginBody("admin", password));
  const std::string cookie = r.Get("Set-Cookie");
  const std::string key = "korvanta_session=";
  auto at = cookie.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return cookie.substr(at, cookie.find(';', at) - at);
}

// Polls the server at most ten times a second.
bool soon(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  return testing::Eventually(
      [&] {
        std::this_thread::sleep_for(100ms);
        return cond();
      },
      bound);
}

// Settings of every server here: polling must not meet the rate limit, and
// a camera alone in its pool may have all of its recordings protected.
void prepare(testing::StoreDatabase& db) {
  WithoutUpdateChecks(db.DSN());
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "api.rate_limit_rps",
                                   config::Value(std::int64_t{1000}), std::nullopt));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "",
                                   "storage.protected_quota_percent",
                                   config::Value(std::int64_t{0}), std::nullopt));
}

// A loopback address of this process alone, so the camera can take the
// vendor book's port 8554 without meeting another test's.
std::string ownLoopback() {
  const int p = static_cast<int>(::getpid());
  return "127." + std::to_string(100 + p % 100) + "." + std::to_string(p / 100 % 250) + ".1";
}

// One server, one camera and one ONVIF device for all cases: starting
// them is the slow part. Each case works on cameras of its own.
class CameraServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    testing::CameraOptions co;
    co.address = ownLoopback();
    co.port = 8554;
    co.path = "/live/main";
    co.also_paths = {"/live/sub"};
    co.user = kUser;
    co.password = kPassword;
    co.auth = testing::CameraOptions::Auth::Digest;
    s_->camera.emplace(co);
    testing::DeviceOptions dev;
    dev.user = kUser;
    dev.password = kPassword;
    dev.rtspMain = s_->camera->UrlWithoutCredentials();
    s_->device.emplace(dev);
    prepare(s_->db);
    s_->port = looptest::freePort();
    s_->server = StartServer(s_->dir.path(), s_->db.DSN(), s_->port);
    ASSERT_TRUE(s_->server->Listening()) << s_->server->Log();
    s_->token = login(s_->port, s_->dir.path());
    ASSERT_FALSE(s_->token.empty());
    // The first camera, by its Digest address and without a name.
    s_->added = call("POST", "cameras", Json{{"main", s_->camera->Url()}}.dump());
  }
  static void TearDownTestSuite() {
    s_->server->Terminate();
    s_->server->Wait();
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (s_->token.empty()) GTEST_SKIP() << "the server did not start";
  }

  static Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto hs = api::apitest::Cookie(s_->token);
    if (!body.empty()) hs.push_back({"Content-Type", "application/json"});
    return api::apitest::Do(s_->port, method, "/api/v1/" + path, hs, body);
  }
  // Adds a camera of the test camera's main stream; its id.
  static std::string add(Json body) {
    if (!body.contains("main")) body["main"] = s_->camera->Url();
    Reply r = call("POST", "cameras", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.JSON()["started"], true) << r.body;
    return r.JSON().value("id", "");
  }
  // The camera's entry in the list; null when not listed.
  static Json listed(const std::string& id) {
    Reply r = call("GET", "cameras");
    if (r.status != 200) return nullptr;
    const Json all = r.JSON();
    for (const auto& c : all["cameras"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  static bool streaming(const std::string& id, std::uint64_t frames = 1) {
    const Json c = listed(id);
    return c.is_object() && c["running"] == true && c["state"] == "streaming" &&
           c["frames"].get<std::uint64_t>() >= frames;
  }
  static bool stopped(const std::string& id) {
    const Json c = listed(id);
    return c.is_object() && c["running"] == false;
  }
  static std::string value(const std::string& sql, const std::vector<std::string>& args = {}) {
    testing::Params ps(args.begin(), args.end());
    return s_->db.SQL().Value(sql, ps).value_or("(null)");
  }
  static void exec(const std::string& sql, const std::vector<std::string>& args) {
    testing::Params ps(args.begin(), args.end());
    s_->db.SQL().Exec(sql, ps);
  }
  // The test camera's address of the given path, with its credentials.
  static std::string streamURL(const std::string& path) {
    std::string u = s_->camera->Url();
    return u.replace(u.rfind("/live/main"), 10, path);
  }

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::optional<testing::TestCamera> camera;
    std::optional<testing::TestDevice> device;
    int port = 0;
    std::string token;
    std::unique_ptr<ServerProcess> server;
    Reply added;
  };
  static inline Shared* s_ = nullptr;
};

TEST_F(CameraServer, ADigestAddressStreamsAndRecords) {
  ASSERT_EQ(s_->added.status, 201) << s_->added.body;
  const Json j = s_->added.JSON();
  EXPECT_EQ(j["started"], true) << s_->added.body;
  EXPECT_FALSE(j.contains("error"));
  const std::string id = j["id"];
  ASSERT_TRUE(soon([&] { return streaming(id, 50); }, 30s))
      << call("GET", "cameras").body << s_->server->Log();
  const Json c = listed(id);
  EXPECT_EQ(c["name"], "Камера 1");
  EXPECT_GE(c["fps"].get<double>(), 22.0) << c.dump();
  EXPECT_LE(c["fps"].get<double>(), 28.0) << c.dump();
  EXPECT_GT(c["kbps"].get<std::int64_t>(), 0) << c.dump();
  EXPECT_TRUE(soon(
      [&] {
        return value("SELECT count(*) FROM segments WHERE camera_id = $1 AND frame_count > 0",
                     {id}) != "0";
      },
      30s));

  // The administrator sees the address with its password hidden.
  Reply d = call("GET", "cameras/" + id);
  ASSERT_EQ(d.status, 200) << d.body;
  const Json streams = d.JSON()["camera"]["streams"];
  ASSERT_EQ(streams.size(), 1u) << d.body;
  EXPECT_EQ(streams[0]["uri"], "rtsp://admin:•••@" + ownLoopback() + ":8554/live/main");
  EXPECT_EQ(d.body.find(kPassword), std::string::npos);
  EXPECT_EQ(d.JSON()["live"]["running"], true);
}

TEST_F(CameraServer, SnapshotIsAPictureOfTheStreamsSize) {
  const std::string id = add({{"name", "Снимок"}});
  ASSERT_TRUE(soon([&] { return streaming(id, 25); }, 30s)) << listed(id).dump();
  for (const std::string query : {"", "?quality=SUB"}) {
    SCOPED_TRACE(query);
    Reply r = call("GET", "cameras/" + id + "/snapshot.jpg" + query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.Get("Cache-Control"), "no-store");
    const std::string f = s_->dir.path() + "/snapshot.jpg";
    base::WriteFileAtomic(f, r.body);
    auto p = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                  "-of", "csv=p=0", f});
    EXPECT_TRUE(p.Success()) << p.err;
    EXPECT_EQ(p.out, "mjpeg,640,360\n");
  }
}

TEST_F(CameraServer, ChangesTakeOnlyWhatIsSentAndEnabledStopsAndStarts) {
  const std::string id =
      add({{"name", "Ворота"}, {"sub", streamURL("/live/sub")}});
  ASSERT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();
  EXPECT_EQ(value("SELECT count(*) FROM streams WHERE camera_id = $1", {id}), "2");

  Reply r = call("PUT", "cameras/" + id, R"({"name": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json::parse(R"({"ok": true, "restarted": false})"));
  EXPECT_EQ(listed(id)["name"], "Ворота");
  EXPECT_EQ(call("PUT", "cameras/" + id, "").status, 400);

  r = call("PUT", "cameras/" + id, R"({"sub": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["restarted"], true) << r.body;
  EXPECT_EQ(value("SELECT string_agg(role, ',') FROM streams WHERE camera_id = $1", {id}), "main");

  r = call("PUT", "cameras/" + id, R"({"enabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json::parse(R"({"ok": true, "restarted": true})"));
  EXPECT_TRUE(soon([&] { return stopped(id); }, 15s)) << listed(id).dump();
  Reply snap = call("GET", "cameras/" + id + "/snapshot.jpg");
  EXPECT_EQ(snap.status, 404);
  EXPECT_EQ(snap.Error(), "канал не запущен");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(stopped(id)) << "a disabled camera stays stopped";

  r = call("PUT", "cameras/" + id, R"({"enabled": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["restarted"], true);
  EXPECT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.update' AND object_id = $1",
                  {id}),
            "4");
}

TEST_F(CameraServer, ConnectionsAreFoundStoredAndRestarted) {
  const std::string id = add({{"name", "Подъезд"}});
  ASSERT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();

  // The address in full, tried only as given.
  Reply r = call("PUT", "cameras/" + id + "/connection",
                 Json{{"address", s_->camera->Url()}, {"mode", "manual"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  ASSERT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(j["restarted"], true);
  ASSERT_FALSE(j["result"]["streams"].empty()) << r.body;
  EXPECT_EQ(j["result"]["streams"][0]["role"], "main");
  EXPECT_EQ(j["result"]["streams"][0]["width"], 640);
  EXPECT_EQ(j["result"]["host"], ownLoopback());
  ASSERT_FALSE(j["result"]["attempts"].empty());
  for (const auto& a : j["result"]["attempts"]) {
    EXPECT_NE(a["uri"].get<std::string>().find("admin:•••@"), std::string::npos) << a.dump();
  }
  EXPECT_EQ(r.body.find(kPassword), std::string::npos) << r.body;
  EXPECT_EQ(value("SELECT uri FROM streams WHERE camera_id = $1 AND role = 'main'", {id}),
            s_->camera->Url());
  EXPECT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();

  // {} takes the stored host and credentials; the vendor book finds both
  // streams on 8554 and the measured rows start again from 0.
  exec("UPDATE streams SET fps = 25, bitrate_kbps = 900 WHERE camera_id = $1", {id});
  r = call("PUT", "cameras/" + id + "/connection", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.JSON();
  ASSERT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(j["restarted"], true);
  EXPECT_EQ(r.body.find(kPassword), std::string::npos) << r.body;
  EXPECT_EQ(value("SELECT string_agg(role || ' ' || fps || ' ' || bitrate_kbps || ' ' || width, ',' "
                  "ORDER BY role) FROM streams WHERE camera_id = $1",
                  {id}),
            "main 0 0 640,sub 0 0 640");
  EXPECT_EQ(value("SELECT uri FROM streams WHERE camera_id = $1 AND role = 'sub'", {id}),
            streamURL("/live/sub"));
  EXPECT_EQ(value("SELECT details->>'адрес' FROM audit_log WHERE action = 'camera.connect' AND "
                  "object_id = $1 ORDER BY id DESC LIMIT 1",
                  {id}),
            ownLoopback());
  EXPECT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();

  // A disabled camera is reconnected and stored, not started.
  ASSERT_EQ(call("PUT", "cameras/" + id, R"({"enabled": false})").status, 200);
  ASSERT_TRUE(soon([&] { return stopped(id); }, 15s));
  r = call("PUT", "cameras/" + id + "/connection", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["ok"], true) << r.body;
  EXPECT_EQ(r.JSON()["restarted"], false);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(stopped(id)) << listed(id).dump();
}

TEST_F(CameraServer, QualityReachesTheDeviceAndRestartsTheChannel) {
  const std::string id = add({{"name", "Склад"}, {"onvif_xaddr", s_->device->DeviceURL()}});
  // Long enough running that a fresh channel's count is clearly smaller.
  ASSERT_TRUE(soon([&] { return streaming(id, 100); }, 40s)) << listed(id).dump();

  Reply r = call("GET", "cameras/" + id + "/quality");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json streams = r.JSON()["streams"];
  ASSERT_EQ(streams.size(), 2u) << r.body;
  EXPECT_EQ(streams[0]["role"], "main");
  EXPECT_EQ(streams[1]["role"], "sub");

  const int before = s_->device->Count("SetVideoEncoderConfiguration");
  const std::uint64_t frames = listed(id)["frames"].get<std::uint64_t>();
  Json set = {{"profile_token", streams[0]["profile_token"]},
              {"encoder_token", streams[0]["encoder_token"]},
              {"profile", streams[0]["profile"]},
              {"encoding", "H264"},
              {"width", 1280},
              {"height", 720},
              {"fps", 15},
              {"bitrate_kbps", 2048},
              {"gop", 30},
              {"quality", 4}};
  r = call("PUT", "cameras/" + id + "/quality", set.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json::parse(R"({"ok": true, "restarted": true})")) << r.body;
  // A new channel counts its frames from 0.
  EXPECT_LT(listed(id)["frames"].get<std::uint64_t>(), frames);
  EXPECT_EQ(s_->device->Count("SetVideoEncoderConfiguration"), before + 1);
  bool sent = false;
  for (const auto& q : s_->device->Requests()) {
    if (q.action != "SetVideoEncoderConfiguration") continue;
    sent = q.auth == "ok" && q.body.find("1280") != std::string::npos &&
           q.body.find(streams[0]["encoder_token"].get<std::string>()) != std::string::npos;
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.quality' AND object_id = $1",
                  {id}),
            "1");
  EXPECT_TRUE(soon([&] { return streaming(id); }, 30s)) << listed(id).dump();

  // Without an encoder token nothing is sent or audited.
  set.erase("encoder_token");
  r = call("PUT", "cameras/" + id + "/quality", set.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["ok"], false) << r.body;
  EXPECT_EQ(s_->device->Count("SetVideoEncoderConfiguration"), before + 1);
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.quality' AND object_id = $1",
                  {id}),
            "1");
}

TEST_F(CameraServer, DeletingACameraKeepsItsProtectedRecordings) {
  const std::string id = add({{"name", "Архив"}});
  ASSERT_TRUE(soon(
      [&] {
        return value("SELECT count(*) FROM segments WHERE camera_id = $1 AND frame_count > 0",
                     {id}) != "0";
      },
      40s))
      << s_->server->Log();
  const auto now = base::Time::Now();
  Reply p = call("POST", "archive/" + id + "/protect",
                 Json{{"from", base::FormatRFC3339Nano(now - 1h)},
                      {"to", base::FormatRFC3339Nano(now + 1h)},
                      {"protected", true}}
                     .dump());
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string kept =
      value("SELECT string_agg(id::text, ',' ORDER BY id) FROM segments WHERE camera_id = $1 "
            "AND protected",
            {id});
  ASSERT_NE(kept, "(null)");
  // What hangs on the camera: a right, a tour and a protection window.
  std::map<std::string, bool, std::less<>> perms{{"live.view", true}};
  const std::string role =
      base::RunSync(store::SaveRole(s_->db.Ctx(), s_->db.DB(), "", "смотрящие-" + id, perms));
  const std::string user = base::RunSync(
      store::CreateUser(s_->db.Ctx(), s_->db.DB(), "u" + id.substr(0, 8), "", "correct horse 1", role));
  exec("INSERT INTO user_cameras (user_id, camera_id, live) VALUES ($1, $2, true)", {user, id});
  exec("INSERT INTO ptz_tours (camera_id, name) VALUES ($1, 'обход')", {id});
  const std::string reaction = value(
      "INSERT INTO reactions (name, event_type, action) VALUES ('r', 'motion', 'protect') "
      "RETURNING id");
  exec(
      "INSERT INTO archive_protection_windows (camera_id, reaction_id, ts_from, ts_to) "
      "VALUES ($1, $2, now() - interval '1 hour', now())",
      {id, reaction});

  Reply d = call("DELETE", "cameras/" + id);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.JSON(), Json::parse(R"({"ok": true})"));
  EXPECT_TRUE(listed(id).is_null());
  for (const std::string table :
       {"cameras WHERE id", "streams WHERE camera_id", "user_cameras WHERE camera_id",
        "ptz_tours WHERE camera_id", "archive_protection_windows WHERE camera_id"}) {
    EXPECT_EQ(value("SELECT count(*) FROM " + table + " = $1", {id}), "0") << table;
  }
  // The recordings stay, still protected, with their files.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM segments WHERE "
                  "camera_id = $1 AND protected",
                  {id}),
            kept);
  for (const auto& row : s_->db.SQL().Rows(
           "SELECT p.path, s.path FROM segments s JOIN storage_pools p ON p.id = s.pool_id "
           "WHERE s.camera_id = $1 AND s.protected",
           {id})) {
    EXPECT_TRUE(fs::exists(fs::path(*row[0]) / *row[1])) << *row[0] << " " << *row[1];
  }

  Reply again = call("DELETE", "cameras/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "камера " + id + " не найдена");
}

// --- the scan job, from a server inside a namespace ---

// The test cluster through its Unix socket: a server in another network
// namespace has no loopback way to it.
std::string socketDSN(const std::string& dsn) {
  const char* dir = std::getenv("KORVANTA_TESTDB");
  std::string cluster;
  if (dir) std::ifstream(std::string(dir) + "/cluster") >> cluster;
  const std::string host = "host=127.0.0.1";
  auto at = dsn.find(host);
  if (cluster.empty() || at == std::string::npos) return "";
  return std::string(dsn).replace(at, host.size(), "host=" + cluster + "/sock");
}

class ScanJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing::NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << "no network namespaces here: " << why;
    dsn_ = socketDSN(db_.DSN());
    if (dsn_.empty()) GTEST_SKIP() << "the test cluster has no socket directory";
    ns_.emplace(std::vector<int>{});
    testing::DeviceOptions o;
    o.netns = ns_->B();
    o.address = ns_->Addr(2);
    o.wsd = true;
    o.user = kUser;
    o.password = kPassword;
    device_.emplace(o);
    prepare(db_);
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-data", dir_.path() + "/archive", "-dsn", dsn_, "-listen",
                                 "127.0.0.1:" + std::to_string(kPort)},
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_->A()});
    ASSERT_TRUE(testing::Eventually(
        [&] { return server_->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
        << server_->Log();
    testing::NetnsPair::In(ns_->A(), [&] { token_ = login(kPort, dir_.path()); });
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (server_) {
      server_->Terminate();
      server_->Wait();
    }
  }
  // A request from inside namespace A, where the server listens.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r;
    testing::NetnsPair::In(ns_->A(), [&] {
      auto hs = api::apitest::Cookie(token_);
      if (!body.empty()) hs.push_back({"Content-Type", "application/json"});
      r = api::apitest::Do(kPort, method, "/api/v1/" + path, hs, body);
    });
    return r;
  }
  // Starts a scan and waits for its end; the finished job.
  Json scanned(const Json& request, std::string* id) {
    Reply r = call("POST", "discovery/scan", request.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return nullptr;
    *id = r.JSON()["id"];
    Json job;
    EXPECT_TRUE(soon(
        [&] {
          job = call("GET", "discovery/scan/" + *id).JSON();
          return job["state"] != "running";
        },
        90s))
        << job.dump();
    return job;
  }

  static constexpr int kPort = 8788;
  testing::StoreDatabase db_;
  testing::TempDir dir_;
  std::string dsn_, token_;
  std::optional<testing::NetnsPair> ns_;
  std::optional<testing::TestDevice> device_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ScanJobs, OneAtATimeFindsTheDeviceAndKeepsTheLastEight) {
  // Refused before any job exists: the scan after them is accepted.
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back("10.9." + std::to_string(i) + ".0/24");
  for (const Json& subnets : {many, Json::array({"fd00::/64"}), Json::array({"10.8.0.0/15"})}) {
    Reply bad = call("POST", "discovery/scan", Json{{"subnets", subnets}}.dump());
    EXPECT_EQ(bad.status, 400) << subnets.dump();
  }

  Reply first = call("POST", "discovery/scan",
                     Json{{"subnets", Json::array({ns_->Subnet()})}, {"identify", true}, {"user", kUser},
                          {"pass", kPassword}}
                         .dump());
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.JSON()["state"], "running");
  const std::string id = first.JSON()["id"];
  Reply busy = call("POST", "discovery/scan", "");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.Get("Retry-After"), "1");
  EXPECT_EQ(busy.Error(), "поиск камер уже выполняется");
  Reply running = call("GET", "discovery/scan/" + id);
  ASSERT_EQ(running.status, 200);
  if (running.JSON()["state"] == "running") {
    EXPECT_TRUE(running.JSON()["devices"].is_array()) << running.body;
  }

  Json job;
  ASSERT_TRUE(soon(
      [&] {
        job = call("GET", "discovery/scan/" + id).JSON();
        return job["state"] != "running";
      },
      90s))
      << job.dump();
  EXPECT_EQ(job["state"], "done") << job.dump();
  bool found = false;
  for (const auto& d : job["devices"]) {
    if (d["host"] != ns_->Addr(2)) continue;
    found = true;
    EXPECT_EQ(d["xaddr"], device_->DeviceURL()) << d.dump();
  }
  EXPECT_TRUE(found) << job.dump();
  // The multicast probe came from the server's namespace.
  const auto probes = Json::parse(device_->Get("probes"));
  EXPECT_FALSE(probes.empty());
  for (const auto& p : probes) EXPECT_EQ(p["from"], ns_->Addr(1));

  // Eight more: the first is pushed out, the second stays.
  std::vector<std::string> ids{id};
  for (int i = 0; i < 8; ++i) {
    std::string next;
    const Json done = scanned(Json{{"subnets", Json::array({ns_->Addr(2) + "/32"})}}, &next);
    EXPECT_EQ(done["state"], "done") << done.dump();
    ids.push_back(next);
  }
  Reply gone = call("GET", "discovery/scan/" + ids[0]);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(), "задача поиска не найдена");
  EXPECT_EQ(call("GET", "discovery/scan/" + ids[1]).status, 200);
}

}  // namespace
}  // namespace korvanta::server
