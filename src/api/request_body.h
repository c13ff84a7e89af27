// Request bodies of the JSON endpoints: the object read from the body and
// typed members taken from it with the decoder's own messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"

namespace korvanta::api {

// The body as a JSON object (null reads as an empty object); otherwise the
// 400 reply is written and nullopt returned. An empty body is "EOF".
awaitable<std::optional<nlohmann::ordered_json>> readBodyObject(Request& r, Response& w);

// Typed members of a request object. Each getter throws base::Error with
// the decoder's text ("json: cannot unmarshal string into field x of type
// bool") for a member of the wrong type; an absent or null member reads as
// the type's zero value.
namespace body {
std::string Text(const nlohmann::ordered_json& j, const char* name);
bool Bool(const nlohmann::ordered_json& j, const char* name);
// A whole number within [lo, hi]; type names the target ("int16", "int").
std::int64_t Int(const nlohmann::ordered_json& j, const char* name, std::int64_t lo,
                 std::int64_t hi, const char* type);
double Number(const nlohmann::ordered_json& j, const char* name);
std::vector<std::string> TextList(const nlohmann::ordered_json& j, const char* name);
// Absent or null: nullopt; else the array (each element checked by caller).
std::optional<nlohmann::ordered_json> Array(const nlohmann::ordered_json& j, const char* name);
// Absent or null: nullopt; else the object.
std::optional<nlohmann::ordered_json> Object(const nlohmann::ordered_json& j, const char* name);
std::map<std::string, bool, std::less<>> BoolMap(const nlohmann::ordered_json& j,
                                                 const char* name);
}  // namespace body

void writeErrorMsg(Response& w, int code, std::string_view text);

// Runs parse (a plain function filling the request); a throw answers 400
// with its text and gives false.
template <class F>
bool decodeOr400(Response& w, F&& parse) {
  std::string err;
  bool failed = false;
  try {
    parse();
  } catch (const std::exception& e) {
    err = e.what();
    failed = true;
  }
  if (failed) writeErrorMsg(w, 400, err);
  return !failed;
}

// {"ok": true}
nlohmann::ordered_json okBody();

// Unicode code points of UTF-8 text.
std::size_t codePoints(std::string_view s);

// Text the database can keep: valid UTF-8 without NUL characters.
bool storableText(std::string_view s);
// s with every byte that is no UTF-8 and every NUL as U+FFFD.
std::string toStorable(std::string_view s);
// Whether every member name and text inside v is storableText.
bool storableJSON(const nlohmann::ordered_json& v);
// v with every member name and text passed through toStorable.
nlohmann::ordered_json toStorableJSON(const nlohmann::ordered_json& v);

// The refusal of a request whose text the database cannot keep.
inline constexpr std::string_view kUnstorableText = "запрос содержит недопустимые символы";

}  // namespace korvanta::api
