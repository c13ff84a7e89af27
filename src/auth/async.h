// Password hashing from coroutines: the derivation runs on the blocking
// pool (at most 16 at once, see password.cpp), never on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace korvanta::auth {

// HashPassword on the blocking pool; same result and errors.
boost::asio::awaitable<std::string> HashPasswordAsync(std::string password);
// VerifyPassword on the blocking pool.
boost::asio::awaitable<bool> VerifyPasswordAsync(std::string password, std::string hash);

}  // namespace korvanta::auth
