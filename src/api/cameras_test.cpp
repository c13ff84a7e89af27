// Camera, PTZ and quality endpoints over real HTTP against a real database
// and the ONVIF test device; the per-camera rights of every camera route.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "api/api_test_support.h"
#include "auth/token.h"
#include "store/cameras.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/testdevice.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using Perms = std::map<std::string, bool, std::less<>>;

class Cameras : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ctx = db.Ctx();
    auto role = [&](const char* name, Perms p) {
      return base::RunSync(store::SaveRole(ctx, db.DB(), "", name, std::move(p)));
    };
    const auto admins = role("admins", {{"system.admin", true}});
    const auto viewers = role("viewers", {{"live.view", true}});
    const auto managers =
        role("managers", {{"live.view", true}, {"camera.manage", true}, {"camera.ptz", true}});
    adminID = base::RunSync(store::CreateUser(ctx, db.DB(), "admin", "", kPassword, admins));
    viewerID = base::RunSync(store::CreateUser(ctx, db.DB(), "viewer", "", kPassword, viewers));
    outsiderID =
        base::RunSync(store::CreateUser(ctx, db.DB(), "outsider", "", kPassword, viewers));
    managerID =
        base::RunSync(store::CreateUser(ctx, db.DB(), "manager", "", kPassword, managers));
    camA = addCamera("А-вход", "rtsp://user:secret@127.0.0.1:9/main", "rtsp://127.0.0.1:9/sub");
    camB = addCamera("Б-двор", "rtsp://user:other@127.0.0.1:9/main", "");
    store::CameraRight live;
    live.CameraID = camA;
    live.Live = true;
    base::RunSync(store::SetCameraRights(ctx, db.DB(), viewerID, false, {live}));
    store::CameraRight all;
    all.CameraID = camA;
    all.Configure = all.Live = all.Archive = all.PTZ = true;
    base::RunSync(store::SetCameraRights(ctx, db.DB(), managerID, false, {all}));
  }

  std::string addCamera(const std::string& name, const std::string& main, const std::string& sub) {
    std::map<std::string, std::string> streams{{"main", main}};
    if (!sub.empty()) streams["sub"] = sub;
    return base::RunSync(store::AddCamera(db.Ctx(), db.DB(), name, "127.0.0.1", streams));
  }
  void start(RouterDeps deps = {}) { server = std::make_unique<Harness>(db.Shared(), std::move(deps)); }
  std::string session(const std::string& userID) {
    auth::Token t = auth::NewToken();
    auto v = db.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db.Ctx(), db.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return t.Text;
  }
  Reply as(const std::string& user, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(server->Port(), method, "/api/v1/" + path, Cookie(session(user)), body);
  }
  std::string value(const std::string& sql, const testing::Params& args = {}) {
    auto v = db.SQL().Value(sql, args);
    return v ? *v : "NULL";
  }

  static constexpr const char* kPassword = "correct horse 1";
  testing::StoreDatabase db;
  std::string adminID, viewerID, outsiderID, managerID, camA, camB;
  std::unique_ptr<Harness> server;
};

TEST_F(Cameras, DetailShowsAddressesByRight) {
  db.SQL().Exec("UPDATE cameras SET onvif_xaddr = 'http://127.0.0.1:9/onvif/device_service' "
                "WHERE id = $1",
                {camA});
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "stream.transport",
                                   config::Value(std::string("udp")), std::nullopt));
  start();

  Reply r = as(adminID, "GET", "cameras/" + camA);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Get("Cache-Control"), "private, no-store");
  auto j = r.JSON();
  EXPECT_EQ(j["camera"]["streams"][0]["role"], "main");
  EXPECT_EQ(j["camera"]["streams"][0]["uri"], "rtsp://user:•••@127.0.0.1:9/main");
  EXPECT_EQ(j["camera"]["streams"][1]["uri"], "rtsp://127.0.0.1:9/sub");
  EXPECT_EQ(j["camera"]["onvif_xaddr"], "http://127.0.0.1:9/onvif/device_service");
  EXPECT_EQ(j["live"], nlohmann::ordered_json({{"running", false}}));
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  // The camera-level parameters, each from where it comes.
  bool sawTransport = false;
  for (const auto& s : j["settings"]) {
    EXPECT_TRUE(s.contains("key") && s.contains("value") && s.contains("inherited"));
    if (s["key"] == "stream.transport") {
      sawTransport = true;
      EXPECT_EQ(s["value"], "udp");
      EXPECT_EQ(s["origin"], "camera:" + camA);
      EXPECT_EQ(s["inherited"], false);
    } else {
      EXPECT_EQ(s["origin"], "system") << s.dump();
    }
  }
  EXPECT_TRUE(sawTransport) << j["settings"].dump();

  // live.view without camera.manage: no addresses at all.
  r = as(viewerID, "GET", "cameras/" + camA);
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.JSON();
  for (const auto& s : j["camera"]["streams"]) EXPECT_EQ(s["uri"], "");
  EXPECT_FALSE(j["camera"].contains("onvif_xaddr"));
  EXPECT_EQ(r.body.find("127.0.0.1:9"), std::string::npos);

  // A camera the caller may not see.
  r = as(outsiderID, "GET", "cameras/" + camA);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "камера недоступна");
  EXPECT_EQ(value("SELECT details->>'право' FROM audit_log WHERE action = 'access.denied' "
                  "AND username = 'outsider' AND object_type = 'camera' AND object_id = $1",
                  {camA}),
            "live.view");
  r = as(outsiderID, "GET", "cameras");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["cameras"], nlohmann::ordered_json::array());

  r = as(adminID, "GET", "cameras/00000000-0000-0000-0000-0000000000ff");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "камера не найдена");
}

TEST_F(Cameras, AddAndUpdateTakeOnlyWhatIsSent) {
  start();
  // Without a start hook the camera is still created.
  Reply r = as(adminID, "POST", "cameras", R"({"name": "   ", "main": "rtsp://127.0.0.1:9/x"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.JSON()["id"];
  EXPECT_EQ(r.JSON()["started"], false);
  EXPECT_EQ(value("SELECT name FROM cameras WHERE id = $1", {id}), "Камера 1");
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.create'"), "1");
  r = as(adminID, "POST", "cameras", R"({"name": " Склад ", "main": "rtsp://127.0.0.1:9/y"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(value("SELECT name FROM cameras WHERE id = $1", {r.JSON()["id"]}), " Склад ");
  r = as(adminID, "POST", "cameras", R"({"name": "x", "main": ""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "нужен адрес основного потока");

  struct Case {
    std::string body;
    int status;
    std::string error;
    bool restarted;
  } cases[] = {
      {"", 400, "EOF", false},
      {R"({"name": 5})", 400, "json: cannot unmarshal number into field name of type string",
       false},
      {R"({"name": null, "host": null})", 200, "", false},
      {R"({"sub": ""})", 200, "", true},
      {R"({"main": ""})", 200, "", true},
  };
  for (const Case& c : cases) {
    r = as(adminID, "PUT", "cameras/" + camA, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error) << c.body;
      continue;
    }
    EXPECT_EQ(r.JSON()["restarted"], c.restarted) << c.body;
  }
  // Nothing but the sub stream changed.
  EXPECT_EQ(value("SELECT name || '|' || host FROM cameras WHERE id = $1", {camA}),
            "А-вход|127.0.0.1");
  EXPECT_EQ(value("SELECT count(*) FROM streams WHERE camera_id = $1 AND role = 'sub'", {camA}), "0");
  EXPECT_EQ(value("SELECT uri FROM streams WHERE camera_id = $1 AND role = 'main'", {camA}),
            "rtsp://user:secret@127.0.0.1:9/main");
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.update'"), "3");

  // An id that names no camera, or no id at all: refused as unknown, never
  // reported done, nothing stored or audited.
  const std::string none = "00000000-0000-0000-0000-0000000000ff";
  for (const std::string& unknown : {none, std::string("abc")}) {
    for (const char* body : {R"({"name": "Нет"})", R"({"main": "rtsp://127.0.0.1:9/z"})"}) {
      r = as(adminID, "PUT", "cameras/" + unknown, body);
      EXPECT_EQ(r.status, 404) << unknown << " " << body << " " << r.body;
      EXPECT_EQ(r.Error(), "камера не найдена");
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.update'"), "3");
  EXPECT_EQ(value("SELECT count(*) FROM streams WHERE uri LIKE '%/z'"), "0");

  r = as(adminID, "DELETE", "cameras/" + none);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "камера " + none + " не найдена");
}

// Every per-camera route: a user with rights on camera A only never reads
// or changes B, by id or in a list.
TEST_F(Cameras, AUserOfOneCameraNeverReachesAnother) {
  start();
  struct Route {
    std::string method, path, body;
  } routes[] = {
      {"GET", "cameras/{id}", ""},
      {"PUT", "cameras/{id}", R"({"name": "захвачена", "main": "rtsp://evil/x"})"},
      {"GET", "cameras/{id}/snapshot.jpg", ""},
      {"GET", "cameras/{id}/quality", ""},
      {"PUT", "cameras/{id}/quality", R"({"encoder_token": "e"})"},
      {"POST", "cameras/{id}/ptz", R"({"action": "stop"})"},
      {"GET", "cameras/{id}/ptz/presets", ""},
      {"PUT", "cameras/{id}/connection", R"({"address": "127.0.0.2"})"},
      {"DELETE", "cameras/{id}", ""},
  };
  auto path = [](std::string p, const std::string& id) { return p.replace(p.find("{id}"), 4, id); };
  for (const Route& rt : routes) {
    Reply r = as(managerID, rt.method, path(rt.path, camB), rt.body);
    EXPECT_EQ(r.status, 403) << rt.method << " " << rt.path << " " << r.body;
    EXPECT_EQ(r.Error(), "камера недоступна") << rt.path;
    // On A the same user gets past the camera check.
    if (rt.method == "GET" || rt.method == "POST") {
      r = as(managerID, rt.method, path(rt.path, camA), rt.body);
      EXPECT_NE(r.status, 403) << rt.method << " " << rt.path << " " << r.body;
    }
  }
  EXPECT_EQ(value("SELECT name FROM cameras WHERE id = $1", {camB}), "Б-двор");
  EXPECT_EQ(value("SELECT uri FROM streams WHERE camera_id = $1", {camB}),
            "rtsp://user:other@127.0.0.1:9/main");
  Reply list = as(managerID, "GET", "cameras");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON()["cameras"].size(), 1u) << list.body;
  EXPECT_EQ(list.JSON()["cameras"][0]["id"], camA);
  EXPECT_EQ(list.body.find(camB), std::string::npos);
  // The admin sees both, with their live figures at rest.
  list = as(adminID, "GET", "cameras");
  ASSERT_EQ(list.JSON()["cameras"].size(), 2u) << list.body;
  EXPECT_EQ(list.JSON()["cameras"][1]["running"], false);

  // Route guards before any camera check.
  struct Guarded {
    std::string method, path;
    int viewer;
  } guarded[] = {
      {"POST", "cameras", 403},
      {"POST", "discovery/scan", 403},
      {"GET", "discovery/scan/x", 403},
      {"POST", "discovery/resolve", 403},
      {"POST", "discovery/connect", 403},
      {"GET", "discovery/vendors", 403},
      {"PUT", "cameras/" + camA + "/quality", 403},
      {"POST", "cameras/" + camA + "/ptz", 403},
      {"GET", "cameras", 200},
  };
  for (const Guarded& g : guarded) {
    EXPECT_EQ(Do(server->Port(), g.method, "/api/v1/" + g.path).status, 401) << g.path;
    EXPECT_EQ(as(viewerID, g.method, g.path).status, g.viewer) << g.method << " " << g.path;
  }
  Reply vendors = as(managerID, "GET", "discovery/vendors");
  ASSERT_EQ(vendors.status, 200);
  EXPECT_GT(vendors.JSON()["vendors"].size(), 5u);
}

TEST_F(Cameras, ScanRequestsAreCheckedBeforeAnyJob) {
  start();
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string("\"10.0.") + std::to_string(i) + ".0/24\"";
  many += "]";
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"subnets": )" + many + "}", "не более 64 подсетей за один поиск"},
      {R"({"subnets": ["fd00::/64"]})", "неверная IPv4 подсеть: \"fd00::/64\""},
      {R"({"subnets": ["10.0.0.0/15"]})", "область поиска превышает 65536 IPv4 адресов"},
      {R"({"subnets": "10.0.0.0/24"})", "неверный запрос поиска камер"},
      {"[1", "неверный запрос поиска камер"},
  };
  for (const Case& c : cases) {
    Reply r = as(adminID, "POST", "discovery/scan", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  Reply r = as(adminID, "GET", "discovery/scan/00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "задача поиска не найдена");
}

struct Profile {
  std::string token;
  int width, height;
};

// A GetProfiles answer of the media service listing the profiles in order.
std::string profilesAnswer(const std::vector<Profile>& list) {
  std::string body;
  for (const Profile& p : list) {
    body += "<trt:Profiles token=\"" + p.token + "\"><tt:Name>" + p.token +
            "</tt:Name><tt:VideoEncoderConfiguration token=\"enc_" + p.token +
            "\"><tt:Name>e</tt:Name><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" +
            std::to_string(p.width) + "</tt:Width><tt:Height>" + std::to_string(p.height) +
            "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
            "<tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit><tt:BitrateLimit>1024"
            "</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength>"
            "</tt:H264></tt:VideoEncoderConfiguration></trt:Profiles>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
         "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body><trt:GetProfilesResponse>" +
         body + "</trt:GetProfilesResponse></s:Body></s:Envelope>";
}

class PTZ : public Cameras {
 protected:
  void SetUp() override {
    Cameras::SetUp();
    device = std::make_unique<testing::TestDevice>(
        testing::DeviceOptions{"admin", "p@ss", "rtsp://127.0.0.1:1/cam", ""});
    cam = addCamera("Поворотная", "rtsp://admin:p%40ss@127.0.0.1:1/cam", "");
    db.SQL().Exec("UPDATE cameras SET ptz_supported = true, onvif_xaddr = $1 WHERE id = $2",
                  {device->DeviceURL(), cam});
    start();
  }
  nlohmann::json moves() {
    return nlohmann::json::parse(testing::HttpExchange(device->Port(), "GET", "/control/moves", ""));
  }
  Reply ptz(const std::string& body) { return as(adminID, "POST", "cameras/" + cam + "/ptz", body); }

  std::unique_ptr<testing::TestDevice> device;
  std::string cam;
};

TEST_F(PTZ, CommandsReachTheDeviceOverOnePooledConnection) {
  Reply r = ptz(R"({"action": "move", "pan": 5, "tilt": -0.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto m = moves();
  ASSERT_EQ(m.size(), 1u) << m.dump();
  EXPECT_EQ(m[0]["action"], "ContinuousMove");
  const std::string body = m[0]["body"];
  EXPECT_NE(body.find("x=\"1\""), std::string::npos) << body;
  EXPECT_NE(body.find("y=\"-0.5\""), std::string::npos) << body;
  EXPECT_EQ(ptz(R"({"action": "stop"})").status, 200);
  EXPECT_EQ(moves().back()["action"], "Stop");

  for (const char* bad : {R"({"action": "MOVE"})", R"({})"}) {
    r = ptz(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Error(), "неизвестная команда поворота");
  }
  // Saved under the trimmed name, audited as sent.
  r = ptz(R"({"action": "save", "name": "  Дверь  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.JSON()["preset"];
  EXPECT_EQ(moves().back()["name"], "Дверь");
  EXPECT_EQ(value("SELECT details->>'name' FROM audit_log WHERE action = 'camera.ptz.preset'"),
            "  Дверь  ");
  r = as(adminID, "GET", "cameras/" + cam + "/ptz/presets");
  ASSERT_EQ(r.status, 200) << r.body;
  bool found = false;
  const auto presets = r.JSON()["presets"];
  for (const auto& p : presets) found = found || p.value("name", "") == std::string("Дверь");
  EXPECT_TRUE(found) << r.body;
  EXPECT_FALSE(token.empty());
  // One connection served all of them; every request carried the main
  // stream's credentials.
  EXPECT_EQ(device->Count("GetCapabilities"), 1);
  for (const auto& q : device->Requests()) EXPECT_EQ(q.auth, "ok") << q.action;

  // A fault drops the device: the next command connects afresh.
  device->Control("script", R"({"action": "GotoPreset", "fault": {"code": "Sender",
      "subcode": "ter:NoToken", "reason": "kaputt"}})");
  r = ptz(R"({"action": "goto", "preset": "1"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.Error().find("GotoPreset"), std::string::npos) << r.Error();
  EXPECT_EQ(ptz(R"({"action": "stop"})").status, 200);
  EXPECT_EQ(device->Count("GetCapabilities"), 2);
  // So does an update of the PTZ facts.
  EXPECT_EQ(as(adminID, "PUT", "cameras/" + cam, R"({"ptz": true})").status, 200);
  EXPECT_EQ(ptz(R"({"action": "stop"})").status, 200);
  EXPECT_EQ(device->Count("GetCapabilities"), 3);
  // And deleting the camera: nothing steers a camera that is gone.
  EXPECT_EQ(as(adminID, "DELETE", "cameras/" + cam).status, 200);
  r = ptz(R"({"action": "stop"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(device->Count("GetCapabilities"), 3);
}

TEST_F(PTZ, ACameraNotMarkedPTZIsRefusedWhateverTheAction) {
  db.SQL().Exec("UPDATE cameras SET ptz_supported = false WHERE id = $1", {cam});
  for (const char* body : {R"({"action": "move"})", R"({"action": "nonsense"})"}) {
    Reply r = ptz(body);
    EXPECT_EQ(r.status, 502) << body;
    EXPECT_EQ(r.Error(), "камера «Поворотная» не помечена как поворотная");
  }
  Reply r = as(adminID, "GET", "cameras/" + cam + "/ptz/presets");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "камера «Поворотная» не помечена как поворотная");
  EXPECT_TRUE(device->Requests().empty());
}

TEST_F(PTZ, QualityRolesFollowTheLargestPicture) {
  Reply r = as(adminID, "GET", "cameras/" + cam + "/quality");
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = r.JSON()["streams"];
  ASSERT_EQ(s.size(), 2u) << r.body;
  EXPECT_EQ(s[0]["role"], "main");
  EXPECT_EQ(s[0]["width"], 1920);
  EXPECT_EQ(s[0]["encoder_token"], "enc_main");
  EXPECT_EQ(s[1]["role"], "sub");
  EXPECT_EQ(s[1]["height"], 360);
  EXPECT_EQ(s[1]["options"]["fps_max"], 30);
  EXPECT_EQ(s[1]["options"]["resolutions"].size(), 2u);

  // Listed small first, both are main; unreadable options stay empty.
  nlohmann::json script;
  script["action"] = "GetProfiles";
  script["body"] = profilesAnswer({{"sub", 640, 360}, {"main", 1920, 1080}});
  device->Control("script", script.dump());
  device->Control("script", R"({"action": "GetVideoEncoderConfigurationOptions", "count": 9,
      "fault": {"code": "Receiver", "reason": "nope"}})");
  r = as(adminID, "GET", "cameras/" + cam + "/quality");
  ASSERT_EQ(r.status, 200) << r.body;
  s = r.JSON()["streams"];
  ASSERT_EQ(s.size(), 2u) << r.body;
  EXPECT_EQ(s[0]["role"], "main");
  EXPECT_EQ(s[0]["width"], 640);
  EXPECT_EQ(s[1]["role"], "main");
  EXPECT_TRUE(s[0]["options"]["resolutions"].is_null()) << r.body;
  EXPECT_EQ(s[0]["options"]["fps_max"], 0);

  // The encoder write: an empty token never reaches the device nor the audit.
  r = as(adminID, "PUT", "cameras/" + cam + "/quality", R"({"profile_token": "main"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["ok"], false);
  EXPECT_EQ(r.JSON()["error"], "камера не назвала настройку кодирования");
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action = 'camera.quality'"), "0");
}

}  // namespace
}  // namespace korvanta::api

namespace korvanta::api {
namespace {

// The stored password goes only to the stored host: aimed elsewhere
// without a password, the connect flow carries none.
TEST_F(Cameras, ReconnectingElsewhereNeverSendsTheStoredPassword) {
  start();
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const int port = acc.local_endpoint().port();
  std::string seen;
  std::thread listener([&] {
    // Every connection the flow makes, read until it hangs up.
    for (int i = 0; i < 3; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      ::timeval tv{8, 0};
      ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      acc.accept(s, ec);
      if (ec) return;
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        seen.append(buf, n);
      }
    }
  });
  const std::string body = R"({"address": "rtsp://127.0.0.2:)" + std::to_string(port) +
                           R"(/main", "user": "user", "mode": "manual"})";
  Reply r = as(adminID, "PUT", "cameras/" + camA + "/connection", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["ok"], false) << r.body;
  ::shutdown(acc.native_handle(), SHUT_RDWR);
  listener.join();
  EXPECT_NE(seen.find("rtsp://"), std::string::npos) << seen;  // the flow did ask
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("c2VjcmV0"), std::string::npos) << seen;  // Base64 of it
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  // Nothing stored from a failed flow.
  EXPECT_EQ(value("SELECT uri FROM streams WHERE camera_id = $1 AND role = 'main'", {camA}),
            "rtsp://user:secret@127.0.0.1:9/main");
}

}  // namespace
}  // namespace korvanta::api
