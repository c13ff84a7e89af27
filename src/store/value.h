// Query parameters and result values of the database layer.
//
// Parameters go to the server as text with an unspecified type (the server
// infers it from the statement), except bytea, which goes as binary with its
// type. Results come back as text and are converted by Codec<T>::Decode.
//
// Supported C++ types: std::string (string_view, const char* as parameters),
// bool, the integer types, double, float, base::Time (sent truncated to
// microseconds), base::UUID, Bytes (bytea), Json (jsonb/json as text),
// std::vector<std::string|int32_t|int64_t|std::optional<...>> (arrays),
// std::optional<T> (NULL when empty) and std::nullptr_t (NULL).
// Another type takes part by specialising Codec<T> with the same members.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"

namespace korvanta::store {

// bytea values.
using Bytes = std::vector<std::uint8_t>;

// A json or jsonb value as its text.
struct Json {
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

inline constexpr unsigned kOidBytea = 17;

// One query parameter as it goes on the wire.
struct Param {
  std::optional<std::string> value;  // nullopt: NULL
  unsigned oid = 0;                  // 0: let the server infer the type
  bool binary = false;
};

template <class T, class Enable = void>
struct Codec;  // Encode(const T&) -> Param; Decode(std::string_view text, T& out) throws

namespace detail {
// Conversions shared by the codecs; Decode* throw base::Error with a short
// reason ("cannot convert "x" to int64"), which Scan wraps with the column.
std::string EncodeTime(base::Time t);
base::Time DecodeTime(std::string_view s);
std::int64_t DecodeInt(std::string_view s, std::int64_t lo, std::int64_t hi, const char* type);
std::uint64_t DecodeUint(std::string_view s, std::uint64_t hi, const char* type);
double DecodeDouble(std::string_view s);
bool DecodeBool(std::string_view s);
std::string EncodeDouble(double d);
Bytes DecodeBytea(std::string_view s);
// Array literals: "{"a","b\"c",NULL}". Elements are quoted when needed.
std::string QuoteArrayElement(std::string_view s);
// Splits a one-dimensional array literal into its elements (nullopt: NULL).
std::vector<std::optional<std::string>> SplitArray(std::string_view s);
[[noreturn]] void ThrowNullElement();
}  // namespace detail

template <>
struct Codec<std::string> {
  static Param Encode(const std::string& v) { return {v, 0, false}; }
  static void Decode(std::string_view s, std::string& out) { out.assign(s); }
};
template <>
struct Codec<std::string_view> {
  static Param Encode(std::string_view v) { return {std::string(v), 0, false}; }
};
template <>
struct Codec<const char*> {
  static Param Encode(const char* v) {
    if (v == nullptr) return {};
    return {std::string(v), 0, false};
  }
};
template <>
struct Codec<char*> : Codec<const char*> {};
template <>
struct Codec<bool> {
  static Param Encode(bool v) { return {v ? "true" : "false", 0, false}; }
  static void Decode(std::string_view s, bool& out) { out = detail::DecodeBool(s); }
};
template <std::signed_integral T>
struct Codec<T> {
  static Param Encode(T v) { return {std::to_string(static_cast<long long>(v)), 0, false}; }
  static void Decode(std::string_view s, T& out) {
    static constexpr const char* name = sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    out = static_cast<T>(detail::DecodeInt(s, std::numeric_limits<T>::min(),
                                           std::numeric_limits<T>::max(), name));
  }
};
template <class T>
  requires(std::unsigned_integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static Param Encode(T v) {
    return {std::to_string(static_cast<unsigned long long>(v)), 0, false};
  }
  static void Decode(std::string_view s, T& out) {
    static constexpr const char* name =
        sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    out = static_cast<T>(detail::DecodeUint(s, std::numeric_limits<T>::max(), name));
  }
};
template <std::floating_point T>
struct Codec<T> {
  static Param Encode(T v) { return {detail::EncodeDouble(static_cast<double>(v)), 0, false}; }
  static void Decode(std::string_view s, T& out) { out = static_cast<T>(detail::DecodeDouble(s)); }
};
template <>
struct Codec<base::Time> {
  static Param Encode(base::Time v) { return {detail::EncodeTime(v), 0, false}; }
  static void Decode(std::string_view s, base::Time& out) { out = detail::DecodeTime(s); }
};
template <>
struct Codec<base::UUID> {
  static Param Encode(const base::UUID& v) { return {v.ToString(), 0, false}; }
  static void Decode(std::string_view s, base::UUID& out) { out = base::UUID::Parse(s); }
};
template <>
struct Codec<Bytes> {
  static Param Encode(const Bytes& v) {
    return {std::string(v.begin(), v.end()), kOidBytea, true};
  }
  static void Decode(std::string_view s, Bytes& out) { out = detail::DecodeBytea(s); }
};
template <>
struct Codec<Json> {
  static Param Encode(const Json& v) { return {v.text, 0, false}; }
  static void Decode(std::string_view s, Json& out) { out.text.assign(s); }
};
template <>
struct Codec<std::nullptr_t> {
  static Param Encode(std::nullptr_t) { return {}; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Param Encode(const std::optional<T>& v) {
    if (v) return Codec<T>::Encode(*v);
    Param p = Codec<T>::Encode(T{});  // keeps the type of the empty value
    p.value.reset();
    return p;
  }
  static void Decode(std::string_view s, std::optional<T>& out) {
    T v{};
    Codec<T>::Decode(s, v);
    out = std::move(v);
  }
};

// Arrays of one dimension (Bytes is bytea, not an array).
template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static Param Encode(const std::vector<T>& v) {
    std::string s = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) s += ',';
      Param p = Codec<T>::Encode(v[i]);
      if (!p.value) {
        s += "NULL";
      } else {
        s += detail::QuoteArrayElement(*p.value);
      }
    }
    s += '}';
    return {std::move(s), 0, false};
  }
  static void Decode(std::string_view s, std::vector<T>& out) {
    auto parts = detail::SplitArray(s);
    std::vector<T> r;
    r.reserve(parts.size());
    for (auto& e : parts) {
      T v{};
      if (!e) {
        if constexpr (requires { v.reset(); }) {
          r.push_back(std::move(v));
          continue;
        } else {
          detail::ThrowNullElement();
        }
      }
      Codec<T>::Decode(*e, v);
      r.push_back(std::move(v));
    }
    out = std::move(r);
  }
};

template <class T>
using CodecFor = Codec<std::remove_cvref_t<std::decay_t<T>>>;

// The parameters of one statement, in order ($1, $2, ...).
class Args {
 public:
  Args() = default;
  template <class... A>
  static Args Of(const A&... a) {
    Args r;
    r.params_.reserve(sizeof...(A));
    (r.Add(a), ...);
    return r;
  }
  template <class T>
  Args& Add(const T& v) {
    params_.push_back(CodecFor<T>::Encode(v));
    return *this;
  }
  Args& AddParam(Param p) {
    params_.push_back(std::move(p));
    return *this;
  }
  std::size_t size() const { return params_.size(); }
  bool empty() const { return params_.empty(); }
  const std::vector<Param>& params() const { return params_; }

 private:
  std::vector<Param> params_;
};

}  // namespace korvanta::store
