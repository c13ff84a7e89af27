// The update endpoints over loopback HTTP with a real checker, a loopback
// release server and a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/http_server.h"
#include "api/server.h"
#include "auth/token.h"
#include "base/asio.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "store/sessions.h"
#include "store/users.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "tlsman/manager.h"
#include "update/checker.h"
#include "update/publisher_test.h"
#include "update/release_server_test.h"

namespace korvanta::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::Eventually;

struct Reply {
  int status = 0;
  std::string body;
  std::string retryAfter;
  nlohmann::ordered_json JSON() const { return base::json_decode(body); }
  std::string Error() const { return JSON().value("error", ""); }
};

Reply post(int port, const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = "") {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::retry_after])};
}

class SystemApi : public ::testing::Test {
 protected:
  SystemApi() {
    const auto& ctx = db_.Ctx();
    std::map<std::string, bool, std::less<>> admin{{"system.admin", true}};
    std::map<std::string, bool, std::less<>> view{{"live.view", true}};
    adminID_ = base::RunSync(store::CreateUser(
        ctx, db_.DB(), "admin", "", "correct horse 1",
        base::RunSync(store::SaveRole(ctx, db_.DB(), "", "admins", admin))));
    viewerID_ = base::RunSync(store::CreateUser(
        ctx, db_.DB(), "viewer", "", "correct horse 1",
        base::RunSync(store::SaveRole(ctx, db_.DB(), "", "viewers", view))));
    package_ = std::string(200000, 'k');
    srv_.Put("pkg.deb", package_);
  }
  ~SystemApi() override {
    srv_.Release();
    if (rt_) {
      ctx_.Cancel();
      while (!stopped_ || http_->Connections() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      rt_->Stop();
      rt_->Join();
    }
  }

  void start(bool withChecker, std::shared_ptr<tlsman::Manager> tls = nullptr) {
    RouterDeps deps;
    deps.pool = db_.Shared();
    deps.ctx = ctx_;
    deps.tls = std::move(tls);
    if (withChecker) {
      update::Options o;
      o.systemdDir = dir_ / "systemd";
      o.installer = dir_ / "korvanta-update";
      upd_ = update::New("2.0.4", dir_ / "updates", {pub_.Key()},
                         [this] {
                           std::lock_guard l(mu_);
                           return url_;
                         },
                         [] { return false; }, o);
      deps.upd = upd_;
    }
    srv_api_ = base::RunSync(NewRouter(std::move(deps)));
    rt_ = std::make_unique<base::Runtime>(4);
    http_ = std::make_unique<HttpServer>(srv_api_->Handler());
    acc_ = std::make_unique<tcp::acceptor>(rt_->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    base::Spawn(*rt_, serve(), "api test server");
    admin_ = session(adminID_);
  }
  awaitable<void> serve() {
    co_await http_->Serve(ctx_, *acc_);
    stopped_ = true;
  }
  std::string session(const std::string& userID) {
    auth::Token t = auth::NewToken();
    auto v = db_.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db_.Ctx(), db_.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return t.Text;
  }
  Reply call(const std::string& method, const std::string& path) {
    return post(port_, method, "/api/v1/system/update" + path, admin_);
  }
  std::string audit(const std::string& action) {
    auto rows = db_.SQL().Rows(
        "SELECT username || ' ' || object_type || ' [' || object_id || '] ' || details::text "
        "FROM audit_log WHERE action = $1 ORDER BY id",
        {action});
    std::string out;
    for (const auto& r : rows) out += *r[0] + "\n";
    return out;
  }
  void setURL(const std::string& u) {
    std::lock_guard l(mu_);
    url_ = u;
  }

  testing::StoreDatabase db_;
  testing::TempDir dir_;
  update::ReleaseServer srv_;
  update::TestPublisher pub_;
  std::string adminID_, viewerID_, admin_, package_;
  std::mutex mu_;
  std::string url_;
  std::shared_ptr<update::Checker> upd_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<Server> srv_api_;
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<tcp::acceptor> acc_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

TEST_F(SystemApi, WithoutAChecker) {
  start(false);
  Reply r = call("GET", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"current\":\"2.0.4\"}\n");
  for (const char* path : {"/check", "/download", "/apply"}) {
    SCOPED_TRACE(path);
    r = call("POST", path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Error(), "проверка обновлений выключена");
  }
}

TEST_F(SystemApi, FailedCheckIsAStateWithoutTrace) {
  start(true);
  setURL(srv_.URL("/status/404"));
  Reply r = call("POST", "/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["problem"], "сервер обновлений ответил 404");
  EXPECT_TRUE(r.JSON().contains("checked_at"));
  EXPECT_EQ(r.JSON()["auto_install"], false);
  EXPECT_EQ(audit("update.check"), "");
  r = call("POST", "/download");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "нового выпуска нет");
  EXPECT_EQ(audit("update.download"), "");
  // The viewer reads the state; it is a status read.
  Reply v = post(port_, "GET", "/api/v1/system/update", session(viewerID_));
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.JSON()["problem"], "сервер обновлений ответил 404");
}

TEST_F(SystemApi, CheckDownloadAndApply) {
  start(true);
  const std::string files = R"([{"format":"deb","arch":"amd64","url":")" + srv_.URL("/slow/pkg.deb") +
                            R"(","size":)" + std::to_string(package_.size()) + R"(,"sha256":")" +
                            base::Sha256Hex(package_) + R"("}])";
  const std::string manifest =
      R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","notes":"Исправления","files":)" +
      files + "}";
  srv_.Put("m.json", pub_.Envelope(manifest));
  setURL(srv_.URL("/m.json"));

  Reply r = call("POST", "/check");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["available"], "2.1.0");
  EXPECT_EQ(r.JSON()["released_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(audit("update.check"), "admin system [] {\"доступна\": \"2.1.0\"}\n");

  r = call("POST", "/apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "пакет ещё не скачан");

  r = call("POST", "/download");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.JSON()["downloading"], true);
  EXPECT_EQ(audit("update.download"), "admin system [2.1.0] {}\n");
  ASSERT_TRUE(Eventually([&] { return call("GET", "").JSON().value("bytes_done", 0) > 0; }));
  r = call("POST", "/download");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.retryAfter, "1");
  EXPECT_EQ(r.Error(), "проверка или скачивание обновления уже выполняется");
  r = call("POST", "/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["downloading"], true);
  EXPECT_EQ(audit("update.check"), "admin system [] {\"доступна\": \"2.1.0\"}\n")
      << "a refused check writes nothing";

  srv_.Release();
  ASSERT_TRUE(Eventually([&] {
    auto j = call("GET", "").JSON();
    return j.contains("downloaded") && !j.contains("downloading");
  }, std::chrono::seconds(30)));
  r = call("GET", "");
  EXPECT_EQ(r.JSON()["bytes_done"], package_.size());
  EXPECT_EQ(r.JSON()["bytes_total"], package_.size());
  EXPECT_EQ(base::ReadFile(r.JSON()["downloaded"].get<std::string>()), package_);

  r = call("POST", "/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(),
            "автоматическая установка недоступна: сервер запущен не пакетом с systemd. Пакет "
            "скачан на сервере, установите его вручную (dpkg/rpm)");
  EXPECT_EQ(audit("update.apply"), "");

  base::MkdirAll(dir_ / "systemd");
  base::WriteFileAtomic(dir_ / "korvanta-update", "");
  r = call("POST", "/apply");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"note\":\"Установка запущена системной службой. Сервер перезапустится, "
            "запись прервётся на время установки и перезапуска сервера.\"}\n");
  EXPECT_EQ(base::ReadFile(dir_ / "updates/install.request"), "korvanta-2.1.0.deb\n");
  EXPECT_EQ(audit("update.apply"), "admin system [2.1.0] {}\n");
}

TEST_F(SystemApi, StoredPairLeavesItsTraceWhenTheModeCannotBeSaved) {
  auto run = [](std::vector<std::string> argv) {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.timeout = std::chrono::seconds(60);
    ASSERT_TRUE(base::RunProcess(base::Context(), o).Success());
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir_ / "k.pem", "-out", dir_ / "c.pem", "-subj", "/CN=vms.test", "-days", "2"});
  auto tls = std::make_shared<tlsman::Manager>(dir_ / "tls");
  start(false, tls);
  db_.SQL().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'настройки заперты'; "
      "END $$ LANGUAGE plpgsql");
  db_.SQL().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON settings_overrides "
      "FOR EACH ROW EXECUTE FUNCTION refuse()");
  nlohmann::ordered_json body;
  body["certificate"] = base::ReadFile(dir_ / "c.pem");
  body["key"] = base::ReadFile(dir_ / "k.pem");
  Reply r = post(port_, "PUT", "/api/v1/system/tls/certificate", admin_, base::json_encode(body));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.Error().find("настройки заперты"), std::string::npos) << r.body;
  EXPECT_EQ(base::ReadFile(dir_ / "tls/own.crt"), base::ReadFile(dir_ / "c.pem"));
  EXPECT_EQ(tls->Mode(), "off");
  EXPECT_EQ(audit("system.tls.install"), "admin system [certificate] {}\n");
}

}  // namespace
}  // namespace korvanta::api
