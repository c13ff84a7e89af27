#include "api/body.h"

#include "api/request_body.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"

namespace korvanta::api {

namespace {

void refuse(Response& w, const nlohmann::ordered_json& v, const char* name, const char* type) {
  writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into field %s of type %s",
                                      v.type_name(), name, type));
}

}  // namespace

awaitable<std::optional<nlohmann::ordered_json>> readObject(Request& r, Response& w) {
  std::string body;
  try {
    body = co_await r.Body();
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return std::nullopt;
  }
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    writeErrorMsg(w, 400, "EOF");
    co_return std::nullopt;
  }
  nlohmann::ordered_json j;
  try {
    j = base::json_decode(body);
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return std::nullopt;
  }
  // The decoder refuses bytes that are no UTF-8, but a "\u0000" escape
  // gives a NUL, which no text column takes.
  if (!storableJSON(j)) {
    writeErrorMsg(w, 400, kUnstorableText);
    co_return std::nullopt;
  }
  if (j.is_null()) j = nlohmann::ordered_json::object();
  if (!j.is_object()) {
    writeErrorMsg(w, 400, base::sprintf("json: cannot unmarshal %s into an object", j.is_boolean() ? "bool" : j.type_name()));
    co_return std::nullopt;
  }
  co_return j;
}

bool stringMember(const nlohmann::ordered_json& j, const char* name, std::string* out,
                  Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    refuse(w, *it, name, "string");
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool boolMember(const nlohmann::ordered_json& j, const char* name, bool* out, Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    refuse(w, *it, name, "bool");
    return false;
  }
  *out = it->get<bool>();
  return true;
}

bool stringListMember(const nlohmann::ordered_json& j, const char* name,
                      std::vector<std::string>* out, Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) {
    refuse(w, *it, name, "[]string");
    return false;
  }
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) {
      refuse(w, v, name, "string");
      return false;
    }
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

}  // namespace korvanta::api
