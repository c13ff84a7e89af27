#include "admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "store/users.h"

namespace korvanta::server {

std::string randomPassword() {
  std::string raw;
  try {
    raw = base::RandomBytes(16);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "нет источника случайных чисел: %s\n", e.what());
    std::abort();
  }
  constexpr std::size_t n = 57;
  static_assert(std::char_traits<char>::length(kPasswordAlphabet) == n);
  std::string out(16, ' ');
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = kPasswordAlphabet[static_cast<unsigned char>(raw[i]) % n];
  }
  return out;
}

AdminPasswordFile::AdminPasswordFile(std::string dir)
    : dir_(std::move(dir)), path_(base::JoinPath(dir_, "admin-password")) {}

AdminPasswordFile::~AdminPasswordFile() { Discard(); }

void AdminPasswordFile::Prepare(const std::string& password) {
  Discard();
  base::AtomicOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".admin-password-";
  // Created exclusively: an existing name, a link included, is never opened.
  base::TempFile tmp = base::CreateTemp(dir_, opts);
  temp_ = tmp.name;
  try {
    if (::fchmod(tmp.fd.Get(), 0600) != 0) throw base::OSError("chmod", temp_, errno);
    base::WriteAll(tmp.fd.Get(), password + "\n", temp_);
    base::SyncFd(tmp.fd.Get(), temp_);
  } catch (...) {
    Discard();
    throw;
  }
}

void AdminPasswordFile::Commit() {
  if (temp_.empty()) return;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    Discard();
    throw base::OSError("rename", path_, err);
  }
  temp_.clear();
  base::SyncDir(dir_);
}

void AdminPasswordFile::Discard() noexcept {
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

boost::asio::awaitable<void> EnsureFirstAdmin(base::Context ctx, store::DB& db, std::string dir) {
  std::string password = randomPassword();
  AdminPasswordFile file(dir);
  store::EnsuredAdmin made;
  try {
    // The file is ready before the account exists, so its password is never
    // lost; with users present nothing is written at all.
    bool empty = false;
    (co_await db.QueryRow(ctx, "SELECT NOT EXISTS (SELECT 1 FROM users)")).Scan(empty);
    bool prepared = empty;
    if (prepared) file.Prepare(password);
    made = co_await store::EnsureAdmin(ctx, db, "admin", password);
    if (made.Created) {
      if (!prepared) file.Prepare(password);
      file.Commit();
    } else {
      file.Discard();
    }
  } catch (...) {
    base::rethrow_wrapped("создание администратора");
  }
  if (made.Created) {
    base::log::Warn("создана учётная запись администратора",
                    {{"пользователь", "admin"},
                     {"файл", file.Path()},
                     {"внимание", "пароль показывается один раз, смените его после входа"}});
  }
}

}  // namespace korvanta::server
