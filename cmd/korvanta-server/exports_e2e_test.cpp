// Signed exports through the running server: a recording of the test camera
// exported, downloaded and checked with ffmpeg and korvanta-verify; restarts
// and crashes; the queue's refusals over catalogued rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/asio.h"
#include "base/uuid.h"
#include "exports/manager.h"
#include "exports_e2e_support.h"
#include "loopback_test_support.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "server_process_test.h"
#include "store/cameras.h"
#include "store/migrate.h"
#include "store/pools.h"
#include "store/segments.h"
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
using korvanta::testing::Eventually;
using nlohmann::json;

constexpr const char* kBusy = "очередь или квота выгрузок исчерпана; повторите позже";
constexpr const char* kAdminPassword = "пароль-администратора";

std::string stamp(base::Time t, int offset) {
  return exports::FormatStamp(exports::Stamp::Of(t, offset));
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool hasPending(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".pending-")) return true;
  return false;
}

// A server on a data directory of its own, over the test database; the
// admin account exists before it starts (with a known password).
class ServerRun {
 public:
  explicit ServerRun(korvanta::testing::StoreDatabase& db) : db_(db) {
    WithoutUpdateChecks(db_.DSN());
    fs::create_directories(Archive());
    base::RunSync(store::EnsureRoles(db_.Ctx(), db_.DB()));
    adminID = base::RunSync(store::EnsureAdmin(db_.Ctx(), db_.DB(), "admin", kAdminPassword)).ID;
    port_ = looptest::freePort();
  }
  std::string Archive() const { return dir_.path() + "/archive"; }
  std::string Exports() const { return dir_.path() + "/exports"; }
  std::string Dir() const { return dir_.path(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Args(int port) const {
    return {"-data", Archive(), "-dsn", db_.DSN(), "-listen", "127.0.0.1:" + std::to_string(port)};
  }
  void Start() {
    server = std::make_unique<ServerProcess>(Args(port_), prefix);
    ASSERT_TRUE(Eventually(
        [&] { return server->Log().find("интерфейс слушает") != std::string::npos; }, 60s))
        << server->Log();
    if (token.empty()) token = signIn(Base(), "admin", kAdminPassword);
    ASSERT_NE(token, "");
  }
  void Stop() {
    server->Terminate();
    server->Wait();
    server.reset();
  }
  CurlReply API(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> extra = {}, const std::string& as = "") {
    return curlAPI(method, Base() + "/api/v1/" + path, as.empty() ? token : as, body, extra);
  }
  // The job as listed; null when it is not.
  json Job(const std::string& id, const std::string& as = "") {
    CurlReply r = API("GET", "exports", "", {}, as);
    json j = r.JSON();
    if (j.is_object() && j["exports"].is_array())
      for (const json& e : j["exports"])
        if (e["id"] == id) return e;
    return nullptr;
  }
  // Waits for the job to reach a final state and answers it.
  json Finished(const std::string& id) {
    json out;
    EXPECT_TRUE(Eventually(
        [&] {
          out = Job(id);
          const std::string s = out.is_object() ? out["state"].get<std::string>() : "";
          return s == "done" || s == "failed" || s == "cancelled";
        },
        90s))
        << out.dump() << (server ? server->Log() : "");
    return out;
  }
  std::string User(const std::string& name, const std::string& password,
                   std::map<std::string, bool, std::less<>> perms) {
    const std::string role = base::RunSync(store::SaveRole(db_.Ctx(), db_.DB(), "", "роль " + name, perms));
    return base::RunSync(store::CreateUser(db_.Ctx(), db_.DB(), name, name, password, role));
  }

  std::string adminID, token;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> prefix;  // what the server runs under

 private:
  korvanta::testing::StoreDatabase& db_;
  korvanta::testing::TempDir dir_;
  int port_ = 0;
};

// --- over a recording of the test camera ---

class ExportServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!recorder::testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    korvanta::testing::CameraOptions co;
    co.fps = 25;
    co.gop = 25;
    co.audio = true;
    camera_.emplace(co);
    cam_ = base::RunSync(store::AddCamera(db_.Ctx(), db_.DB(), "Двор / Въезд", "127.0.0.1",
                                          {{"main", camera_->Url()}}));
    base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "system", "", "recording.audio_enabled",
                                     config::Value(true), std::nullopt));
    run_.emplace(db_);
    beforeStart();
    if (IsSkipped()) return;
    run_->Start();
    if (HasFatalFailure()) return;
    // Some seconds of sound and picture are committed.
    ASSERT_TRUE(Eventually(
        [&] {
          auto v = db_.SQL().Value(
              "SELECT coalesce(extract(epoch FROM max(ts_end) - min(ts_start)), 0)::float8::text "
              "FROM segments WHERE role = 'main' AND size_bytes > 0 AND audio_ms IS NOT NULL");
          return v && std::stod(*v) >= 8;
        },
        60s))
        << run_->server->Log();
    first_ = base::ParseRFC3339(*db_.SQL().Value(
        "SELECT to_char(min(ts_start) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "FROM segments WHERE role = 'main' AND audio_ms IS NOT NULL"));
  }
  void TearDown() override {
    if (run_ && run_->server) run_->Stop();
  }

  virtual void beforeStart() {}

  // Starts a 5 s export from 1.5 s into the recording, times in +03:00.
  CurlReply start() {
    const base::Time from = first_ + 1500ms;
    json b = {{"from", stamp(from, 3 * 3600)}, {"to", stamp(from + 5s, 3 * 3600)}};
    return run_->API("POST", "archive/" + cam_ + "/export", b.dump());
  }

  korvanta::testing::StoreDatabase db_;
  std::optional<korvanta::testing::TestCamera> camera_;
  std::optional<ServerRun> run_;
  std::string cam_;
  base::Time first_;
};

TEST_F(ExportServer, SignedFileDownloadedAndVerified) {
  CurlReply started = start();
  ASSERT_EQ(started.status, 202) << started.body;
  const json queued = started.JSON();
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["camera"], cam_);
  EXPECT_EQ(queued["camera_name"], "Двор / Въезд");
  EXPECT_EQ(queued["finished"], "0001-01-01T00:00:00Z");
  const std::string id = queued["id"];

  const json job = run_->Finished(id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_TRUE(job["from"].get<std::string>().ends_with("+03:00")) << job.dump();
  const std::string name = job["file_name"];
  EXPECT_EQ(name, exports::exportFileName("Двор / Въезд", first_ + 1500ms));
  // The leases went with the job's end; the start is audited.
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*)::text FROM export_leases WHERE job_id = $1", {id}),
            "0");
  const std::string details = *db_.SQL().Value(
      "SELECT details::text FROM audit_log WHERE action = 'archive.export' AND object_id = $1",
      {cam_});
  EXPECT_NE(details.find("\"segments\": "), std::string::npos) << details;

  // The first 100 bytes, with the name in both forms.
  CurlReply part = run_->API("GET", "exports/" + id + "/file", "", {"-r", "0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/" + std::to_string(job["size"].get<std::int64_t>()));
  EXPECT_EQ(part.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(part.Header("Cache-Control"), "private, no-store");
  const std::string disp = part.Header("Content-Disposition");
  for (unsigned char c : disp) EXPECT_LT(c, 0x80) << disp;
  EXPECT_TRUE(disp.starts_with("attachment; filename=\"")) << disp;
  const std::string star = "; filename*=UTF-8''";
  ASSERT_NE(disp.find(star), std::string::npos) << disp;
  EXPECT_EQ(percentDecode(disp.substr(disp.find(star) + star.size())), name);

  // The whole file and its manifest, as an operator would keep them.
  const std::string out = run_->Dir() + "/download";
  fs::create_directories(out);
  const std::string file = out + "/" + name;
  auto whole = runTool({"curl", "-s", "-f", "-H", "Authorization: Bearer " + run_->token, "-o", file,
                        run_->Base() + "/api/v1/exports/" + id + "/file"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  CurlReply manifest = run_->API("GET", "exports/" + id + "/file?manifest=1");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.Header("Content-Type"), "application/json");
  std::ofstream(file + ".json") << manifest.body;
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), job["size"].get<std::int64_t>());
  auto digest = runTool({"sha256sum", file});
  EXPECT_EQ(digest.out.substr(0, 64), job["sha256"]);

  auto probe = runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                        "csv=p=0", file});
  EXPECT_EQ(probe.out, "h264\naac\n") << probe.err;
  auto decode = runTool({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");

  const std::string key = run_->API("GET", "exports").JSON()["public_key"];
  EXPECT_EQ(key.size(), 64u);
  auto verified = runTool({KORVANTA_VERIFY_BIN, "-manifest", file + ".json", "-key", key});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Запись подписана ожидаемым ключом сервера"), std::string::npos)
      << verified.out;
  EXPECT_EQ(verified.err, "");

  // Cancelling a finished job changes nothing.
  CurlReply cancel = run_->API("POST", "exports/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  EXPECT_EQ(run_->Job(id)["state"], "done");

  // Another operator with the right on another camera only sees no job and
  // may touch none; one without archive.export is turned away by the guard.
  const std::string other =
      *db_.SQL().Value("INSERT INTO cameras (name, host, enabled) VALUES ('Склад', 'h', false) RETURNING id");
  const std::string elsewhere =
      run_->User("склад", "пароль-склада", {{"archive.export", true}});
  base::RunSync(store::SetCameraRights(db_.Ctx(), db_.DB(), elsewhere, false,
                                       {store::CameraRight{.CameraID = other, .Export = true}}));
  const std::string t = signIn(run_->Base(), "склад", "пароль-склада");
  ASSERT_NE(t, "");
  json list = run_->API("GET", "exports", "", {}, t).JSON();
  EXPECT_EQ(list["exports"], json::array());
  EXPECT_EQ(list["public_key"], key);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "exports/" + id + "/file"},
           {"POST", "exports/" + id + "/cancel"},
           {"DELETE", "exports/" + id},
           {"POST", "archive/" + cam_ + "/export"}}) {
    CurlReply r = run_->API(method, path, "{}", {}, t);
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.Error(), "камера недоступна") << method << " " << path;
  }
  run_->User("зритель", "пароль-зрителя", {{"archive.view", true}});
  const std::string viewer = signIn(run_->Base(), "зритель", "пароль-зрителя");
  EXPECT_EQ(run_->API("GET", "exports", "", {}, viewer).status, 403);

  // Deleted: gone from the list, its directory removed, audited.
  CurlReply del = run_->API("DELETE", "exports/" + id);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(run_->Job(id).is_null());
  EXPECT_FALSE(fs::exists(run_->Exports() + "/" + id));
  EXPECT_EQ(*db_.SQL().Value(
                "SELECT count(*)::text FROM audit_log WHERE action = 'archive.export.delete'"),
            "1");
}

// kill -9 with jobs queued or running: after the restart each ends as a
// signed file. A second server on the same data directory is refused.
TEST_F(ExportServer, CrashAndSecondServer) {
  {
    ServerProcess second(run_->Args(looptest::freePort()));
    base::ExitStatus st = second.Wait();
    EXPECT_EQ(st.exit_code, 1) << second.Log();
    EXPECT_NE(second.Log().find("каталог выгрузок уже используется"), std::string::npos)
        << second.Log();
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    CurlReply r = start();
    ASSERT_EQ(r.status, 202) << r.body;
    ids.push_back(r.JSON()["id"]);
  }
  run_->server->KillHard();
  run_->server->Wait();
  run_->server.reset();
  run_->Start();
  for (const std::string& id : ids) {
    const json j = run_->Finished(id);
    ASSERT_EQ(j["state"], "done") << j.dump();
    const std::string manifest = run_->Exports() + "/" + id + "/" + j["file_name"].get<std::string>() + ".json";
    auto v = runTool({KORVANTA_VERIFY_BIN, "-manifest", manifest});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  }
  EXPECT_FALSE(hasPending(run_->Exports()));

  // A finished file that went missing while the server was down.
  run_->Stop();
  for (const auto& e : fs::directory_iterator(run_->Exports() + "/" + ids[0]))
    if (e.path().extension() == ".mp4") fs::remove(e.path());
  run_->Start();
  const json j = run_->Job(ids[0]);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], "файл выгрузки отсутствует или изменён");
  EXPECT_EQ(run_->API("GET", "exports/" + ids[0] + "/file").Error(), "выгрузка не готова");
}

// The exports directory on a disk too small for the file (a tmpfs in a
// mount namespace of the server's own): the job fails, serving and
// recording go on.
class ExportServerSmallDisk : public ExportServer {
 protected:
  void beforeStart() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    auto probe = runTool({"unshare", "-m", "--propagation", "private", "true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    fs::create_directories(run_->Exports());
    run_->prefix = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=96k tmpfs \"$0\" && exec \"$@\"", run_->Exports()};
  }
  // The names in dir as the server sees them.
  std::string inServer(const std::string& dir) {
    return runTool({"nsenter", "-t", std::to_string(run_->server->Pid()), "-m", "ls", "-A", dir}).out;
  }
};

TEST_F(ExportServerSmallDisk, FullDiskFailsOnlyTheJob) {
  CurlReply started = start();
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = started.JSON()["id"];
  const json j = run_->Finished(id);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("Не удалось собрать выгрузку: ")) << j.dump();
  EXPECT_EQ(inServer(run_->Exports() + "/" + id), "job.json\n");
  // Recording goes on: a later commit reaches the catalogue.
  const std::string last = "SELECT max(ts_end)::text FROM segments WHERE role = 'main'";
  const std::string before = *db_.SQL().Value(last);
  EXPECT_TRUE(Eventually([&] { return *db_.SQL().Value(last) != before; }, 30s));
  EXPECT_EQ(curlAPI("GET", run_->Base() + "/healthz", "").status, 200);
  EXPECT_EQ(run_->API("GET", "exports").status, 200);
}

// --- over catalogued rows alone: the checks, the queue and its refusals ---

class ExportQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.emplace(db_);
    pool_ = base::RunSync(store::EnsureDefaultPool(db_.Ctx(), db_.DB(), run_->Archive()));
    cam_ = *db_.SQL().Value(
        "INSERT INTO cameras (name, host, enabled) VALUES ('Ворота', 'h', false) RETURNING id");
    t0_ = base::Time::Now().Add(-10min).Truncate(1s);
    for (int i = 0; i < 3; ++i) segment(cam_, t0_ + i * 10s);
  }
  void TearDown() override {
    if (run_ && run_->server) run_->Stop();
  }
  // A catalogued 10 s main segment with a file of its size (reconciliation
  // keeps the row); answers its relative path.
  std::string segment(const std::string& cam, base::Time start, base::Duration len = 10s) {
    store::SegmentRecord r;
    r.CameraID = cam;
    r.PoolID = pool_;
    r.Start = start;
    r.End = start + len;
    r.Path = recorder::SegmentPath(cam, "main", start);
    r.Bytes = 4000;
    r.Frames = 250;
    r.Keyframes = 10;
    EXPECT_TRUE(base::RunSync(store::InsertSegment(db_.Ctx(), db_.DB(), r)));
    const std::string file = run_->Archive() + "/" + r.Path;
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << std::string(4000, 'x');
    return r.Path;
  }
  void setting(const char* key, std::int64_t v) {
    base::RunSync(store::SetOverride(db_.Ctx(), db_.DB(), "system", "", key, config::Value(v),
                                     std::nullopt));
  }
  CurlReply startSpan(const std::string& cam, const std::string& from, const std::string& to) {
    return run_->API("POST", "archive/" + cam + "/export", json{{"from", from}, {"to", to}}.dump());
  }

  korvanta::testing::StoreDatabase db_;
  std::optional<ServerRun> run_;
  std::string pool_, cam_;
  base::Time t0_;
};

TEST_F(ExportQueue, ChecksInOrder) {
  // A camera with 2000 rows in one minute.
  const std::string crowded = *db_.SQL().Value(
      "INSERT INTO cameras (name, host, enabled) VALUES ('Толпа', 'h', false) RETURNING id");
  const base::Time c0 = t0_ - 1h;
  for (int i = 0; i < 2000; ++i) segment(crowded, c0 + i * 20ms, 20ms);
  run_->Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string to = stamp(t0_ + 30s, 0);
  const std::string fourBefore = stamp(t0_ + 30s - 4h, 0);
  const std::string unknown = base::UUID::NewV4().ToString();
  struct Case {
    const char* name;
    std::string camera, body;
    int status;
    std::string error;  // "" when any text will do
  } cases[] = {
      {"no body", cam_, "", 400, "EOF"},
      {"not JSON", cam_, "{", 400, ""},
      {"not an object", cam_, "[]", 400, "json: cannot unmarshal array into an object"},
      {"from not text", cam_, R"({"from": 5, "to": "x"})", 400,
       "json: cannot unmarshal number into field from of type string"},
      {"bad from", cam_, json{{"from", "вчера"}, {"to", to}}.dump(), 400, "неверное начало интервала"},
      {"bad to", cam_, json{{"from", to}, {"to", "2026-13-01T00:00:00Z"}}.dump(), 400,
       "неверный конец интервала"},
      {"from equals to", cam_, json{{"from", to}, {"to", to}}.dump(), 400,
       "конец интервала не позже начала"},
      {"to before from", cam_, json{{"from", to}, {"to", fourBefore}}.dump(), 400,
       "конец интервала не позже начала"},
      {"four hours and 1 ns", cam_,
       json{{"from", stamp(t0_ + 30s - 4h - 1ns, 0)}, {"to", to}}.dump(), 400,
       "интервал выгрузки не может превышать четыре часа"},
      {"unknown camera", unknown, json{{"from", fourBefore}, {"to", to}}.dump(), 404,
       "камера недоступна"},
      {"camera not an id", "ворота", json{{"from", fourBefore}, {"to", to}}.dump(), 404,
       "камера недоступна"},
      {"nothing recorded", cam_,
       json{{"from", "2001-01-01T00:00:00Z"}, {"to", "2001-01-01T01:00:00Z"}}.dump(), 404,
       "за указанный интервал записей нет"},
      {"2000 rows", crowded, json{{"from", stamp(c0, 0)}, {"to", stamp(c0 + 1min, 0)}}.dump(), 400,
       "в интервале слишком много фрагментов; выберите меньший интервал"},
  };
  for (const Case& c : cases) {
    CurlReply r = run_->API("POST", "archive/" + c.camera + "/export", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.Error(), c.error) << c.name;
    else EXPECT_NE(r.Error(), "") << c.name;
  }
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*)::text FROM audit_log WHERE action = 'archive.export'"),
            "0");
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*)::text FROM export_leases"), "0");

  // Exactly four hours, partly before the recording, with a fraction and an
  // offset: queued. Its files are no recordings, so it fails, leaving only
  // its job file.
  CurlReply ok = startSpan(cam_, stamp(t0_ + 30s - 4h + 500ms, 3600), stamp(t0_ + 30s + 500ms, 3600));
  ASSERT_EQ(ok.status, 202) << ok.body;
  const std::string id = ok.JSON()["id"];
  const json failed = run_->Finished(id);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Не удалось собрать выгрузку: "))
      << failed.dump();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run_->Exports() + "/" + id))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"job.json"});
  EXPECT_EQ(run_->API("GET", "exports/" + id + "/file").Error(), "выгрузка не готова");

  // Jobs that do not exist.
  struct Missing {
    std::string method, path;
    int status;
    std::string error;
  } missing[] = {
      {"GET", "exports/" + unknown + "/file", 404, "выгрузка не готова"},
      {"GET", "exports/x/file?manifest=1", 404, "выгрузка не готова"},
      {"POST", "exports/" + unknown + "/cancel", 404, "выгрузка не найдена"},
      {"DELETE", "exports/" + unknown, 404, "выгрузка не найдена"},
  };
  for (const Missing& m : missing) {
    CurlReply r = run_->API(m.method, m.path);
    EXPECT_EQ(r.status, m.status) << m.method << " " << m.path;
    EXPECT_EQ(r.Error(), m.error) << m.method << " " << m.path;
  }
  EXPECT_EQ(curlAPI("GET", run_->Base() + "/api/v1/exports", "").status, 401);
}

// One job held at its lease (a row the test keeps locked) fills the queue:
// 429 with a retry hint, then a queued job that cannot be deleted but can be
// cancelled.
TEST_F(ExportQueue, BusyQueueAndCancel) {
  const base::Time held = t0_ - 5min;
  const std::string heldPath = segment(cam_, held);
  // The held job, as a previous run of the server left it.
  exports::Manager::record f;
  f.job.ID = base::UUID::NewV4().ToString();
  f.job.State = "queued";
  f.job.Camera = cam_;
  f.job.Name = "Ворота";
  const base::Time now = base::Time::Now();
  f.job.From = exports::Stamp::Of(held);
  f.job.To = exports::Stamp::Of(held + 5s);
  f.job.Started = exports::Stamp::Of(now);
  f.job.Expires = exports::Stamp::Of(now + 24h);
  f.request.OwnerID = run_->adminID;
  f.request.CameraID = cam_;
  f.request.CameraName = "Ворота";
  f.request.From = f.job.From;
  f.request.To = f.job.To;
  exports::Segment s;
  s.Root = run_->Archive();
  s.Path = run_->Archive() + "/" + heldPath;
  s.InitPath = s.Path;
  s.Bytes = 4000;
  s.Start = held;
  s.End = held + 10s;
  f.request.InitPath = s.Path;
  f.request.Segments = {s};
  f.MaxBytes = 1 << 30;
  f.Deadline = exports::Stamp::Of(now + 40min);
  fs::create_directories(run_->Exports() + "/" + f.job.ID);
  std::ofstream(run_->Exports() + "/" + f.job.ID + "/job.json") << exports::recordJSON(f);

  // The server's partitions made first: making one waits for the lock below.
  base::RunSync(store::EnsurePartitions(db_.Ctx(), db_.DB(), 2, 2));
  korvanta::testing::SyncConn lock(db_.DSN());
  lock.Exec("BEGIN");
  lock.Exec("SELECT id FROM segments WHERE path = $1 FOR UPDATE", {heldPath});
  setting("export.max_concurrent", 1);
  setting("export.max_queued", 0);
  run_->Start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return run_->Job(f.job.ID)["state"] == "running"; }));

  // Its lease waits up to 10 s: what follows fits well inside.
  const std::string from = stamp(t0_, 0), to = stamp(t0_ + 30s, 0);
  CurlReply busy = startSpan(cam_, from, to);
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.Header("Retry-After"), "5");
  EXPECT_EQ(busy.Error(), kBusy);
  CurlReply running = run_->API("DELETE", "exports/" + f.job.ID);
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.Error(), kBusy);

  setting("export.max_queued", 1);
  CurlReply queued = startSpan(cam_, from, to);
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string q = queued.JSON()["id"];
  // One lease row per segment, until 45 minutes after queuing.
  EXPECT_EQ(*db_.SQL().Value(
                "SELECT count(*)::text FROM export_leases WHERE job_id = $1 "
                "AND expires_at BETWEEN now() + interval '44 min' AND now() + interval '46 min'",
                {q}),
            "3");
  CurlReply del = run_->API("DELETE", "exports/" + q);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.Error(), kBusy);
  EXPECT_EQ(del.Header("Retry-After"), "");
  EXPECT_EQ(run_->Job(q)["state"], "queued");

  CurlReply cancel = run_->API("POST", "exports/" + q + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(run_->Job(q)["state"], "cancelled");
  EXPECT_EQ(*db_.SQL().Value("SELECT count(*)::text FROM export_leases WHERE job_id = $1", {q}),
            "0");
  EXPECT_EQ(*db_.SQL().Value(
                "SELECT details->>'job' FROM audit_log WHERE action = 'archive.export.cancel'"),
            q);
  EXPECT_EQ(run_->API("DELETE", "exports/" + q).status, 200);
  EXPECT_FALSE(fs::exists(run_->Exports() + "/" + q));
  lock.Exec("ROLLBACK");
  // The held job goes on once its row is free (its file is no recording).
  EXPECT_EQ(run_->Finished(f.job.ID)["state"], "failed");
}

}  // namespace
}  // namespace korvanta::server
