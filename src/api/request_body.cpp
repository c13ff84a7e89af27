#include "api/request_body.h"

#include "api/body.h"

#include <cmath>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace korvanta::api {

namespace {

// The decoder's name of a JSON value's kind.
std::string kindOf(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

[[noreturn]] void wrongType(const nlohmann::ordered_json& v, std::string_view field,
                            std::string_view type) {
  throw base::errorf("json: cannot unmarshal %s into field %s of type %s", kindOf(v),
                     std::string(field), std::string(type));
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

awaitable<std::optional<nlohmann::ordered_json>> readBodyObject(Request& r, Response& w) {
  co_return co_await readObject(r, w);
}

namespace body {

std::string Text(const nlohmann::ordered_json& j, const char* name) {
  const auto* v = member(j, name);
  if (v == nullptr) return "";
  if (!v->is_string()) wrongType(*v, name, "string");
  return v->get<std::string>();
}

bool Bool(const nlohmann::ordered_json& j, const char* name) {
  const auto* v = member(j, name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) wrongType(*v, name, "bool");
  return v->get<bool>();
}

std::int64_t Int(const nlohmann::ordered_json& j, const char* name, std::int64_t lo,
                 std::int64_t hi, const char* type) {
  const auto* v = member(j, name);
  if (v == nullptr) return 0;
  if (!v->is_number()) wrongType(*v, name, type);
  std::int64_t n = 0;
  bool whole = false;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      whole = false;
    } else {
      n = v->get<std::int64_t>();
      whole = true;
    }
  }
  if (!whole || n < lo || n > hi) {
    throw base::errorf("json: cannot unmarshal number %s into field %s of type %s",
                       base::json_encode(*v), std::string(name), std::string(type));
  }
  return n;
}

double Number(const nlohmann::ordered_json& j, const char* name) {
  const auto* v = member(j, name);
  if (v == nullptr) return 0;
  if (!v->is_number()) wrongType(*v, name, "float64");
  return v->get<double>();
}

std::vector<std::string> TextList(const nlohmann::ordered_json& j, const char* name) {
  std::vector<std::string> out;
  const auto* v = member(j, name);
  if (v == nullptr) return out;
  if (!v->is_array()) wrongType(*v, name, "[]string");
  for (const auto& e : *v) {
    if (!e.is_string()) wrongType(e, name, "string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<nlohmann::ordered_json> Array(const nlohmann::ordered_json& j, const char* name) {
  const auto* v = member(j, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) wrongType(*v, name, "array");
  return *v;
}

std::optional<nlohmann::ordered_json> Object(const nlohmann::ordered_json& j, const char* name) {
  const auto* v = member(j, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) wrongType(*v, name, "object");
  return *v;
}

std::map<std::string, bool, std::less<>> BoolMap(const nlohmann::ordered_json& j,
                                                 const char* name) {
  std::map<std::string, bool, std::less<>> out;
  auto obj = Object(j, name);
  if (!obj) return out;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (!it->is_boolean()) wrongType(*it, name, "bool");
    out[it.key()] = it->get<bool>();
  }
  return out;
}

}  // namespace body

nlohmann::ordered_json okBody() {
  nlohmann::ordered_json j;
  j["ok"] = true;
  return j;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto r = base::decode_rune(s);
    s.remove_prefix(static_cast<std::size_t>(r.width > 0 ? r.width : 1));
    ++n;
  }
  return n;
}

namespace {

// The width of the valid character at the start of s, 0 for a byte that
// starts none; NUL counts as none.
int charWidth(std::string_view s) {
  const base::Rune r = base::decode_rune(s);
  if (r.r == 0) return 0;
  if (r.r == U'\uFFFD' && r.width == 1) return 0;
  return r.width;
}

}  // namespace

bool storableText(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) >= 0x20) {
      if (static_cast<unsigned char>(s.front()) < 0x80) {
        s.remove_prefix(1);
        continue;
      }
    }
    const int n = charWidth(s);
    if (n == 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string toStorable(std::string_view s) {
  if (storableText(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const int n = charWidth(s);
    if (n == 0) {
      base::append_rune(out, U'\uFFFD');
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return out;
}

bool storableJSON(const nlohmann::ordered_json& v) {
  if (v.is_string()) return storableText(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!storableJSON(e)) return false;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!storableText(it.key()) || !storableJSON(it.value())) return false;
    }
  }
  return true;
}

nlohmann::ordered_json toStorableJSON(const nlohmann::ordered_json& v) {
  if (v.is_string()) return toStorable(v.get_ref<const std::string&>());
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(toStorableJSON(e));
    return out;
  }
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[toStorable(it.key())] = toStorableJSON(it.value());
    return out;
  }
  return v;
}

}  // namespace korvanta::api
