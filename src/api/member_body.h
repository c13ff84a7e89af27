// Reading a JSON request object: the whole body, then its members by name.
// Absent members and JSON null both leave a member unset; a value of another
// type is a refusal in the decoder's words.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/http.h"

namespace korvanta::api {

// The body as a JSON object: readObject of body.h.

// Each reader answers 400 itself and returns false on a value of another type.
bool member(const nlohmann::ordered_json& j, const char* name, std::optional<std::string>* out,
            Response& w);
bool member(const nlohmann::ordered_json& j, const char* name, std::optional<bool>* out,
            Response& w);
bool member(const nlohmann::ordered_json& j, const char* name, std::optional<int>* out,
            Response& w);
bool member(const nlohmann::ordered_json& j, const char* name, std::optional<double>* out,
            Response& w);
bool member(const nlohmann::ordered_json& j, const char* name,
            std::optional<std::vector<std::string>>* out, Response& w);
bool member(const nlohmann::ordered_json& j, const char* name,
            std::optional<std::vector<int>>* out, Response& w);

}  // namespace korvanta::api
