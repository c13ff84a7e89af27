#include "config/value.h"

#include "base/format.h"

namespace korvanta::config {

Value Value::Array(std::string json) {
  Value v;
  v.type_ = Type::Array;
  v.s_ = std::move(json);
  return v;
}

Value Value::Object(std::string json) {
  Value v;
  v.type_ = Type::Object;
  v.s_ = std::move(json);
  return v;
}

std::string Value::V() const {
  switch (type_) {
    case Type::Null:
      return "<nil>";
    case Type::Int:
      return std::to_string(i_);
    case Type::Uint:
      return std::to_string(u_);
    case Type::Float:
      return base::format_v(d_);
    case Type::Bool:
      return b_ ? "true" : "false";
    case Type::String:
    case Type::Array:
    case Type::Object:
      return s_;
  }
  return s_;
}

std::string Value::TypeName() const {
  switch (type_) {
    case Type::Null:
      return "<nil>";
    case Type::Int:
      return "int64";
    case Type::Uint:
      return "uint64";
    case Type::Float:
      return "float64";
    case Type::Bool:
      return "bool";
    case Type::String:
      return "string";
    case Type::Array:
      return "[]interface {}";
    case Type::Object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::Null:
      return true;
    case Value::Type::Int:
      return a.i_ == b.i_;
    case Value::Type::Uint:
      return a.u_ == b.u_;
    case Value::Type::Float:
      return a.d_ == b.d_;
    case Value::Type::Bool:
      return a.b_ == b.b_;
    case Value::Type::String:
    case Value::Type::Array:
    case Value::Type::Object:
      return a.s_ == b.s_;
  }
  return false;
}

}  // namespace korvanta::config
