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

}  // namespace korvanta::server
