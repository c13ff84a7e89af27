// The update endpoints of the server program: who may use them, and what a
// server without publisher keys makes of a signed release.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "loopback_test_support.h"
#include "base/json.h"
#include "base/process.h"
#include "server_process_test.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "update/publisher_test.h"
#include "update/release_server_test.h"

namespace korvanta::server {
namespace {

using namespace looptest;

struct Reply {
  int status = 0;
  nlohmann::ordered_json json;
};

Reply request(int port, const std::string& method, const std::string& path,
              const std::string& token, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (out.size() < 12) return r;
  r.status = std::stoi(out.substr(9, 3));
  const auto start = out.find("\r\n\r\n");
  if (start != std::string::npos) {
    const std::string text = out.substr(start + 4);
    try {
      r.json = base::json_decode(text);
    } catch (const std::exception&) {
    }
  }
  return r;
}

// An account as an administrator makes one: the row by SQL, the password
// by the tool; the session token of its sign-in.
std::string account(testing::SyncConn& sql, const std::string& dsn, int port,
                    const std::string& name, const std::string& role, bool allCameras) {
  sql.Exec("INSERT INTO users (username, password_hash, all_cameras) VALUES ($1, '-', $2)",
           {name, allCameras ? "true" : "false"});
  sql.Exec("INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r "
           "WHERE u.username = $1 AND r.name = $2",
           {name, role});
  base::ProcessOptions o;
  o.argv = {KORVANTA_PASSWD_BIN, "-dsn", dsn, "-user", name};
  o.stdin_data = "пароль для теста\n";
  o.timeout = std::chrono::seconds(60);
  base::ProcessResult pr = base::RunProcess(base::Context(), o);
  EXPECT_TRUE(pr.Success()) << pr.err;
  nlohmann::ordered_json login;
  login["username"] = name;
  login["password"] = "пароль для теста";
  Reply r = request(port, "POST", "/api/v1/auth/login", "", base::json_encode(login));
  EXPECT_EQ(r.status, 200) << name;
  return r.json.value("token", "");
}

// A program's output and status.
base::ProcessResult run(std::vector<std::string> argv, std::string input = "") {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdin_data = std::move(input);
  o.timeout = std::chrono::seconds(60);
  return base::RunProcess(base::Context(), o);
}

TEST(UpdateServer, GuardsAndAServerWithoutPublisherKeys) {
  testing::TestDatabase tdb;
  testing::SyncConn sql(tdb.DSN());
  testing::TempDir dir;
  update::ReleaseServer releases;
  update::TestPublisher publisher;
  releases.Put("m.json", publisher.Envelope(
                             R"({"version":"2.1.0","released_at":"2026-03-01T10:00:00Z","files":[]})"));
  SetUpdateURL(tdb.DSN(), " " + releases.URL("/m.json") + " ");

  const int port = freePort();
  ServerProcess p({"-data", dir / "archive", "-dsn", tdb.DSN(), "-listen",
                   "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.SeenInLog("интерфейс слушает")) << p.Log();

  const std::string op = account(sql, tdb.DSN(), port, "op", "Оператор", true);
  const std::string eng = account(sql, tdb.DSN(), port, "eng", "Инженер", false);
  const std::string boss = account(sql, tdb.DSN(), port, "boss", "Администратор", false);

  const std::vector<std::string> actions = {"check", "download", "apply"};
  struct Case {
    std::string who, token, method, path;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"anonymous", "", "GET", "", 401, "требуется вход в систему"},
      {"operator", op, "GET", "", 200, ""},
      {"engineer", eng, "GET", "", 200, ""},
  };
  for (const std::string& a : actions) {
    cases.push_back({"anonymous", "", "POST", "/" + a, 401, "требуется вход в систему"});
    cases.push_back({"operator", op, "POST", "/" + a, 403, "недостаточно прав: config.edit"});
    cases.push_back({"engineer", eng, "POST", "/" + a, 403,
                     "для общих настроек нужен доступ ко всем камерам"});
  }
  for (const auto& [method, path] : {std::pair{"GET", "/tls"}, std::pair{"PUT", "/tls/certificate"}}) {
    cases.push_back({"anonymous", "", method, path, 401, "требуется вход в систему"});
    cases.push_back({"operator", op, method, path, 403, "недостаточно прав: config.edit"});
    cases.push_back({"engineer", eng, method, path, 403,
                     "для общих настроек нужен доступ ко всем камерам"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    const std::string base = c.path.starts_with("/tls") ? "/api/v1/system" : "/api/v1/system/update";
    Reply r = request(port, c.method, base + c.path, c.token);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json.value("error", ""), c.error);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.json["current"], "2.0.4");
    }
  }
  EXPECT_EQ(*sql.Value("SELECT count(*) FROM audit_log WHERE action = 'access.denied' "
                       "AND username = 'op' AND object_type = 'permission' AND object_id = 'config.edit'"),
            "5");
  EXPECT_EQ(releases.Log(), "") << "no refused request reached the release server";

  // The server carries no publisher key: a signed release is refused.
  Reply r = request(port, "POST", "/api/v1/system/update/check", boss);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json.value("problem", ""), "в сборке нет ключей издателя");
  EXPECT_FALSE(r.json.contains("available"));
  EXPECT_EQ(releases.Log(), "GET /m.json?version=2.0.4 UA=Korvanta/2.0.4\n");
  EXPECT_EQ(*sql.Value("SELECT count(*) FROM audit_log WHERE action LIKE 'update.%'"), "0");
  r = request(port, "POST", "/api/v1/system/update/download", boss);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.value("error", ""), "нового выпуска нет");
  r = request(port, "POST", "/api/v1/system/update/apply", boss);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json.value("error", ""), "пакет ещё не скачан");
  EXPECT_FALSE(std::filesystem::exists(dir / "archive/updates/manifest.json"));

  p.Terminate();
  EXPECT_EQ(p.Wait().exit_code, 0) << p.Log();
}

}  // namespace
}  // namespace korvanta::server

namespace korvanta::server {
namespace {

// A P-256 certificate of a test authority, an expired one and a stray key.
struct TestPKI {
  explicit TestPKI(const std::string& dir) : d(dir) {
    auto ok = [](const base::ProcessResult& r) {
      if (!r.Success()) throw std::runtime_error("openssl: " + r.err);
    };
    const std::string ec = "ec_paramgen_curve:P-256";
    ok(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
            d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=Test CA", "-days", "2"}));
    for (const char* k : {"leaf.key", "stray.key"}) {
      ok(run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", ec, "-out", d + "/" + k}));
    }
    ok(run({"openssl", "req", "-new", "-key", d + "/leaf.key", "-subj", "/CN=vms.test", "-out",
            d + "/leaf.csr"}));
    base::WriteFileAtomic(d + "/ext", "subjectAltName=DNS:vms.test,IP:127.0.0.1\n");
    for (auto [name, days] : {std::pair{"leaf.crt", "2"}, std::pair{"old.crt", "-1"}}) {
      ok(run({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.crt", "-CAkey",
              d + "/ca.key", "-set_serial", "7", "-days", days, "-extfile", d + "/ext", "-out",
              d + "/" + name}));
    }
  }
  std::string read(const std::string& name) const { return base::ReadFile(d + "/" + name); }
  std::string d;
};

std::string certBody(const std::string& cert, const std::string& key) {
  nlohmann::ordered_json j;
  j["certificate"] = cert;
  j["key"] = key;
  return base::json_encode(j);
}

TEST(TLSServer, UploadedPairIsServedAndBadOnesChangeNothing) {
  testing::TestDatabase tdb;
  testing::SyncConn sql(tdb.DSN());
  testing::TempDir dir;
  TestPKI pki(dir.path());
  WithoutUpdateChecks(tdb.DSN());
  const int port = freePort();
  const std::string tlsDir = dir / "tls";
  ServerProcess p({"-data", dir / "archive", "-dsn", tdb.DSN(), "-tls-dir", tlsDir, "-listen",
                   "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.SeenInLog("интерфейс слушает")) << p.Log();
  const std::string boss = account(sql, tdb.DSN(), port, "boss", "Администратор", false);

  Reply r = request(port, "GET", "/api/v1/system/tls", boss);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(base::json_encode(r.json),
            R"({"mode":"off","not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z"})");

  const std::string leaf = pki.read("leaf.crt") + pki.read("ca.crt");
  struct Bad {
    std::string name, body, error;  // error: the start of the message
  };
  const std::vector<Bad> bad = {
      {"another key", certBody(leaf, pki.read("stray.key")), "сертификат и ключ не подходят друг к другу: "},
      {"garbage", certBody("garbage", "more garbage"), ""},
      {"expired", certBody(pki.read("old.crt"), pki.read("leaf.key")), "срок действия сертификата истёк "},
      {"not JSON", "{\"certificate\":", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    r = request(port, "PUT", "/api/v1/system/tls/certificate", boss, b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json.value("error", "").rfind(b.error, 0), 0u) << r.json.dump();
    EXPECT_FALSE(std::filesystem::exists(tlsDir + "/own.crt"));
    EXPECT_FALSE(std::filesystem::exists(tlsDir + "/own.key"));
  }
  EXPECT_EQ(*sql.Value("SELECT count(*) FROM audit_log WHERE action = 'system.tls.install'"), "0");
  EXPECT_EQ(*sql.Value("SELECT count(*) FROM settings_overrides WHERE param_key = 'web.tls_mode'"), "0");

  r = request(port, "PUT", "/api/v1/system/tls/certificate", boss, certBody(leaf, pki.read("leaf.key")));
  ASSERT_EQ(r.status, 200) << r.json.dump();
  EXPECT_EQ(r.json["ok"], true);
  const auto& cert = r.json["certificate"];
  EXPECT_EQ(cert["mode"], "own");
  EXPECT_EQ(cert["subject"], "vms.test");
  EXPECT_EQ(cert["issuer"], "Test CA");
  EXPECT_FALSE(cert.contains("self_signed"));
  const std::string fingerprint = cert.value("cert_fingerprint", "");
  EXPECT_FALSE(fingerprint.empty());
  struct stat st{};
  ASSERT_EQ(::stat((tlsDir + "/own.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*sql.Value("SELECT string_agg(username || ' ' || object_type || ' ' || object_id || ' ' || "
                       "result || ' ' || details::text, ';') FROM audit_log WHERE action = 'system.tls.install'"),
            "boss system certificate ok {}");
  EXPECT_EQ(*sql.Value("SELECT value #>> '{}' FROM settings_overrides WHERE param_key = 'web.tls_mode'"), "own");

  auto served = [&] {
    base::ProcessResult s = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                 "-servername", "vms.test"});
    return s.out;
  };
  EXPECT_NE(served().find("subject=CN = vms.test"), std::string::npos);

  // Over HTTPS now: a later bad upload keeps the pair in use.
  base::ProcessResult c = run({"curl", "-k", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                               "-H", "Authorization: Bearer " + boss, "--data-binary", "@-",
                               "https://127.0.0.1:" + std::to_string(port) + "/api/v1/system/tls/certificate"},
                              certBody(pki.read("old.crt"), pki.read("leaf.key")));
  EXPECT_EQ(c.out, "400") << c.err;
  c = run({"curl", "-k", "-sS", "-H", "Authorization: Bearer " + boss,
           "https://127.0.0.1:" + std::to_string(port) + "/api/v1/system/tls"});
  ASSERT_TRUE(c.Success()) << c.err;
  EXPECT_EQ(base::json_decode(c.out).value("cert_fingerprint", ""), fingerprint);
  EXPECT_NE(served().find("subject=CN = vms.test"), std::string::npos);
  EXPECT_EQ(*sql.Value("SELECT count(*) FROM audit_log WHERE action = 'system.tls.install'"), "1");

  p.Terminate();
  EXPECT_EQ(p.Wait().exit_code, 0) << p.Log();
}

}  // namespace
}  // namespace korvanta::server
