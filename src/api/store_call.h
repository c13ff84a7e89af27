// One store call of a handler and its failure reply, so a handler reads as
// its steps. Included only by handler sources: it pulls in Asio.
#pragma once

#include <exception>
#include <string_view>

#include "api/http.h"

namespace korvanta::api {

// The reply text for a row that is gone or out of the caller's reach.
inline constexpr std::string_view kUnavailable = "объект недоступен";

// How a failed store call answers.
enum class OnStoreFailure {
  Reply400,      // 400 with the error's text: the store refused the change
  Reply500,      // 500 with the error's text
  NoRowsIs404,   // 404 kUnavailable for a row out of reach, else 500
};

void writeStoreFailure(Response& w, const std::exception_ptr& err, OnStoreFailure how);

// Awaits op() (a named lambda returning awaitable<void>); on a throw writes
// the reply and gives false.
template <class Op>
awaitable<bool> storeCall(Response& w, Op& op, OnStoreFailure how) {
  std::exception_ptr err;
  try {
    co_await op();
  } catch (...) {
    err = std::current_exception();
  }
  if (err) writeStoreFailure(w, err, how);
  co_return !err;
}

}  // namespace korvanta::api
