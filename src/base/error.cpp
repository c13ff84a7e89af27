#include "base/error.h"

namespace korvanta::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const Sentinel& sentinel) : message_(sentinel.message()), sentinel_(&sentinel) {}

Error::Error(std::string message, std::exception_ptr cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

Error::Error(const Sentinel& sentinel, std::string message)
    : message_(std::move(message)), sentinel_(&sentinel) {}

std::string message(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is(const std::exception& e, const Sentinel& s) {
  const auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return false;
  if (err->sentinel() == &s) return true;
  return is(err->cause(), s);
}

bool is(const std::exception_ptr& e, const Sentinel& s) {
  std::exception_ptr cur = e;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const Error& err) {
      if (err.sentinel() == &s) return true;
      cur = err.cause();
    } catch (...) {
      return false;
    }
  }
  return false;
}

Error wrap(std::string_view prefix, std::exception_ptr cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += message(cause);
  return Error(std::move(msg), std::move(cause));
}

void rethrow_wrapped(std::string_view prefix) { throw wrap(prefix, std::current_exception()); }

}  // namespace korvanta::base
