// The built korvanta-passwd against a test database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/password.h"
#include "base/process.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "support/testdb.h"
#include "base/asio.h"

namespace korvanta {
namespace {

using testing::SyncConn;
using testing::TestDatabase;

class PasswdTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::RunSync(store::Open(ctx_, tdb_.DSN()));
    base::RunSync(store::Migrate(ctx_, *db));
    db->Close();
    sql_.emplace(tdb_.DSN());
    admin_ = user("admin");
    other_ = user("operator");
    for (const auto& id : {admin_, admin_, other_}) {
      sql_->Exec("INSERT INTO sessions (token_hash, user_id, expires_at) "
                 "VALUES (decode(md5(random()::text), 'hex'), $1, now() + interval '1 day')",
                 {id});
    }
    sql_->Exec("UPDATE users SET failed_logins = 10, locked_until = now() + interval '1 hour' "
               "WHERE id = $1",
               {admin_});
  }
  std::string user(const std::string& name) {
    return *sql_->Value(
        "INSERT INTO users (username, password_hash) VALUES ($1, 'old') RETURNING id", {name});
  }
  std::string col(const std::string& expr, const std::string& id) {
    return sql_->Value("SELECT (" + expr + ")::text FROM users WHERE id = $1", {id})
        .value_or("NULL");
  }
  std::string sessions(const std::string& id) {
    return *sql_->Value("SELECT count(*) FROM sessions WHERE user_id = $1", {id});
  }
  base::ProcessResult run(std::vector<std::string> args, std::string input) {
    base::ProcessOptions opts;
    opts.argv = {KORVANTA_PASSWD_BIN};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.stdin_data = std::move(input);
    opts.env = {"KORVANTA_DSN=" + tdb_.DSN(), "PATH=/usr/bin:/bin"};
    return base::RunProcess(ctx_, opts);
  }

  base::Context ctx_;
  TestDatabase tdb_;
  std::optional<SyncConn> sql_;
  std::string admin_, other_;
};

TEST_F(PasswdTool, ResetsTheNamedUserFromAPipe) {
  // The name in another case, and an extra argument that changes nothing.
  auto r = run({"-user", "Admin", "operator"}, "новый пароль\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "пароль пользователя Admin изменён, все его сеансы закрыты\n");
  EXPECT_TRUE(auth::VerifyPassword("новый пароль", col("password_hash", admin_)));
  EXPECT_EQ(col("failed_logins", admin_), "0");
  EXPECT_EQ(col("locked_until", admin_), "NULL");
  EXPECT_EQ(sessions(admin_), "0");
  // Nobody else is touched.
  EXPECT_EQ(col("password_hash", other_), "old");
  EXPECT_EQ(sessions(other_), "1");

  // The default user is admin, also when a name follows without the option.
  auto again = run({"operator"}, "второй пароль");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(auth::VerifyPassword("второй пароль", col("password_hash", admin_)));
  EXPECT_EQ(col("password_hash", other_), "old");
}

TEST_F(PasswdTool, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"seven characters", {}, "1234567\n", 1, "ошибка: пароль короче восьми знаков\n"},
      {"four cyrillic letters", {}, "абвг\n", 1, "ошибка: пароль короче восьми знаков\n"},
      {"empty line", {}, "\n", 1, "ошибка: пароль короче восьми знаков\n"},
      {"empty input", {}, "", 1, "ошибка: EOF\n"},
      {"long line", {}, std::string(4096, 'x') + "\n", 1,
       "ошибка: слишком длинная строка пароля\n"},
      {"unknown user", {"-user", "Nobody"}, "достаточно длинный\n", 1,
       "ошибка: пользователь Nobody не найден\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(col("password_hash", admin_), "old");
  }
  auto bad = run({"-nosuch"}, "достаточно длинный\n");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("имя пользователя"), std::string::npos) << bad.err;
  auto help = run({"-h"}, "");
  EXPECT_EQ(help.exit_code, 0);
}

}  // namespace
}  // namespace korvanta
