// A setting value, dynamically typed as JSON carries it.
//
// Values that come from outside may be anything JSON holds; after
// Param::Normalize a value is always one of four canonical forms: a 64-bit
// integer ("int", "duration"), a double ("float"), a truth value ("bool") or
// a text ("string", "enum").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::config {

class Value {
 public:
  enum class Type { Null, Int, Uint, Float, Bool, String, Array, Object };

  Value() = default;                                                   // null
  Value(std::nullptr_t) {}                                             // NOLINT
  Value(int v) : type_(Type::Int), i_(v) {}                            // NOLINT
  Value(long v) : type_(Type::Int), i_(v) {}                           // NOLINT
  Value(long long v) : type_(Type::Int), i_(v) {}                      // NOLINT
  Value(unsigned v) : type_(Type::Uint), u_(v) {}                      // NOLINT
  Value(unsigned long v) : type_(Type::Uint), u_(v) {}                 // NOLINT
  Value(unsigned long long v) : type_(Type::Uint), u_(v) {}            // NOLINT
  Value(float v) : type_(Type::Float), d_(v) {}                        // NOLINT
  Value(double v) : type_(Type::Float), d_(v) {}                       // NOLINT
  Value(bool v) : type_(Type::Bool), b_(v) {}                          // NOLINT
  Value(const char* v) : type_(Type::String), s_(v) {}                 // NOLINT
  Value(std::string v) : type_(Type::String), s_(std::move(v)) {}      // NOLINT
  Value(std::string_view v) : type_(Type::String), s_(v) {}            // NOLINT

  // A JSON array or object, kept as its compact JSON text: settings never
  // accept one, so it only travels as far as an error message.
  static Value Array(std::string json);
  static Value Object(std::string json);

  Type GetType() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsInt() const { return type_ == Type::Int; }
  bool IsUint() const { return type_ == Type::Uint; }
  bool IsFloat() const { return type_ == Type::Float; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsString() const { return type_ == Type::String; }
  bool IsNumber() const { return IsInt() || IsUint() || IsFloat(); }

  // The payload; each gives a zero value for another type.
  std::int64_t Int() const { return type_ == Type::Int ? i_ : 0; }
  std::uint64_t Uint() const { return type_ == Type::Uint ? u_ : 0; }
  double Float() const { return type_ == Type::Float ? d_ : 0; }
  bool Bool() const { return type_ == Type::Bool && b_; }
  // The text of a String, or the JSON text of an Array or Object.
  const std::string& String() const { return s_; }

  // The %v form: a text unquoted, "true"/"false", "<nil>", numbers as the
  // message verbs print them, arrays and objects as JSON.
  std::string V() const;
  // The %T form: "string", "bool", "<nil>", "int64", "uint64", "float64",
  // "[]interface {}", "map[string]interface {}".
  std::string TypeName() const;

  // Same type and same payload: 5 and 5.0 differ.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::Null;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string s_;
};

}  // namespace korvanta::config
