// The settings, schedule and zone endpoints over real HTTP against a real
// database, with channels in a real camera manager (aimed at a closed
// loopback port, so they run without a camera) and recording hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "api/api_test_support.h"
#include "auth/token.h"
#include "base/crypto.h"
#include "camera/manager.h"
#include "config/registry.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/storedb.h"
#include "support/tempdir.h"

namespace korvanta::api {
namespace {

using namespace apitest;
using Json = nlohmann::ordered_json;

// What the hooks were asked to do, in order.
class Calls {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    list_.push_back(std::move(s));
  }
  // Sorted, then cleared.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out = std::move(list_);
    list_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

awaitable<void> fail(std::string text) {
  throw base::Error(text);
  co_return;
}
awaitable<void> done() { co_return; }

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ctx = db.Ctx();
    using Perms = std::map<std::string, bool, std::less<>>;
    auto role = [&](const char* name, Perms p) {
      return base::RunSync(store::SaveRole(ctx, db.DB(), "", name, std::move(p)));
    };
    const std::string admins = role("admins", {{"system.admin", true}});
    const std::string editors = role("editors", {{"config.edit", true}, {"live.view", true}});
    const std::string viewers = role("viewers", {{"live.view", true}});
    const std::string managers = role("managers", {{"camera.manage", true}});
    const std::string nobodies = role("nobodies", {});
    adminID = base::RunSync(store::CreateUser(ctx, db.DB(), "admin", "", kPassword, admins));
    editorID = base::RunSync(store::CreateUser(ctx, db.DB(), "editor", "", kPassword, editors));
    viewerID = base::RunSync(store::CreateUser(ctx, db.DB(), "viewer", "", kPassword, viewers));
    managerID = base::RunSync(store::CreateUser(ctx, db.DB(), "manager", "", kPassword, managers));
    nobodyID = base::RunSync(store::CreateUser(ctx, db.DB(), "nobody", "", kPassword, nobodies));
    std::filesystem::create_directories(dir / "p");
    std::filesystem::create_directories(dir / "q");
    poolP = base::RunSync(store::EnsureDefaultPool(ctx, db.DB(), dir / "p"));
    poolQ = base::RunSync(store::CreatePool(ctx, db.DB(), "Второй", dir / "q", 10));
    camA = addCamera("A");
    camB = addCamera("B");
    camC = addCamera("C");
    // The editor configures A only; the viewer sees A only.
    store::CameraRight a;
    a.CameraID = camA;
    a.Configure = true;
    a.Live = true;
    base::RunSync(store::SetCameraRights(ctx, db.DB(), editorID, false, {a}));
    a.Configure = false;
    base::RunSync(store::SetCameraRights(ctx, db.DB(), viewerID, false, {a}));
  }
  void TearDown() override {
    server.reset();
    if (cams) {
      root.Cancel();
      cams->Wait();
    }
  }

  std::string addCamera(const std::string& name) {
    return base::RunSync(store::AddCamera(db.Ctx(), db.DB(), name, "127.0.0.1",
                                          {{"main", "rtsp://127.0.0.1:9/" + name}}));
  }
  // A channel that keeps trying a closed port: running, never recording.
  void run(const std::string& id, const std::string& pool) {
    if (!cams) cams = std::make_shared<camera::Manager>(root, camera::Logger{}, recorder::SegmentCallback{});
    camera::Options o;
    o.ID = id;
    o.Name = id;
    o.URL = "rtsp://127.0.0.1:9/x";
    recorder::Config rc;
    rc.Root = dir / "p";
    rc.PoolID = pool;
    rc.CameraID = id;
    o.Record = rc;
    cams->Start(std::move(o));
  }
  // Every hook present, each noting its call.
  RouterDeps hooked() {
    RouterDeps d;
    d.cams = cams;
    Calls* c = &calls;
    d.reloadRecording = [c](base::Context, std::string id, std::shared_ptr<camera::Channel> ch) {
      c->Add("recording:" + id + (ch && ch->ID() == id ? "" : " (wrong channel)"));
      return done();
    };
    d.reloadDetector = [c](base::Context, std::string id) {
      c->Add("detector:" + id);
      return done();
    };
    d.reloadCatalog = [c](base::Context) {
      c->Add("catalog");
      return done();
    };
    d.reloadExportLimits = [c](base::Context) {
      c->Add("exports");
      return done();
    };
    d.restartCamera = [c](base::Context, std::string id) {
      c->Add("restart:" + id);
      return done();
    };
    d.setMask = [c](const std::string& id, std::vector<std::uint8_t> m) {
      c->Add("mask:" + id + ":" + base::Base64Encode(std::span<const std::uint8_t>(m)));
    };
    return d;
  }
  void start(RouterDeps deps) { server = std::make_unique<Harness>(db.Shared(), std::move(deps)); }

  std::string session(const std::string& userID) {
    auto it = sessions.find(userID);
    if (it != sessions.end()) return it->second;
    auth::Token t = auth::NewToken();
    auto v = db.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db.Ctx(), db.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return sessions[userID] = t.Text;
  }
  Reply as(const std::string& user, const std::string& method, const std::string& path,
           const std::string& body = "") {
    return Do(server->Port(), method, path, Cookie(session(user)), body);
  }
  Reply put(const Json& body, const std::string& user = "") {
    return as(user.empty() ? adminID : user, "PUT", "/api/v1/settings", body.dump());
  }
  std::string count(const std::string& sql) { return *db.SQL().Value(sql); }
  std::string stored(const std::string& scopeID, const std::string& key) {
    auto v = db.SQL().Value(
        "SELECT coalesce((SELECT value::text FROM settings_overrides WHERE scope_id = $1 AND "
        "param_key = $2), '(none)')",
        {scopeID, key});
    return *v;
  }
  static std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }

  static constexpr const char* kPassword = "correct horse 1";
  testing::StoreDatabase db;
  testing::TempDir dir;
  base::Context root = base::Context().WithCancel();
  std::shared_ptr<camera::Manager> cams;
  Calls calls;
  std::string adminID, editorID, viewerID, managerID, nobodyID;
  std::string poolP, poolQ, camA, camB, camC;
  std::map<std::string, std::string> sessions;
  std::unique_ptr<Harness> server;
};

// Transcribed from the route table: method, path, guard.
TEST_F(Settings, RouteWalkAnswersByGuard) {
  start({});
  struct Route {
    std::string method, path, guard;  // "viewing", "metadata", "config.edit", "global"
  } routes[] = {
      {"GET", "system/params", "viewing"},
      {"GET", "settings", "metadata"},
      {"PUT", "settings", "config.edit"},
      {"GET", "schedules", "viewing"},
      {"PUT", "schedules", "global"},
      {"PUT", "cameras/x/schedule", "config.edit"},
      {"GET", "cameras/x/zones", "metadata"},
      {"PUT", "cameras/x/zones", "config.edit"},
      {"POST", "cameras/x/apply-to", "config.edit"},
  };
  for (const Route& rt : routes) {
    const std::string path = "/api/v1/" + rt.path;
    EXPECT_EQ(Do(server->Port(), rt.method, path).status, 401) << path;
    Reply nobody = as(nobodyID, rt.method, path);
    EXPECT_EQ(nobody.status, 403) << path;
    Reply manager = as(managerID, rt.method, path);  // camera.manage alone
    Reply editor = as(editorID, rt.method, path);    // config.edit on A only
    if (rt.guard == "viewing") {
      EXPECT_EQ(nobody.Error(), "недостаточно прав: live.view") << path;
      EXPECT_EQ(manager.status, 403) << path;
      EXPECT_EQ(as(viewerID, rt.method, path).status, 200) << path;
    } else if (rt.guard == "metadata") {
      EXPECT_EQ(nobody.Error(), "недостаточно прав для просмотра") << path;
      EXPECT_NE(manager.Error(), "недостаточно прав для просмотра") << path;
    } else {
      EXPECT_EQ(nobody.Error(), "недостаточно прав: config.edit") << path;
      EXPECT_EQ(manager.Error(), "недостаточно прав: config.edit") << path;
      if (rt.guard == "global") {
        EXPECT_EQ(editor.status, 403) << path;
        EXPECT_EQ(editor.Error(), "для общих настроек нужен доступ ко всем камерам") << path;
      } else {
        EXPECT_NE(editor.Error(), "недостаточно прав: config.edit") << path;
      }
    }
  }
}

TEST_F(Settings, ReadsEveryParameterWithItsOrigin) {
  start({});
  Reply ps = as(viewerID, "GET", "/api/v1/system/params");
  ASSERT_EQ(ps.status, 200) << ps.body;
  const Json params = ps.JSON()["params"];
  ASSERT_EQ(params.size(), 61u);
  std::size_t i = 0;
  for (const config::Param& p : config::All()) EXPECT_EQ(params[i++]["key"], p.Key);

  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "recording.mode",
                                   config::Value("off"), std::nullopt));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "detect.sensitivity",
                                   config::Value(7), std::nullopt));
  struct Case {
    std::string query, camera;
  } cases[] = {{"", ""}, {"?camera=" + camA, camA}, {"?camera=" + upper(camA), upper(camA)}};
  for (const Case& c : cases) {
    Reply r = as(adminID, "GET", "/api/v1/settings" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j["camera"], c.camera);
    ASSERT_EQ(j["settings"].size(), 61u);
    i = 0;
    for (const Json& e : j["settings"]) {
      EXPECT_EQ(e["key"], config::All()[i++].Key);
      const bool own = !c.camera.empty() && e["key"] == "recording.mode";
      EXPECT_EQ(e["origin"], own ? "camera:" + camA : "system") << e.dump();
      // A system override is the last scope only of the system chain.
      const bool last = own || (c.camera.empty() && e["key"] == "detect.sensitivity");
      EXPECT_EQ(e["inherited"], !last) << e.dump();
      if (own) {
        EXPECT_EQ(e["value"], "off");
      }
      if (e["key"] == "detect.sensitivity") {
        EXPECT_EQ(e["value"], 7);
      }
    }
  }
  // A camera that does not exist reads the system values, and so does a
  // text that is no camera id: it names none.
  for (const char* unknownID : {"00000000-0000-4000-8000-000000000001", "nope"}) {
    Reply unknown = as(adminID, "GET", std::string("/api/v1/settings?camera=") + unknownID);
    ASSERT_EQ(unknown.status, 200) << unknownID << " " << unknown.body;
    // Held: a loop over a member of the temporary would outlive it.
    const Json got = unknown.JSON();
    EXPECT_EQ(got["camera"], unknownID);
    for (const Json& e : got["settings"]) EXPECT_EQ(e["origin"], "system");
  }

  Reply denied = as(viewerID, "GET", "/api/v1/settings?camera=" + camB);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Error(), "камера недоступна");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'access.denied' AND "
                  "object_id = '" + camB + "' AND username = 'viewer'"),
            "1");
  EXPECT_EQ(as(viewerID, "GET", "/api/v1/settings?camera=" + camA).status, 200);
}

TEST_F(Settings, RefusedChangesStoreNothing) {
  RouterDeps d = hooked();
  // The export manager's rule the registry cannot see: the quota holds at
  // least one whole file.
  config::Chain seen;
  d.checkExportLimits = [&seen](const config::Chain& c) {
    seen = c;
    if (c.Int("export.quota_mb") < c.Int("export.max_file_mb")) {
      throw base::Error("неверные ограничения выгрузки");
    }
  };
  start(std::move(d));
  struct Case {
    std::string name, user, body;
    int status;
    std::string error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"system scope without all cameras", editorID,
       R"({"key":"recording.mode","value":"off"})", 403,
       "для общих настроек нужен доступ ко всем камерам"},
      {"pool scope without all cameras", editorID,
       R"({"scope":"pool","id":")" + poolP + R"(","key":"storage.segment_max_mb","value":100})",
       403, "для общих настроек нужен доступ ко всем камерам"},
      {"another camera", editorID,
       R"({"scope":"camera","id":")" + camB + R"(","key":"recording.mode","value":"off"})", 403,
       "камера недоступна"},
      {"below the minimum", adminID, R"({"key":"storage.segment_duration_sec","value":10})", 400,
       "storage.segment_duration_sec: значение 10 меньше минимума 60"},
      {"reconnect key at a pool", adminID,
       R"({"scope":"pool","id":")" + poolP + R"(","key":"stream.transport","value":"udp"})", 400,
       "параметр stream.transport не применяется к области pool"},
      {"unknown key", adminID, R"({"key":"no.such","value":1})", 400, "…"},
      {"not in the enumeration", adminID, R"({"key":"recording.mode","value":"sometimes"})", 400,
       "recording.mode: недопустимое значение \"sometimes\"…"},
      {"wrong kind of value", adminID, R"({"key":"recording.mode","value":[1]})", 400, "…"},
      {"key of the wrong kind", adminID, R"({"key":5,"value":1})", 400,
       "json: cannot unmarshal number into field key of type string"},
      {"clear of the wrong kind", adminID, R"({"key":"recording.mode","clear":"yes"})", 400,
       "json: cannot unmarshal string into field clear of type bool"},
      {"not an object", adminID, R"([1])", 400, "json: cannot unmarshal array into an object"},
      {"no body", adminID, "", 400, "EOF"},
      {"quota below the file limit", adminID, R"({"key":"export.quota_mb","value":64})", 400,
       "неверные ограничения выгрузки"},
  };
  run(camA, poolP);
  for (const Case& c : cases) {
    Reply r = as(c.user, "PUT", "/api/v1/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.error.ends_with("…")) {
      const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(r.Error().starts_with(head)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.Error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM settings_overrides"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'config.set'"), "0");
  EXPECT_EQ(calls.Take(), std::vector<std::string>{});
  // The check saw the chain the change would give.
  EXPECT_EQ(seen.Int("export.quota_mb"), 64);

  // Within the file limit it is stored; a clear is checked the same way.
  EXPECT_EQ(put({{"key", "export.max_file_mb"}, {"value", 64}}).status, 200);
  EXPECT_EQ(put({{"key", "export.quota_mb"}, {"value", 64}}).status, 200);
  Reply clear = put({{"key", "export.max_file_mb"}, {"clear", true}});
  EXPECT_EQ(clear.status, 400);
  EXPECT_EQ(clear.Error(), "неверные ограничения выгрузки");
  EXPECT_EQ(stored(std::string(store::kSystemScopeID), "export.max_file_mb"), "64");

  // Copying settings to a camera the editor may not configure writes nothing.
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "recording.mode",
                                   config::Value("off"), std::nullopt));
  Json body = {{"cameras", {camA, camB}}};
  Reply to = as(editorID, "POST", "/api/v1/cameras/" + camA + "/apply-to", body.dump());
  EXPECT_EQ(to.status, 403);
  EXPECT_EQ(to.Error(), "камера недоступна");
  EXPECT_EQ(stored(camB, "recording.mode"), "(none)");
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"exports", "exports"}));
}

TEST_F(Settings, ChangeReachesTheChannelsOfItsScope) {
  run(camA, poolP);
  run(camB, poolQ);
  run(camC, poolP);
  start(hooked());
  using V = std::vector<std::string>;
  const std::string rA = "recording:" + camA, rB = "recording:" + camB, rC = "recording:" + camC;
  const std::string dA = "detector:" + camA, dB = "detector:" + camB, dC = "detector:" + camC;
  struct Case {
    std::string scope, id, key;
    Json value;
    V calls;
  } cases[] = {
      {"camera", camA, "recording.mode", "off", {rA}},
      // A capitalised id names the same camera.
      {"camera", upper(camB), "recording.mode", "event", {rB}},
      {"pool", poolP, "storage.segment_max_mb", 100, {rA, rC}},
      {"pool", upper(poolQ), "storage.commit_interval_sec", 5, {rB}},
      {"", "", "recording.mode", "continuous", {rA, rB, rC}},
      {"system", "", "stream.reconnect_max_delay_sec", 20, {rA, rB, rC}},
      {"camera", camC, "events.signal_lost_after_sec", 30, {rC}},
      {"system", "", "detect.sensitivity", 6, {dA, dB, dC}},
      {"camera", camB, "detect.enabled", false, {dB}},
      {"system", "", "resources.ring_mb", 512, {"catalog"}},
      {"system", "", "storage.catalog_queue", 512, {"catalog"}},
      {"system", "", "export.max_queued", 8, {"exports"}},
      {"system", "", "web.session_days", 3, {}},
      {"system", "", "api.rate_limit_rps", 100, {}},
      {"system", "", "storage.min_free_percent", 7, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Json body = {{"scope", c.scope}, {"id", c.id}, {"key", c.key}, {"value", c.value}};
    Reply r = put(body);
    ASSERT_EQ(r.status, 200) << c.key << ": " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"key":")" + c.key + R"(","apply":"hot"})" "\n");
    EXPECT_EQ(calls.Take(), sorted(c.calls)) << c.scope << " " << c.key;
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'config.set'"),
              std::to_string(++n));
  }
  // A clear with nothing stored still audits and reloads.
  Reply clear = put({{"scope", "camera"}, {"id", camA}, {"key", "recording.prerecord_sec"},
                     {"clear", true}});
  EXPECT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(calls.Take(), V{rA});
  EXPECT_EQ(count("SELECT details::text FROM audit_log WHERE action = 'config.set' AND "
                  "object_id = 'recording.prerecord_sec'"),
            R"({"value": null})");
}

TEST_F(Settings, AbsentHooksAreSkippedAndFailuresKeepTheValue) {
  run(camA, poolP);
  run(camB, poolP);
  {
    RouterDeps d;
    d.cams = cams;
    start(std::move(d));
    EXPECT_EQ(put({{"key", "resources.ring_mb"}, {"value", 256}}).body,
              R"({"ok":true,"key":"resources.ring_mb","apply":"hot"})" "\n");
    EXPECT_EQ(put({{"key", "recording.postrecord_sec"}, {"value", 5}}).status, 200);
    EXPECT_EQ(put({{"key", "detect.min_duration_ms"}, {"value", 300}}).status, 200);
    EXPECT_EQ(put({{"key", "export.retention_hours"}, {"value", 3}}).status, 200);
    server.reset();
  }
  struct Case {
    std::string key;
    Json value;
    int status;
    std::string error;
    std::vector<std::string> calls;  // the failing hook's call and those before it
  } cases[] = {
      {"recording.mode", "event", 500, "Настройка сохранена, но запись не смогла применить её",
       {"recording"}},
      {"detect.sabotage", false, 500, "Настройка сохранена, но детектор не смог применить её",
       {"detector"}},
      {"resources.sockets", 500, 500, "бюджеты не применены", {"catalog"}},
      {"export.max_concurrent", 3, 400, "выгрузки заняты", {"exports"}},
  };
  for (const Case& c : cases) {
    RouterDeps d;
    d.cams = cams;
    Calls* k = &calls;
    d.reloadRecording = [k](base::Context, std::string, std::shared_ptr<camera::Channel>) {
      k->Add("recording");
      return fail("диск занят");
    };
    d.reloadDetector = [k](base::Context, std::string) {
      k->Add("detector");
      return fail("детектор занят");
    };
    d.reloadCatalog = [k](base::Context) {
      k->Add("catalog");
      return fail("бюджеты не применены");
    };
    d.reloadExportLimits = [k](base::Context) {
      k->Add("exports");
      return fail("выгрузки заняты");
    };
    start(std::move(d));
    Reply r = put({{"key", c.key}, {"value", c.value}});
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(r.Error(), c.error) << c.key;
    // The first failing channel ends the walk.
    EXPECT_EQ(calls.Take(), c.calls) << c.key;
    EXPECT_EQ(stored(std::string(store::kSystemScopeID), c.key), c.value.dump()) << c.key;
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'config.set' AND object_id = '" +
                    c.key + "'"),
              "1")
        << c.key;
    server.reset();
  }
}

TEST_F(Settings, ReconnectRestartsOnlyCamerasWhoseValuesChange) {
  run(camA, poolP);
  run(camB, poolP);
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camB, "stream.transport",
                                   config::Value("tcp"), std::nullopt));
  RouterDeps d = hooked();
  std::atomic<bool> failRestart{false};
  Calls* k = &calls;
  d.restartCamera = [k, &failRestart](base::Context, std::string id) {
    k->Add("restart:" + id);
    return failRestart ? fail("камера не ответила") : done();
  };
  start(std::move(d));
  using V = std::vector<std::string>;
  const std::string reply = R"({"ok":true,"key":"stream.transport","apply":"reconnect"})" "\n";
  EXPECT_EQ(put({{"key", "stream.transport"}, {"value", "udp"}}).body, reply);
  EXPECT_EQ(calls.Take(), V{"restart:" + camA});
  // The same value again changes nobody's.
  EXPECT_EQ(put({{"key", "stream.transport"}, {"value", "udp"}}).body, reply);
  EXPECT_EQ(calls.Take(), V{});
  EXPECT_EQ(put({{"scope", "camera"}, {"id", upper(camB)}, {"key", "stream.transport"},
                 {"value", "auto"}})
                .body,
            reply);
  EXPECT_EQ(calls.Take(), V{"restart:" + camB});
  // Refused at a pool; a clear there changes nothing.
  EXPECT_EQ(put({{"scope", "pool"}, {"id", poolP}, {"key", "stream.transport"},
                 {"value", "tcp"}})
                .status,
            400);
  EXPECT_EQ(put({{"scope", "pool"}, {"id", poolP}, {"key", "stream.transport"}, {"clear", true}})
                .status,
            200);
  EXPECT_EQ(calls.Take(), V{});

  failRestart = true;
  Reply r = put({{"key", "events.camera_alarms"}, {"value", false}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"apply":"reconnect","error":"Настройки сохранены, но )"
                    R"(переподключение выполнено не для всех камер","errors":{")" +
                        std::min(camA, camB) + R"(":"камера не ответила",")" +
                        std::max(camA, camB) + R"(":"камера не ответила"}})" "\n");
  EXPECT_EQ(calls.Take(), sorted({"restart:" + camA, "restart:" + camB}));
}

TEST_F(Settings, RestartWithoutTheRestartHook) {
  run(camA, poolP);
  Calls* k = &calls;
  RouterDeps d;
  d.cams = cams;
  d.stop = [k](std::string id) -> awaitable<void> {
    k->Add("stop:" + id);
    co_return;
  };
  d.startCamera = [k](base::Context, std::string id, std::string name,
                      std::string uri) -> awaitable<void> {
    k->Add("start:" + id + " " + name + " " + uri);
    co_return;
  };
  start(std::move(d));
  using V = std::vector<std::string>;
  EXPECT_EQ(put({{"key", "stream.transport"}, {"value", "udp"}}).status, 200);
  EXPECT_EQ(calls.Take(), (V{"start:" + camA + " A rtsp://127.0.0.1:9/A", "stop:" + camA}));

  // Without a main address the camera stays stopped and says why.
  db.SQL().Exec("UPDATE streams SET uri = '' WHERE camera_id = $1", {camA});
  Reply r = put({{"key", "stream.transport"}, {"value", "tcp"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["errors"][camA], "основной поток не задан");
  EXPECT_EQ(calls.Take(), V{"stop:" + camA});
  server.reset();

  RouterDeps none;
  none.cams = cams;
  start(std::move(none));
  r = put({{"key", "stream.transport"}, {"value", "udp"}});
  EXPECT_EQ(r.JSON()["errors"][camA], "переподключение каналов недоступно");
}

TEST_F(Settings, ApplyToCopiesOverridesAndAppliesEachTargetOnce) {
  run(camA, poolP);
  run(camB, poolP);
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "recording.mode",
                                   config::Value("off"), std::nullopt));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "detect.sensitivity",
                                   config::Value(9), std::nullopt));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "camera", camA, "stream.transport",
                                   config::Value("udp"), std::nullopt));
  start(hooked());
  using V = std::vector<std::string>;
  auto applyTo = [&](const Json& body, const std::string& from = "") {
    return as(adminID, "POST", "/api/v1/cameras/" + (from.empty() ? camA : from) + "/apply-to",
              body.dump());
  };
  // B twice, C not running, the source itself: B restarts once (its
  // transport changes) and is not reloaded besides.
  Reply r = applyTo({{"cameras", {camB, upper(camB), camC, camA}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"applied":9,"errors":{}})" "\n");
  EXPECT_EQ(calls.Take(), V{"restart:" + camB});
  EXPECT_EQ(stored(camC, "detect.sensitivity"), "9");
  EXPECT_EQ(count("SELECT updated_by::text FROM settings_overrides WHERE scope_id = '" + camC +
                  "' AND param_key = 'recording.mode'"),
            adminID);
  EXPECT_EQ(count("SELECT details::text FROM audit_log WHERE action = 'settings.apply_to'"),
            R"({"камер": 4, "параметров": 3})");

  // With the transport unchanged: recording and detector reloaded once each.
  r = applyTo({{"cameras", {camB, camB}}, {"keys", {"recording.mode", "detect.sensitivity"}}});
  EXPECT_EQ(r.body, R"({"ok":true,"applied":4,"errors":{}})" "\n");
  EXPECT_EQ(calls.Take(), (V{"detector:" + camB, "recording:" + camB}));

  r = applyTo({{"cameras", {camA}}});
  EXPECT_EQ(r.body, R"({"ok":true,"applied":0,"errors":{}})" "\n");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'settings.apply_to' AND "
                  "details->>'камер' = '1'"),
            "1");

  const std::string ghost = "00000000-0000-4000-8000-0000000000aa";
  r = applyTo({{"cameras", {ghost}}, {"keys", {"recording.mode"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["ok"], false);
  EXPECT_EQ(r.JSON()["applied"], 0);
  EXPECT_TRUE(r.JSON()["errors"].contains(ghost + ":recording.mode")) << r.body;

  struct Refusal {
    std::string from;
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {"", Json::object(), 400, "не выбраны камеры"},
      {"", {{"cameras", Json::array()}}, 400, "не выбраны камеры"},
      {"", {{"cameras", "all"}}, 400, "json: cannot unmarshal string into field cameras of type []string"},
      {"", {{"cameras", {camB}}, {"keys", {"storage.segment_max_mb"}}}, 400,
       "у камеры нет своих настроек"},
      {addCamera("D"), {{"cameras", {camC}}}, 400, "у камеры нет своих настроек"},
  };
  for (const Refusal& f : refusals) {
    Reply x = applyTo(f.body, f.from);
    EXPECT_EQ(x.status, f.status) << f.body.dump();
    EXPECT_EQ(x.Error(), f.error) << f.body.dump();
  }
  server.reset();

  // Without the recording hook each running target notes it.
  RouterDeps d;
  d.cams = cams;
  start(std::move(d));
  r = applyTo({{"cameras", {camB}}, {"keys", {"recording.mode"}}});
  EXPECT_EQ(r.body, R"({"ok":false,"applied":1,"errors":{")" + camB +
                        R"(:recording":"применение записи недоступно"}})" "\n");
}

TEST_F(Settings, SchedulesSaveAndReachTheCamerasThatUseThem) {
  run(camA, poolP);
  run(camB, poolP);
  RouterDeps d = hooked();
  start(d);
  // Without any schedule (the built-in ones taken away) the list is null.
  db.SQL().Exec("DELETE FROM schedules");
  Reply list = as(viewerID, "GET", "/api/v1/schedules");
  EXPECT_EQ(list.body,
            R"({"schedules":null,"modes":[{"code":"-","title":"не писать"},)"
            R"({"code":"c","title":"непрерывно"},{"code":"m","title":"по детекции"},)"
            R"({"code":"e","title":"по событию"}],"days":["Пн","Вт","Ср","Чт","Пт","Сб","Вс"],)"
            R"("slots_a_day":96})" "\n");

  const std::string grid(672, 'c');
  std::string bad = grid;
  bad[5] = 'x';
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"name", ""}, {"grid", "short"}}, "не задано название расписания"},
      {{{"name", "Будни"}, {"grid", grid.substr(1)}},
       "расписание отвергнуто: длина расписания 671, ожидалось 672"},
      {{{"name", "Будни"}, {"grid", bad}},
       "расписание отвергнуто: недопустимый режим 'x' в позиции 5"},
      {{{"name", 1}}, "json: cannot unmarshal number into field name of type string"},
  };
  for (const Case& c : cases) {
    Reply r = as(adminID, "PUT", "/api/v1/schedules", c.body.dump());
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.Error(), c.error);
  }
  Reply saved = as(adminID, "PUT", "/api/v1/schedules", Json{{"name", "Будни"}, {"grid", grid}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string sid = saved.JSON()["id"];
  Reply dup = as(adminID, "PUT", "/api/v1/schedules", Json{{"name", "Будни"}, {"grid", grid}}.dump());
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.Error().find("23505"), std::string::npos) << dup.body;

  // Assigning: the body is read before the camera is checked.
  EXPECT_EQ(as(editorID, "PUT", "/api/v1/cameras/" + camB + "/schedule", "{").status, 400);
  EXPECT_EQ(as(editorID, "PUT", "/api/v1/cameras/" + camB + "/schedule",
               Json{{"schedule_id", sid}}.dump())
                .Error(),
            "камера недоступна");
  EXPECT_EQ(as(adminID, "PUT", "/api/v1/cameras/" + camA + "/schedule",
               Json{{"schedule_id", "nope"}}.dump())
                .status,
            400);
  calls.Take();
  for (const std::string& cam : {camA, upper(camB), camC}) {
    Reply r = as(adminID, "PUT", "/api/v1/cameras/" + cam + "/schedule",
                 Json{{"schedule_id", sid}}.dump());
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(calls.Take(), sorted({"recording:" + camA, "recording:" + camB}));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'schedule.assign' AND "
                  "details->>'schedule_id' = '" + sid + "'"),
            "3");

  // A saved grid reaches both running cameras that use it, C is not running.
  std::string night = grid;
  night[0] = '-';
  Reply again = as(adminID, "PUT", "/api/v1/schedules",
                   Json{{"id", sid}, {"name", "Будни"}, {"grid", night}}.dump());
  EXPECT_EQ(again.body, "{\"id\":\"" + sid + "\"}\n");
  EXPECT_EQ(calls.Take(), sorted({"recording:" + camA, "recording:" + camB}));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'schedule.save' AND "
                  "object_id = 'Будни'"),
            "2");
  list = as(viewerID, "GET", "/api/v1/schedules");
  EXPECT_EQ(list.JSON()["schedules"][0]["grid"], night);
  server.reset();

  // Without the hook: saved and assigned all the same, and audited.
  RouterDeps none;
  none.cams = cams;
  start(std::move(none));
  Reply r = as(adminID, "PUT", "/api/v1/schedules",
               Json{{"id", sid}, {"name", "Ночь"}, {"grid", grid}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "Расписание сохранено, но запись не смогла применить его");
  EXPECT_EQ(count("SELECT name FROM schedules WHERE id = '" + sid + "'"), "Ночь");
  r = as(adminID, "PUT", "/api/v1/cameras/" + camA + "/schedule", R"({"schedule_id":""})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "Расписание сохранено, но применение записи недоступно");
  EXPECT_EQ(count("SELECT count(*) FROM cameras WHERE schedule_id IS NULL"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'schedule.assign' AND "
                  "details->>'schedule_id' = ''"),
            "1");
  // A camera that is not running needs no hook.
  r = as(adminID, "PUT", "/api/v1/cameras/" + camC + "/schedule", R"({"schedule_id":""})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

TEST_F(Settings, ZoneMasksRoundTripAndReachTheDetector) {
  start(hooked());
  const std::string path = "/api/v1/cameras/" + camA + "/zones";
  std::string full(38, '\0');
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(i * 7 + 1);
  const std::string b64 = base::Base64Encode(full);
  struct Case {
    std::string mask;
    int status;
    std::string error;
  } cases[] = {
      {b64, 200, ""},
      {base::Base64Encode(full + "x"), 400, "маска зон длиннее сетки детектора"},
      {"!!", 400, "маска зон испорчена"},
      {b64.substr(0, b64.size() - 1), 400, "маска зон испорчена"},
  };
  for (const Case& c : cases) {
    Reply r = as(adminID, "PUT", path, Json{{"mask", c.mask}}.dump());
    EXPECT_EQ(r.status, c.status) << c.mask;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  EXPECT_EQ(as(viewerID, "GET", path).body,
            "{\"mask\":\"" + b64 + "\",\"cols\":20,\"rows\":15}\n");
  EXPECT_EQ(calls.Take(), std::vector<std::string>{"mask:" + camA + ":" + b64});
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'camera.zones'"), "1");

  EXPECT_EQ(as(adminID, "PUT", path, R"({"mask":""})").status, 200);
  EXPECT_EQ(as(adminID, "GET", path).body, "{\"mask\":\"\",\"cols\":20,\"rows\":15}\n");
  EXPECT_EQ(count("SELECT count(*) FROM cameras WHERE detect_mask IS NULL"), "3");

  Reply hidden = as(viewerID, "GET", "/api/v1/cameras/" + camB + "/zones");
  EXPECT_EQ(hidden.status, 403);
  EXPECT_EQ(hidden.Error(), "камера недоступна");
  EXPECT_EQ(as(editorID, "PUT", "/api/v1/cameras/" + camB + "/zones", R"({"mask":""})").status,
            403);
  Reply unknown = as(adminID, "GET", "/api/v1/cameras/00000000-0000-4000-8000-0000000000aa/zones");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "камера не найдена");
}

}  // namespace
}  // namespace korvanta::api
