// The first administrator's password and the file that hands it over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "store/pool.h"

namespace korvanta::server {

inline constexpr const char* kPasswordAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// 16 characters from kPasswordAlphabet out of the system's random source;
// without one the process stops with "нет источника случайных чисел: ...".
std::string randomPassword();

// The password written before the account exists, so it can never be lost:
// Prepare writes a private temporary file beside the final one, Commit
// renames it into place once the account was created, and anything else
// (Discard or destruction) removes it. The final name is replaced, never
// followed: a planted link or a wider file there is not kept.
class AdminPasswordFile {
 public:
  // dir holds the file "admin-password".
  explicit AdminPasswordFile(std::string dir);
  ~AdminPasswordFile();
  AdminPasswordFile(const AdminPasswordFile&) = delete;
  AdminPasswordFile& operator=(const AdminPasswordFile&) = delete;

  void Prepare(const std::string& password);
  void Commit();
  void Discard() noexcept;

  // The final file's full path.
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::string temp_;
};

// The first administrator: only on an empty users table is the account
// "admin" made, its password handed over in dir's "admin-password" (never
// logged); a server that has users never writes beside its archive. Every
// failure reads "создание администратора: ...".
boost::asio::awaitable<void> EnsureFirstAdmin(base::Context ctx, store::DB& db, std::string dir);

}  // namespace korvanta::server
