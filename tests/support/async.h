// Running coroutines to their end in tests.
#pragma once

#include <exception>

#include "base/asio.h"

namespace korvanta::testing {

// The error a coroutine threw, or nullptr when it succeeded.
template <class T>
std::exception_ptr Failure(boost::asio::awaitable<T> aw) {
  try {
    base::RunSync(std::move(aw));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace korvanta::testing
