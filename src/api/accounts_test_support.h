// Accounts for the API's database tests: roles, users and sessions made
// straight in the store, and requests as one of those users.
#pragma once

#include <map>
#include <string>

#include "api/api_test_support.h"
#include "auth/token.h"
#include "store/sessions.h"
#include "store/users.h"
#include "support/storedb.h"

namespace korvanta::api::apitest {

using Perms = std::map<std::string, bool, std::less<>>;

class Accounts {
 public:
  explicit Accounts(testing::StoreDatabase& db) : db_(db) {}

  std::string Role(const std::string& name, Perms perms) {
    return base::RunSync(store::SaveRole(db_.Ctx(), db_.DB(), "", name, std::move(perms)));
  }
  std::string User(const std::string& name, const std::string& roleID) {
    return base::RunSync(store::CreateUser(db_.Ctx(), db_.DB(), name, "", kPassword, roleID));
  }
  // A session made without a password check; its token.
  std::string Session(const std::string& userID) {
    auth::Token t = auth::NewToken();
    auto v = db_.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID});
    base::RunSync(store::CreateSession(db_.Ctx(), db_.DB(), t.Digest, userID, std::stoll(*v),
                                       std::chrono::hours(1), "127.0.0.1", "test"));
    return t.Text;
  }
  std::string Camera(const std::string& name) {
    return *db_.SQL().Value(
        "INSERT INTO cameras (name, host) VALUES ($1, '127.0.0.1') RETURNING id::text", {name});
  }

  static constexpr const char* kPassword = "correct horse 1";

 private:
  testing::StoreDatabase& db_;
};

}  // namespace korvanta::api::apitest
