#include "config/json.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace korvanta::config {

using nlohmann::ordered_json;

Value FromJSON(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return Value();
    case ordered_json::value_t::boolean:
      return Value(j.get<bool>());
    case ordered_json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned: {
      // The parser gives every non-negative integer as unsigned.
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case ordered_json::value_t::number_float:
      return Value(j.get<double>());
    case ordered_json::value_t::string:
      return Value(j.get<std::string>());
    case ordered_json::value_t::object:
      return Value::Object(base::json_encode(j));
    case ordered_json::value_t::array:
    case ordered_json::value_t::binary:
      return Value::Array(base::json_encode(j));
  }
  return Value();
}

ordered_json ToJSON(const Value& v) {
  switch (v.GetType()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Int:
      return v.Int();
    case Value::Type::Uint:
      return v.Uint();
    case Value::Type::Float:
      return v.Float();
    case Value::Type::Bool:
      return v.Bool();
    case Value::Type::String:
      return v.String();
    case Value::Type::Array:
    case Value::Type::Object:
      return base::json_decode(v.String());
  }
  return nullptr;
}

std::string EncodeValue(const Value& v) { return base::json_encode(ToJSON(v)); }

Value DecodeValue(std::string_view text) { return FromJSON(base::json_decode(text)); }

ordered_json ToJSON(const Param& p) {
  ordered_json j = ordered_json::object();
  j["key"] = p.Key;
  j["kind"] = p.Kind;
  j["level"] = p.Level;
  j["apply"] = p.Apply;
  j["default"] = ToJSON(p.Default);
  if (p.Min) j["min"] = *p.Min;
  if (p.Max) j["max"] = *p.Max;
  if (!p.Enum.empty()) {
    ordered_json opts = ordered_json::array();
    for (const auto& o : p.Enum) {
      ordered_json e = ordered_json::object();
      e["value"] = o.Value;
      e["title_ru"] = o.TitleRU;
      e["title_en"] = o.TitleEN;
      opts.push_back(std::move(e));
    }
    j["enum"] = std::move(opts);
  }
  if (!p.Unit.empty()) j["unit"] = p.Unit;
  j["group"] = p.Group;
  j["title_ru"] = p.TitleRU;
  j["title_en"] = p.TitleEN;
  if (!p.HelpRU.empty()) j["help_ru"] = p.HelpRU;
  if (!p.HelpEN.empty()) j["help_en"] = p.HelpEN;
  j["impact"] = p.Impact;
  j["audience"] = p.Audience;
  return j;
}

}  // namespace korvanta::config
