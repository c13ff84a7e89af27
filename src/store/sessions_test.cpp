#include "store/sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/password.h"
#include "auth/token.h"
#include "base/asio.h"
#include "base/error.h"
#include "store/migrate.h"
#include "store/users.h"
#include "support/async.h"
#include "support/testdb.h"

namespace korvanta::store {
namespace {

using testing::SyncConn;
using testing::TestDatabase;

using testing::Failure;

bool refused(const std::exception_ptr& e) { return e && base::is(e, ErrInvalidCredentials); }

constexpr base::Duration kDay = std::chrono::hours(24);

class SignIn : public ::testing::Test {
 protected:
  // One hash for every account of the fixture: each derivation costs.
  static void SetUpTestSuite() { hash_ = new std::string(auth::HashPassword(kPassword)); }
  static void TearDownTestSuite() {
    delete hash_;
    hash_ = nullptr;
  }

  void SetUp() override {
    db_ = base::RunSync(Open(ctx_, tdb_.DSN()));
    base::RunSync(Migrate(ctx_, *db_));
    sql_.emplace(tdb_.DSN());
    viewer_ = *sql_->Value(
        "INSERT INTO roles (name, permissions) VALUES ('viewer', '{\"live.view\": true}') "
        "RETURNING id");
    other_ = *sql_->Value("INSERT INTO roles (name) VALUES ('other') RETURNING id");
    id_ = user("Ivanov");
    sql_->Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id_, viewer_});
  }
  void TearDown() override {
    sql_.reset();
    if (db_) db_->Close();
  }

  std::string user(const std::string& name) {
    return *sql_->Value(
        "INSERT INTO users (username, password_hash) VALUES ($1, $2) RETURNING id",
        {name, *hash_});
  }
  std::string col(const std::string& expr, const std::string& id) {
    return sql_->Value("SELECT (" + expr + ")::text FROM users WHERE id = $1", {id})
        .value_or("NULL");
  }
  std::int64_t version(const std::string& id) { return std::stoll(col("auth_version", id)); }
  auth::User signIn(const std::string& name, const std::string& pw) {
    return base::RunSync(Authenticate(ctx_, *db_, name, pw));
  }
  // A stored session of id; its token's digest.
  auth::TokenDigest session(const std::string& id) {
    auth::Token t = auth::NewToken();
    base::RunSync(CreateSession(ctx_, *db_, t.Digest, id, version(id), kDay, "127.0.0.1", "ua"));
    return t.Digest;
  }
  bool current(const auth::TokenDigest& d, std::int64_t v) {
    return base::RunSync(SessionCurrent(ctx_, *db_, d, v));
  }
  std::string sessions(const std::string& id) {
    return *sql_->Value("SELECT count(*) FROM sessions WHERE user_id = $1", {id});
  }

  static constexpr const char* kPassword = "верный пароль";
  static inline std::string* hash_ = nullptr;
  base::Context ctx_;
  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  std::optional<SyncConn> sql_;
  std::string viewer_, other_, id_;
};

TEST_F(SignIn, NameInAnyCaseAndWhatSignInLoads) {
  auth::User u = signIn("ivanov", kPassword);
  EXPECT_EQ(u.ID, id_);
  EXPECT_EQ(u.Username, "Ivanov");
  EXPECT_TRUE(u.Enabled);
  EXPECT_EQ(u.AuthVersion, version(id_));
  EXPECT_TRUE(u.Can("live.view"));
  ASSERT_TRUE(u.Cameras.has_value());
  EXPECT_TRUE(u.Cameras->empty());
  EXPECT_NE(col("last_login_at", id_), "NULL");

  // No roles: absent list; all cameras: absent rights, even with rows.
  const std::string bare = user("bare");
  const std::string cam =
      *sql_->Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
  sql_->Exec("UPDATE users SET all_cameras = true WHERE id = $1", {bare});
  sql_->Exec("INSERT INTO user_cameras (user_id, camera_id, live) VALUES ($1, $2, true)",
             {bare, cam});
  auth::User b = signIn("BARE", kPassword);
  EXPECT_FALSE(b.Roles.has_value());
  EXPECT_TRUE(b.AllCameras);
  EXPECT_FALSE(b.Cameras.has_value());

  // Through a session: an empty role list and the stored camera rows.
  auto d = session(bare);
  auth::User s = base::RunSync(SessionUser(ctx_, *db_, d));
  ASSERT_TRUE(s.Roles.has_value());
  EXPECT_TRUE(s.Roles->empty());
  ASSERT_TRUE(s.Cameras.has_value());
  EXPECT_TRUE(s.Cameras->at(cam).Live);
  EXPECT_TRUE(s.SessionExpires.has_value());
}

TEST_F(SignIn, LockoutAfterTenFailures) {
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(refused(Failure(Authenticate(ctx_, *db_, "ivanov", "x"))));
  EXPECT_EQ(col("failed_logins", id_), "9");
  EXPECT_EQ(col("locked_until", id_), "NULL");
  signIn("ivanov", kPassword);
  EXPECT_EQ(col("failed_logins", id_), "0");

  for (int i = 0; i < 10; ++i) Failure(Authenticate(ctx_, *db_, "ivanov", "x"));
  EXPECT_EQ(col("failed_logins", id_), "10");
  EXPECT_EQ(col("locked_until > now() + interval '14 minutes 50 seconds' AND "
                "locked_until <= now() + interval '15 minutes'",
                id_),
            "true");
  // The right password during the lock counts nothing.
  EXPECT_TRUE(refused(Failure(Authenticate(ctx_, *db_, "ivanov", kPassword))));
  EXPECT_EQ(col("failed_logins", id_), "10");

  // After the lock a wrong password locks again at once...
  sql_->Exec("UPDATE users SET locked_until = now() - interval '1 second' WHERE id = $1", {id_});
  EXPECT_TRUE(refused(Failure(Authenticate(ctx_, *db_, "ivanov", "x"))));
  EXPECT_EQ(col("failed_logins", id_), "11");
  EXPECT_EQ(col("locked_until > now() + interval '14 minutes'", id_), "true");
  // ...and the right one, once the lock ends, succeeds and resets.
  sql_->Exec("UPDATE users SET locked_until = now() - interval '1 second' WHERE id = $1", {id_});
  signIn("ivanov", kPassword);
  EXPECT_EQ(col("failed_logins", id_), "0");
  EXPECT_EQ(col("locked_until", id_), "NULL");
}

TEST_F(SignIn, EveryRefusalCostsOneDerivationAndTheSameError) {
  const std::string off = user("off");
  sql_->Exec("UPDATE users SET enabled = false WHERE id = $1", {off});
  const std::string locked = user("locked");
  sql_->Exec("UPDATE users SET locked_until = now() + interval '1 hour' WHERE id = $1", {locked});
  struct Case {
    const char* name;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"unknown name", "nobody", kPassword},
      {"wrong password", "ivanov", "wrong"},
      {"disabled, right password", "off", kPassword},
      {"locked, right password", "locked", kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = auth::detail::DerivationCount();
    auto err = Failure(Authenticate(ctx_, *db_, c.user, c.password));
    EXPECT_TRUE(refused(err));
    EXPECT_EQ(base::message(err), "неверное имя пользователя или пароль");
    EXPECT_EQ(auth::detail::DerivationCount(), before + 1);
  }
  EXPECT_EQ(col("failed_logins", off), "0");
  EXPECT_EQ(col("failed_logins", locked), "0");
}

TEST_F(SignIn, SessionCreationRefusesChangedAccounts) {
  auth::User u = signIn("ivanov", kPassword);
  // A role change between the two steps.
  sql_->Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id_, other_});
  auth::Token t = auth::NewToken();
  EXPECT_TRUE(refused(Failure(CreateSession(ctx_, *db_, t.Digest, id_, u.AuthVersion, kDay,
                                            "127.0.0.1", "ua"))));
  EXPECT_EQ(sessions(id_), "0");

  // Fresh version: stored, with the address parsed or NULL.
  struct {
    const char* ip;
    const char* stored;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "NULL"}, {"", "NULL"}};
  for (const auto& c : cases) {
    auth::Token tok = auth::NewToken();
    base::Time before = base::Time::Now();
    base::Time exp = base::RunSync(
        CreateSession(ctx_, *db_, tok.Digest, id_, version(id_), kDay, c.ip, "агент"));
    EXPECT_GE(exp, (before + kDay).TruncateMicro());
    auto row = sql_->Rows("SELECT host(ip), user_agent, expires_at = $2::timestamptz FROM sessions "
                          "WHERE token_hash = $1",
                          {"\\x" + base::HexEncode(tok.Digest), base::FormatRFC3339Nano(exp)});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].value_or("NULL"), c.stored) << c.ip;
    EXPECT_EQ(*row[0][1], "агент");
    EXPECT_EQ(*row[0][2], "t");
  }

  sql_->Exec("UPDATE users SET locked_until = now() + interval '1 minute' WHERE id = $1", {id_});
  EXPECT_TRUE(refused(Failure(CreateSession(ctx_, *db_, auth::NewToken().Digest, id_,
                                            version(id_), kDay, "", ""))));
  sql_->Exec("UPDATE users SET locked_until = NULL, enabled = false WHERE id = $1", {id_});
  EXPECT_TRUE(refused(Failure(CreateSession(ctx_, *db_, auth::NewToken().Digest, id_,
                                            version(id_), kDay, "", ""))));
}

TEST_F(SignIn, SessionUserAndItsEnds) {
  auto d = session(id_);
  auth::User u = base::RunSync(SessionUser(ctx_, *db_, d));
  EXPECT_EQ(u.ID, id_);
  EXPECT_EQ(*u.Roles, std::vector<std::string>{"viewer"});
  EXPECT_TRUE(u.Can("live.view"));

  // last_seen moves at most once a minute.
  const std::string hex = "\\x" + base::HexEncode(d);
  sql_->Exec("UPDATE sessions SET last_seen = now() - interval '2 minutes' WHERE token_hash = $1",
             {hex});
  base::RunSync(SessionUser(ctx_, *db_, d));
  auto seen = sql_->Value("SELECT last_seen::text FROM sessions WHERE token_hash = $1", {hex});
  EXPECT_EQ(*sql_->Value("SELECT (last_seen > now() - interval '10 seconds')::text FROM sessions "
                         "WHERE token_hash = $1",
                         {hex}),
            "true");
  base::RunSync(SessionUser(ctx_, *db_, d));
  EXPECT_EQ(sql_->Value("SELECT last_seen::text FROM sessions WHERE token_hash = $1", {hex}), seen);
  // Within the minute the lookup is the one query and writes nothing: it
  // runs in a read-only transaction, which any write would abort.
  std::string after;
  base::RunSync(InTx(ctx_, *db_, [&](Tx& tx) -> awaitable<void> {
    co_await tx.Exec(ctx_, "SET TRANSACTION READ ONLY");
    EXPECT_EQ((co_await SessionUser(ctx_, tx, d)).ID, id_);
    (co_await tx.QueryRow(ctx_, "SELECT last_seen::text FROM sessions WHERE token_hash = $1",
                          Bytes(d.begin(), d.end())))
        .Scan(after);
  }));
  EXPECT_EQ(after, *seen);

  // Expired, deleted, disabled: no user.
  auto expired = session(id_);
  sql_->Exec("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE token_hash = $1",
             {"\\x" + base::HexEncode(expired)});
  auto gone = session(id_);
  base::RunSync(DeleteSession(ctx_, *db_, gone));
  base::RunSync(DeleteSession(ctx_, *db_, gone));  // twice is no error
  for (const auto& dd : {expired, gone}) {
    EXPECT_TRUE(base::is(Failure(SessionUser(ctx_, *db_, dd)), ErrNoRows));
  }
  sql_->Exec("UPDATE users SET enabled = false WHERE id = $1", {id_});
  EXPECT_TRUE(base::is(Failure(SessionUser(ctx_, *db_, d)), ErrNoRows));

  // Purge removes only the expired one.
  base::RunSync(PurgeSessions(ctx_, *db_));
  EXPECT_EQ(sessions(id_), "1");
}

TEST_F(SignIn, SessionCurrentEndsWithAccessChanges) {
  const std::string cam =
      *sql_->Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");
  struct Case {
    const char* name;
    std::function<void(const auth::TokenDigest&)> change;
  };
  const Case cases[] = {
      {"role change",
       [&](const auth::TokenDigest&) {
         sql_->Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id_, other_});
       }},
      {"role's permissions",
       [&](const auth::TokenDigest&) {
         sql_->Exec("UPDATE roles SET permissions = '{}' WHERE id = $1", {viewer_});
       }},
      {"camera rights",
       [&](const auth::TokenDigest&) {
         base::RunSync(SetCameraRights(ctx_, *db_, id_, false,
                                       {CameraRight{.CameraID = cam, .Live = true}}));
       }},
      {"sign-out", [&](const auth::TokenDigest& d) { base::RunSync(DeleteSession(ctx_, *db_, d)); }},
      {"password reset",
       [&](const auth::TokenDigest&) {
         base::RunSync(ResetPassword(ctx_, *db_, id_, "новый пароль"));
       }},
      {"expiry",
       [&](const auth::TokenDigest& d) {
         sql_->Exec("UPDATE sessions SET expires_at = now() WHERE token_hash = $1",
                    {"\\x" + base::HexEncode(d)});
       }},
      {"disabled",
       [&](const auth::TokenDigest&) {
         sql_->Exec("UPDATE users SET enabled = false WHERE id = $1", {id_});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql_->Exec("UPDATE users SET enabled = true WHERE id = $1", {id_});
    auto d = session(id_);
    std::int64_t v = version(id_);
    ASSERT_TRUE(current(d, v));
    c.change(d);
    EXPECT_FALSE(current(d, v));
  }
  // A digest that names no session.
  EXPECT_FALSE(current(auth::TokenHash("none"), version(id_)));
}

TEST_F(SignIn, ChangeOwnPassword) {
  auto mine = session(id_);
  auto other = session(id_);
  sql_->Exec("UPDATE users SET failed_logins = 3 WHERE id = $1", {id_});
  const std::string hashBefore = col("password_hash", id_);

  auto same = Failure(ChangeOwnPassword(ctx_, *db_, id_, kPassword, kPassword, mine));
  ASSERT_TRUE(same);
  EXPECT_TRUE(base::is(same, ErrSamePassword));
  EXPECT_EQ(base::message(same), "новый пароль совпадает со старым");
  EXPECT_EQ(col("password_hash", id_), hashBefore);
  EXPECT_EQ(sessions(id_), "2");

  EXPECT_TRUE(refused(Failure(ChangeOwnPassword(ctx_, *db_, id_, "не тот", "новый", mine))));
  EXPECT_EQ(col("failed_logins", id_), "4");

  base::RunSync(ChangeOwnPassword(ctx_, *db_, id_, kPassword, "совсем новый", mine));
  EXPECT_TRUE(auth::VerifyPassword("совсем новый", col("password_hash", id_)));
  EXPECT_EQ(col("failed_logins", id_), "0");
  EXPECT_EQ(sessions(id_), "1");
  EXPECT_TRUE(base::RunSync(SessionCurrent(ctx_, *db_, mine, version(id_))));
  EXPECT_FALSE(base::RunSync(SessionCurrent(ctx_, *db_, other, version(id_))));
}

TEST_F(SignIn, PasswordWrites) {
  // A stale expected version changes nothing and ends no session.
  session(id_);
  const std::string hashBefore = col("password_hash", id_);
  EXPECT_TRUE(refused(Failure(writePassword(ctx_, *db_, id_, "новый", version(id_) - 1,
                                            std::nullopt))));
  EXPECT_EQ(col("password_hash", id_), hashBefore);
  EXPECT_EQ(sessions(id_), "1");

  // Reset works on a locked, disabled account and ends every session.
  sql_->Exec("UPDATE users SET failed_logins = 12, locked_until = now() + interval '1 hour', "
             "enabled = false WHERE id = $1",
             {id_});
  base::RunSync(ResetPassword(ctx_, *db_, id_, "сброшенный"));
  EXPECT_EQ(col("failed_logins", id_), "0");
  EXPECT_EQ(col("locked_until", id_), "NULL");
  EXPECT_EQ(col("enabled", id_), "false");
  EXPECT_EQ(sessions(id_), "0");
  EXPECT_TRUE(auth::VerifyPassword("сброшенный", col("password_hash", id_)));

  EXPECT_TRUE(refused(Failure(ResetPassword(ctx_, *db_, "5b4c2a5e-0d7e-4c2b-9a43-1b2c3d4e5f60",
                                            "x"))));
}

TEST_F(SignIn, SetPasswordResetsOnlyTheNamedUser) {
  const std::string admin = user("admin");
  const std::string other = user("administrator");
  session(admin);
  session(other);
  sql_->Exec("UPDATE users SET failed_logins = 10, locked_until = now() + interval '1 hour' "
             "WHERE id = $1",
             {admin});
  const std::string otherHash = col("password_hash", other);

  base::RunSync(SetPassword(ctx_, *db_, "Admin", "пароль из утилиты"));
  EXPECT_TRUE(auth::VerifyPassword("пароль из утилиты", col("password_hash", admin)));
  EXPECT_EQ(col("locked_until", admin), "NULL");
  EXPECT_EQ(sessions(admin), "0");
  EXPECT_EQ(col("password_hash", other), otherHash);
  EXPECT_EQ(sessions(other), "1");

  auto err = Failure(SetPassword(ctx_, *db_, "Nobody", "пароль из утилиты"));
  ASSERT_TRUE(err);
  EXPECT_EQ(base::message(err), "пользователь Nobody не найден");
}

}  // namespace
}  // namespace korvanta::store
