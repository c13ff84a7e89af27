#include "api/member_body.h"

#include <cstdint>

#include "api/server.h"
#include "base/format.h"
#include "base/json.h"

namespace korvanta::api {

namespace {

void refuse(Response& w, const nlohmann::ordered_json& v, const char* name, const char* type) {
  writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type %s",
                                      v.type_name(), name, type));
}

const nlohmann::ordered_json* present(const nlohmann::ordered_json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

bool fitsInt(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
  if (!v.is_number_integer()) return false;
  const auto n = v.get<std::int64_t>();
  return n >= INT32_MIN && n <= INT32_MAX;
}

}  // namespace

bool member(const nlohmann::ordered_json& j, const char* name, std::optional<std::string>* out,
            Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!v->is_string()) {
    refuse(w, *v, name, "string");
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

bool member(const nlohmann::ordered_json& j, const char* name, std::optional<bool>* out,
            Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!v->is_boolean()) {
    refuse(w, *v, name, "bool");
    return false;
  }
  *out = v->get<bool>();
  return true;
}

bool member(const nlohmann::ordered_json& j, const char* name, std::optional<int>* out,
            Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!fitsInt(*v)) {
    refuse(w, *v, name, "int");
    return false;
  }
  *out = static_cast<int>(v->get<std::int64_t>());
  return true;
}

bool member(const nlohmann::ordered_json& j, const char* name, std::optional<double>* out,
            Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!v->is_number()) {
    refuse(w, *v, name, "float64");
    return false;
  }
  *out = v->get<double>();
  return true;
}

bool member(const nlohmann::ordered_json& j, const char* name,
            std::optional<std::vector<std::string>>* out, Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!v->is_array()) {
    refuse(w, *v, name, "[]string");
    return false;
  }
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      refuse(w, e, name, "string");
      return false;
    }
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return true;
}

bool member(const nlohmann::ordered_json& j, const char* name,
            std::optional<std::vector<int>>* out, Response& w) {
  const auto* v = present(j, name);
  if (v == nullptr) return true;
  if (!v->is_array()) {
    refuse(w, *v, name, "[]int");
    return false;
  }
  std::vector<int> items;
  for (const auto& e : *v) {
    if (!fitsInt(e)) {
      refuse(w, e, name, "int");
      return false;
    }
    items.push_back(static_cast<int>(e.get<std::int64_t>()));
  }
  *out = std::move(items);
  return true;
}

}  // namespace korvanta::api
