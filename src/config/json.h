// JSON forms of setting values and parameters (the HTTP API's and the stored
// rows'). Only the forward declarations of nlohmann are pulled in here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/registry.h"
#include "config/value.h"

namespace korvanta::config {

// A value from decoded JSON: integers stay integers, other numbers are
// doubles, arrays and objects are kept as their JSON text.
Value FromJSON(const nlohmann::ordered_json& j);
nlohmann::ordered_json ToJSON(const Value& v);

// The stored form of a value: the compact JSON text by our encoder rules
// (5.0 is written 5). Throws base::Error for NaN or an infinity.
std::string EncodeValue(const Value& v);
// Throws base::Error ("json: ...") when the text is not JSON.
Value DecodeValue(std::string_view text);

// A parameter with the members "key", "kind", "level", "apply", "default",
// "min", "max", "enum", "unit", "group", "title_ru", "title_en", "help_ru",
// "help_en", "impact", "audience" in that order; "min" and "max" are left out
// when absent, "enum", "unit" and the help texts when empty.
nlohmann::ordered_json ToJSON(const Param& p);

}  // namespace korvanta::config
