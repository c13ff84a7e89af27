// The JSON writer every document of the system goes through.
//
// Stored and signed documents are read and written again byte for byte by
// other programs, so the text is fixed: compact, members in stored order,
// integers in base 10, doubles in the shortest form that reads back exactly
// (5.0 is "5"; exponent form only below 1e-6 or from 1e21 up: "1e-7",
// "1.5e+21"), texts escaped with \" \\ \b \f \n \r \t, \u00XX for other
// control characters, \u003c \u003e \u0026 \u2028 \u2029 for < > & and the
// two line separators, and U+FFFD (as itself) for each byte that does not
// begin valid UTF-8. NaN and infinities are refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanta::base {

// Compact text, no white space, no line break at the end.
std::string json_encode(const nlohmann::ordered_json& v);
// Indented text: each member and element on a line of its own, beginning
// with prefix and one indent per level; "key": value with one blank; empty
// arrays and objects as [] and {}; no line break at the end.
std::string json_encode_indent(const nlohmann::ordered_json& v, std::string_view prefix,
                               std::string_view indent);
// Appends the compact text of v to out.
void json_append(std::string& out, const nlohmann::ordered_json& v);

// A text as a JSON string, quotes included.
std::string json_quote(std::string_view s);
void json_append_quoted(std::string& out, std::string_view s);
// A double as a JSON number; throws base::Error "json: unsupported value:
// NaN" (or "+Inf", "-Inf").
std::string json_number(double d);

// Parses one JSON value (white space around it allowed, nothing else).
// Throws base::Error "json: " followed by the parser's message on bad text,
// and "json: exceeded max depth" past 10000 nested arrays and objects.
nlohmann::ordered_json json_decode(std::string_view text);

}  // namespace korvanta::base
