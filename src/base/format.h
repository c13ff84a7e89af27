// The message verbs the system's texts use: %v, %q, %d, %s, %w and %%.
//
//   %v  the value in its natural form; a double in the shortest form that
//       reads back exactly, in exponent form when the decimal exponent is
//       below -4 or at least 6: "2e+06", "1.048576e+06", "30.5", "1e-05"
//   %q  a text double-quoted with Go-style escapes ("a\"b", "\n", "\x01")
//   %d  a decimal integer
//   %s  a text (an exception gives its message)
//   %w  the message of a wrapped cause (an exception, exception_ptr or Sentinel)
//
// Also understood: %T (the Go name of the argument's type: int, uint,
// float64, bool, string, error, <nil>), %t, %c, %x, %X, %e, %f, %g, the
// flags "-", "+" and "0", a width and a precision ("%.2f", "%5s", "%03d").
// %q of an integer is the character with that code in single quotes ('x').
// A verb that does not fit its argument gives Go's "%!d(string=abc)".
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
  // A byte: its code 0..255, so %q prints it as a character.
  Arg(char v) : kind_(Kind::Int), i_(static_cast<unsigned char>(v)) {}  // NOLINT
  Arg(const char* v) : kind_(v ? Kind::Text : Kind::Null), s_(v ? v : "") {}  // NOLINT
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}         // NOLINT
  Arg(const std::string& v) : kind_(Kind::Text), s_(v) {}       // NOLINT
  Arg(const std::exception& e) : kind_(Kind::Exception), e_(&e) {}  // NOLINT
  Arg(const std::exception_ptr& e) : kind_(Kind::Exception), ep_(&e) {}  // NOLINT
  Arg(const Sentinel& s) : kind_(Kind::Exception), sn_(&s) {}  // NOLINT
  Arg(std::nullptr_t) : kind_(Kind::Null) {}                    // NOLINT

  Kind kind() const { return kind_; }
  // The text %v gives for this argument.
  std::string v() const;
  std::int64_t as_int() const { return kind_ == Kind::Uint ? static_cast<std::int64_t>(u_) : i_; }
  std::string_view text() const { return s_; }
  double as_double() const { return d_; }
  bool as_bool() const { return b_; }
  // Null, or an exception_ptr that holds nothing.
  bool is_nil() const { return kind_ == Kind::Null || (kind_ == Kind::Exception && ep_ && !*ep_); }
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
  const Sentinel* sn_ = nullptr;
};

// Formats with the verbs above. A verb without an argument gives
// "%!v(MISSING)"; extra arguments are ignored.
std::string format(std::string_view fmt, std::initializer_list<Arg> args);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... a) {
  return format(fmt, {Arg(a)...});
}
// Taken for a literal format, so that std::sprintf (found through the
// arguments' namespace) never makes a call ambiguous.
template <class... A>
std::string sprintf(const char* fmt, const A&... a) {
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
// The shortest round-trip digits of d laid out as Go's strconv does with
// precision -1: 'e' ("1.5e+07", "1e-05"), 'f' ("15000000", "0.00001") or
// 'g' (as format_v). NaN and infinities as in format_v.
std::string format_float(double d, char fmt);
// %q of a text.
std::string quote(std::string_view s);
// %q of a character code in single quotes: 'x', '\n', 'é', '\u00ad'; a code
// that is no Unicode character gives the replacement character U+FFFD.
std::string quote_rune(std::int64_t r);

// One character decoded from the start of s (which must not be empty). An
// invalid or cut-short sequence gives U+FFFD with width 1, so the caller
// can treat the byte on its own.
struct Rune {
  char32_t r;
  int width;
};
Rune decode_rune(std::string_view s);
// Appends the UTF-8 bytes of r (U+FFFD for a code that is no character).
void append_rune(std::string& out, char32_t r);

}  // namespace korvanta::base
