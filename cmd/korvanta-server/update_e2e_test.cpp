// The update endpoints of the server program: who may use them, and what a
// server without publisher keys makes of a signed release.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "server_process_test.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "update/publisher_test.h"
#include "update/release_server_test.h"

namespace korvanta::server {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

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

  // Accounts as an administrator makes them: rows by SQL, passwords by the tool.
  struct Account {
    std::string name, role;
    bool allCameras;
    std::string token;
  };
  std::vector<Account> accounts = {
      {"op", "Оператор", true, ""}, {"eng", "Инженер", false, ""}, {"boss", "Администратор", false, ""}};
  for (Account& acc : accounts) {
    sql.Exec("INSERT INTO users (username, password_hash, all_cameras) VALUES ($1, '-', $2)",
             {acc.name, acc.allCameras ? "true" : "false"});
    sql.Exec("INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r "
             "WHERE u.username = $1 AND r.name = $2",
             {acc.name, acc.role});
    base::ProcessOptions o;
    o.argv = {KORVANTA_PASSWD_BIN, "-dsn", tdb.DSN(), "-user", acc.name};
    o.stdin_data = "пароль для теста\n";
    o.timeout = std::chrono::seconds(60);
    base::ProcessResult pr = base::RunProcess(base::Context(), o);
    ASSERT_TRUE(pr.Success()) << pr.err;
    nlohmann::ordered_json login;
    login["username"] = acc.name;
    login["password"] = "пароль для теста";
    Reply r = request(port, "POST", "/api/v1/auth/login", "", base::json_encode(login));
    ASSERT_EQ(r.status, 200) << acc.name;
    acc.token = r.json["token"].get<std::string>();
  }
  const std::string& op = accounts[0].token;
  const std::string& eng = accounts[1].token;
  const std::string& boss = accounts[2].token;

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    Reply r = request(port, c.method, "/api/v1/system/update" + c.path, c.token);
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
            "3");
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
