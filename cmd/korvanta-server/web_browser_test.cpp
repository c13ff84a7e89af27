// The embedded interface in headless Chromium against the real server.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "tool_test_support.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace korvanta::server {
namespace {

TEST(WebBrowser, SignInAndOut) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  testing::TestDatabase tdb;
  testing::SyncConn sql(tdb.DSN());
  testing::TempDir dir;
  WithoutUpdateChecks(tdb.DSN());
  const int port = looptest::freePort();
  ServerProcess p({"-data", dir / "archive", "-dsn", tdb.DSN(), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.SeenInLog("интерфейс слушает")) << p.Log();

  sql.Exec("INSERT INTO users (username, password_hash, all_cameras) VALUES ('boss', '-', true)");
  sql.Exec("INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r "
           "WHERE u.username = 'boss' AND r.name = 'Администратор'");
  auto pw = RunTool({KORVANTA_PASSWD_BIN, "-dsn", tdb.DSN(), "-user", "boss"}, "пароль для теста\n");
  ASSERT_TRUE(pw.Success()) << pw.err;

  auto r = RunTool({KORVANTA_NODE_BIN,
                    std::string(KORVANTA_SOURCE_DIR) + "/web/tests/browser/signin.mjs",
                    "http://127.0.0.1:" + std::to_string(port), "boss", "пароль для теста"});
  EXPECT_TRUE(r.Success()) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace korvanta::server
