// korvanta-passwd: sets a user's password directly in the database, clears
// the lockout and closes the user's sessions.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/flags.h"
#include "passwd.h"
#include "store/pgconn.h"
#include "store/pool.h"
#include "store/sessions.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ошибка: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvanta;
  // Worked out before the options, so the file is read even when -dsn is
  // given.
  std::string dsn = passwd::defaultDSN(std::getenv("KORVANTA_DSN"), passwd::kEnvFile);
  std::string user = "admin";
  base::FlagSet flags("korvanta-passwd");
  flags.String("dsn", &dsn, "строка подключения к PostgreSQL");
  flags.String("user", &user, "имя пользователя");
  flags.SetShownDefault("dsn", store::detail::MaskPasswords(dsn, dsn));
  flags.Parse(argc, argv);  // arguments after the options are ignored

  try {
    std::string password = passwd::readPassword();
    if (passwd::countChars(password) < passwd::kMinPasswordChars) {
      fail("пароль короче восьми знаков");
    }
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    auto db = base::RunSync(store::Open(ctx, dsn));
    try {
      base::RunSync(store::SetPassword(ctx, *db, user, password));
    } catch (const std::exception& e) {
      db->Close();
      fail(e.what());
    }
    std::printf("пароль пользователя %s изменён, все его сеансы закрыты\n", user.c_str());
    db->Close();
    return 0;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
