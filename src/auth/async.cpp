#include "auth/async.h"

#include "auth/password.h"
#include "base/asio.h"

namespace korvanta::auth {

// The jobs are named locals and take their texts by pointer into this
// frame: g++ 12 destroys a temporary lambda with owning captures twice when
// it is the argument of an awaited coroutine call.
boost::asio::awaitable<std::string> HashPasswordAsync(std::string password) {
  const std::string* p = &password;
  auto job = [p] { return HashPassword(*p); };
  co_return co_await base::RunBlocking(job);
}

boost::asio::awaitable<bool> VerifyPasswordAsync(std::string password, std::string hash) {
  const std::string* p = &password;
  const std::string* h = &hash;
  auto job = [p, h] { return VerifyPassword(*p, *h); };
  co_return co_await base::RunBlocking(job);
}

}  // namespace korvanta::auth
