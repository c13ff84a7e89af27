// The message verbs the system's texts use: %v, %q, %d, %s, %w and %%.
//
//   %v  the value in its natural form; a double in the shortest form that
//       reads back exactly, in exponent form when the decimal exponent is
//       below -4 or at least 6: "2e+06", "1.048576e+06", "30.5", "1e-05"
//   %q  a text double-quoted with Go-style escapes ("a\"b", "\n", "\x01")
//   %d  a decimal integer
//   %s  a text (an exception gives its message)
//   %w  the message of a wrapped cause (an exception or exception_ptr)
//
// errorf builds a base::Error whose cause is the argument given to %w.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvanta::base {

// One argument of a message format; it refers to the caller's value, so it
// must not outlive the call it is made for.
class Arg {
 public:
  enum class Kind { Int, Uint, Double, Bool, Text, Exception, Null };

  Arg(int v) : kind_(Kind::Int), i_(v) {}                       // NOLINT
  Arg(long v) : kind_(Kind::Int), i_(v) {}                      // NOLINT
  Arg(long long v) : kind_(Kind::Int), i_(v) {}                 // NOLINT
  Arg(unsigned v) : kind_(Kind::Uint), u_(v) {}                 // NOLINT
  Arg(unsigned long v) : kind_(Kind::Uint), u_(v) {}            // NOLINT
  Arg(unsigned long long v) : kind_(Kind::Uint), u_(v) {}       // NOLINT
  Arg(double v) : kind_(Kind::Double), d_(v) {}                 // NOLINT
  Arg(float v) : kind_(Kind::Double), d_(v) {}                  // NOLINT
  Arg(bool v) : kind_(Kind::Bool), b_(v) {}                     // NOLINT
  Arg(const char* v) : kind_(v ? Kind::Text : Kind::Null), s_(v ? v : "") {}  // NOLINT
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}         // NOLINT
  Arg(const std::string& v) : kind_(Kind::Text), s_(v) {}       // NOLINT
  Arg(const std::exception& e) : kind_(Kind::Exception), e_(&e) {}  // NOLINT
  Arg(const std::exception_ptr& e) : kind_(Kind::Exception), ep_(&e) {}  // NOLINT
  Arg(std::nullptr_t) : kind_(Kind::Null) {}                    // NOLINT

  Kind kind() const { return kind_; }
  // The text %v gives for this argument.
  std::string v() const;
  std::int64_t as_int() const { return kind_ == Kind::Uint ? static_cast<std::int64_t>(u_) : i_; }
  std::string_view text() const { return s_; }
  // The cause this argument stands for, as an exception_ptr (null when not
  // an exception).
  std::exception_ptr cause() const;

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  const std::exception* e_ = nullptr;
  const std::exception_ptr* ep_ = nullptr;
};

// Formats with the verbs above. A verb without an argument gives
// "%!v(MISSING)"; extra arguments are ignored.
std::string format(std::string_view fmt, std::initializer_list<Arg> args);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... a) {
  return format(fmt, {Arg(a)...});
}

// An Error with the formatted message; its cause is the %w argument.
Error errorf_list(std::string_view fmt, std::initializer_list<Arg> args);
template <class... A>
Error errorf(std::string_view fmt, const A&... a) {
  return errorf_list(fmt, {Arg(a)...});
}

// %v of a double: shortest round-trip digits; exponent form ("2e+06",
// "1.048576e+06", "1e-05", at least two exponent digits) when the decimal
// exponent is < -4 or >= 6, plain decimals otherwise ("30.5", "100000").
// NaN and infinities give "NaN", "+Inf", "-Inf".
std::string format_v(double d);
// %q of a text.
std::string quote(std::string_view s);

}  // namespace korvanta::base
