// The server program run as operators run it, against a throw-away database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "admin.h"
#include "housekeeping.h"
#include "base/files.h"
#include "base/process.h"
#include "support/check.h"
#include "support/sockets.h"
#include "store/migrate.h"
#include "store/settings.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::TempDir;
using testing::TestDatabase;



// A loopback socket listening on a free port; its port is taken while it lives.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One request over a fresh loopback connection; the whole reply.
std::string httpGet(int port, const std::string& method, const std::string& path) {
  const int fd = korvanta::testing::dial(port);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(Server, ServesHealthOnItsPortAndStopsCleanly) {
  TestDatabase tdb;
  TempDir dir;
  PortHolder port;
  port.Release();
  WithoutUpdateChecks(tdb.DSN());
  ServerProcess p({"-data", dir.path() + "/archive", "-dsn", tdb.DSN(), "-listen", port.Addr()});
  ASSERT_TRUE(p.SeenInLog("интерфейс слушает")) << p.Log();
  std::string reply;
  ASSERT_TRUE(Eventually([&] {
    reply = httpGet(port.Port(), "GET", "/healthz");
    return !reply.empty();
  }));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("{\"status\":\"ok\",\"version\":\"2.0.4\""), std::string::npos) << reply;
  EXPECT_EQ(httpGet(port.Port(), "HEAD", "/healthz").rfind("HTTP/1.1 200", 0), 0u);
  p.Terminate();
  EXPECT_EQ(p.Wait().exit_code, 0) << p.Log();
}

TEST(Server, TakenPortEndsWithStatusOne) {
  TestDatabase tdb;
  TempDir dir;
  PortHolder port;
  ServerProcess p({"-data", dir.path() + "/archive", "-dsn", tdb.DSN(), "-listen", port.Addr()});
  EXPECT_EQ(p.Wait().exit_code, 1);
  std::string log = p.Log();
  EXPECT_NE(log.find("порт " + port.Addr() + " занят: "), std::string::npos) << log;
  EXPECT_NE(log.find("сервер остановлен с ошибкой"), std::string::npos) << log;
}

TEST(Server, VersionTouchesNothing) {
  TempDir dir;
  for (const char* flag : {"-version", "--version"}) {
    ServerProcess p({flag, "-data", dir.path() + "/archive", "-dsn", "host=/nonexistent"});
    auto st = p.Wait();
    EXPECT_EQ(st.exit_code, 0) << flag;
    EXPECT_EQ(p.Log(), "Корванта VMS, сервер, версия 2.0.4\n") << flag;
    EXPECT_FALSE(fs::exists(dir.path() + "/archive")) << flag;
  }
}

TEST(Server, UnreachableDatabaseEndsWithStatusOne) {
  TempDir dir;
  ServerProcess p({"-data", dir.path() + "/archive", "-dsn",
                   "host=127.0.0.1 port=1 user=korvanta password=secret-word dbname=x "
                   "connect_timeout=2"});
  auto st = p.Wait();
  EXPECT_EQ(st.exit_code, 1);
  std::string log = p.Log();
  EXPECT_NE(log.find("сервер остановлен с ошибкой"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-word"), std::string::npos) << log;
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(dir.path())) made.insert(e.path().filename());
  EXPECT_EQ(made, std::set<std::string>{"archive"});
  EXPECT_TRUE(fs::is_empty(dir.path() + "/archive"));
}

TEST(Server, FirstStartCreatesTheAdministratorOnce) {
  TestDatabase tdb;
  TempDir dir;
  const std::string archive = dir.path() + "/archive";
  const std::string file = dir.path() + "/admin-password";
  std::string password;
  WithoutUpdateChecks(tdb.DSN());
  {
    ServerProcess p({"-data", archive, "-dsn", tdb.DSN(), "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(p.SeenInLog("интерфейс слушает")) << p.Log();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    password = base::ReadFile(file);
    ASSERT_EQ(password.size(), 17u);
    EXPECT_EQ(password.back(), '\n');
    password.pop_back();
    EXPECT_EQ(password.find_first_not_of(kPasswordAlphabet), std::string::npos) << password;
    p.Terminate();
    EXPECT_EQ(p.Wait().exit_code, 0);
    std::string log = p.Log();
    EXPECT_NE(log.find(file), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_NE(log.find("получен сигнал завершения, останавливаемся"), std::string::npos);
    // No temporary file is left beside it (the export key and jobs have
    // their own directories there).
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "archive" || name == "admin-password" || name == "keys" ||
                  name == "exports")
          << e.path();
    }
  }
  fs::remove(file);
  {
    ServerProcess p({"-data", archive, "-dsn", tdb.DSN(), "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(p.SeenInLog("схема базы актуальна")) << p.Log();
    p.Terminate();
    EXPECT_EQ(p.Wait().exit_code, 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(p.Log().find("создана учётная запись администратора"), std::string::npos);
  }
}

TEST(Housekeeping, PurgesExpiredSessionsAndOldAuditEntries) {
  testing::StoreDatabase sdb;
  auto& sql = sdb.SQL();
  base::RunSync(store::EnsurePartitions(sdb.Ctx(), sdb.DB(), 5, 1));
  sql.Exec("INSERT INTO users (username, password_hash) VALUES ('u', 'x')");
  sql.Exec("INSERT INTO sessions (token_hash, user_id, expires_at) SELECT '\\x01', id, "
           "now() - interval '1 minute' FROM users");
  sql.Exec("INSERT INTO sessions (token_hash, user_id, expires_at) SELECT '\\x02', id, "
           "now() + interval '1 hour' FROM users");
  sql.Exec("INSERT INTO audit_log (ts, action) VALUES (now() - interval '100 days', 'old'), "
           "(now() - interval '10 days', 'recent')");
  struct Case {
    std::optional<int> days;
    const char* left;
  };
  const Case cases[] = {{std::nullopt, "old recent"}, {30, "recent"}};
  // A server running for months keeps two months of partitions ahead.
  const std::string ahead = *sql.Value(
      "SELECT to_char(date_trunc('month', now() AT TIME ZONE 'UTC') + interval '2 months', "
      "'YYYY_MM')");
  const std::string tables[] = {"segments", "events", "audit_log"};
  for (const auto& t : tables) sql.Exec("DROP TABLE IF EXISTS " + t + "_" + ahead);
  for (const auto& c : cases) {
    if (c.days) {
      base::RunSync(store::SetOverride(sdb.Ctx(), sdb.DB(), "system", "", "audit.retention_days",
                                       config::Value(*c.days), std::nullopt));
    }
    base::RunSync(housekeepingOnce(sdb.Ctx(), sdb.DB()));
    EXPECT_EQ(sql.Value("SELECT string_agg(action, ' ' ORDER BY ts) FROM audit_log"), c.left);
    EXPECT_EQ(sql.Value("SELECT encode(string_agg(token_hash, ''), 'hex') FROM sessions"), "02");
    for (const auto& t : tables) {
      EXPECT_EQ(sql.Value("SELECT to_regclass('" + t + "_" + ahead + "') IS NOT NULL"), "t") << t;
    }
  }
}

TEST(AdminPassword, AlphabetAndLength) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = randomPassword();
    ASSERT_EQ(p.size(), 16u);
    for (char c : p) {
      ASSERT_NE(std::string(kPasswordAlphabet).find(c), std::string::npos) << p;
      seen.insert(c);
    }
  }
  EXPECT_GT(seen.size(), 50u);  // the whole alphabet is used
}

TEST(AdminPassword, FileIsReplacedNeverFollowed) {
  TempDir dir;
  const std::string file = dir.path() + "/admin-password";
  const std::string target = dir.path() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"a planted link", [&] { fs::create_symlink(target, file); }},
      {"a world-readable file", [&] {
         std::ofstream(file) << "old\n";
         ::chmod(file.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(target);
    c.plant();
    AdminPasswordFile f(dir.path());
    f.Prepare("Abcdefgh23456789");
    f.Commit();
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(base::ReadFile(file), "Abcdefgh23456789\n") << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  // Not committed: nothing stays behind, whatever was there before.
  {
    AdminPasswordFile f(dir.path());
    f.Prepare("x");
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"admin-password"});
}

// The password file is needed only on an empty users table: a server with
// users starts even where nothing can be written beside its archive, and
// without a file no account is made.
TEST(AdminPassword, FirstAdministratorOnlyOnAnEmptyUsersTable) {
  testing::StoreDatabase sdb;
  auto& sql = sdb.SQL();
  TempDir dir;
  struct Case {
    const char* name;
    bool users;
    bool writable;
    const char* err_prefix;  // "" for success
    const char* left;        // user names afterwards
    bool file;
  };
  const Case cases[] = {
      {"users present, nowhere to write", true, false, "", "u", false},
      {"users present", true, true, "", "u", false},
      {"no users, nowhere to write", false, false, "создание администратора: ", "", false},
      {"no users", false, true, "", "admin", true},
  };
  for (const auto& c : cases) {
    sql.Exec("TRUNCATE users CASCADE");
    if (c.users) sql.Exec("INSERT INTO users (username, password_hash) VALUES ('u', 'x')");
    const std::string where = c.writable ? dir.path() : dir.path() + "/missing";
    const std::string file = where + "/admin-password";
    fs::remove(file);
    std::string err =
        testing::ErrorOf([&] { base::RunSync(EnsureFirstAdmin(sdb.Ctx(), sdb.DB(), where)); });
    if (*c.err_prefix) {
      EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, "(no error)") << c.name;
    }
    EXPECT_EQ(sql.Value("SELECT coalesce(string_agg(username, ' '), '') FROM users"), c.left)
        << c.name;
    EXPECT_EQ(fs::exists(file), c.file) << c.name;
    std::set<std::string> made;
    for (const auto& e : fs::directory_iterator(dir.path())) made.insert(e.path().filename());
    EXPECT_EQ(made, c.file ? std::set<std::string>{"admin-password"} : std::set<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace korvanta::server
