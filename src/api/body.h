// Request bodies as JSON objects: members a handler does not name are
// ignored, a member of the wrong JSON kind is refused with the decoder's
// message. Each reader answers 400 itself and returns false (or nullopt).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"

namespace korvanta::api {

// The body as one JSON object; null reads as an empty object.
awaitable<std::optional<nlohmann::ordered_json>> readObject(Request& r, Response& w);

// Absent or null leaves out unchanged.
bool stringMember(const nlohmann::ordered_json& j, const char* name, std::string* out,
                  Response& w);
bool boolMember(const nlohmann::ordered_json& j, const char* name, bool* out, Response& w);
bool stringListMember(const nlohmann::ordered_json& j, const char* name,
                      std::vector<std::string>* out, Response& w);

}  // namespace korvanta::api
