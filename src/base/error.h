// Error values of the whole system: one exception family with wrapping.
//
// A failure is a base::Error carrying its full message. Wrapping adds
// "prefix: " before the cause's message and keeps the cause reachable, so a
// caller can test for a named error value (a Sentinel) through any depth of
// wrapping with base::is.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace korvanta::base {

// A named error value, compared by identity (its address), never by text.
// Define one per distinct failure a caller must tell apart:
//   inline const base::Sentinel ErrNoRows{"no rows in result set"};
class Sentinel {
 public:
  explicit Sentinel(std::string message) : message_(std::move(message)) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

class Error : public std::exception {
 public:
  // A plain error with a fixed message.
  explicit Error(std::string message);
  // The error that is the named value itself.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)
  // An error with its own full message that wraps a cause (the message
  // usually embeds the cause's message: see wrap and errorf).
  Error(std::string message, std::exception_ptr cause);
  // A named value with a message of its own (a sentinel that carries detail).
  Error(const Sentinel& sentinel, std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const Sentinel* sentinel() const noexcept { return sentinel_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
  const Sentinel* sentinel_ = nullptr;
};

// The message of any exception ("unknown error" for a non-std exception).
std::string message(const std::exception_ptr& e);

// True when e, or any cause it wraps, is the named value s.
bool is(const std::exception& e, const Sentinel& s);
bool is(const std::exception_ptr& e, const Sentinel& s);

// The first exception of type T in the chain of e, or nullptr.
template <class T>
const T* as(const std::exception_ptr& e);

// "prefix: <cause's message>", wrapping cause.
Error wrap(std::string_view prefix, std::exception_ptr cause);

// Inside a catch block: throws the current exception wrapped with prefix.
[[noreturn]] void rethrow_wrapped(std::string_view prefix);

// --- implementation of the template ---
template <class T>
const T* as(const std::exception_ptr& e) {
  std::exception_ptr cur = e;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const T& t) {
      return &t;
    } catch (const Error& err) {
      cur = err.cause();
      continue;
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace korvanta::base
