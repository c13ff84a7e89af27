// JSON request bodies and their typed members, and stored or submitted
// values of every settings parameter.
#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/member_body.h"
#include "api/request_body.h"
#include "config/json.h"
#include "config/registry.h"
#include "fuzz.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  if (in.Selector() & 1) {
    // A value as the settings rows store it and the API takes it, checked
    // against every parameter's kind and bounds.
    fuzz::Refused([&] {
      const config::Value v = config::DecodeValue(text);
      config::EncodeValue(v);
      for (const config::Param& p : config::All()) {
        fuzz::Refused([&] { config::EncodeValue(p.Normalize(v)); });
      }
    });
    return 0;
  }
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  fuzz::Refused([&] { api::body::Text(j, "name"); });
  fuzz::Refused([&] { api::body::Bool(j, "enabled"); });
  fuzz::Refused([&] { api::body::Int(j, "port", 1, 65535, "int"); });
  fuzz::Refused([&] { api::body::Int(j, "limit", INT64_MIN, INT64_MAX, "int64"); });
  fuzz::Refused([&] { api::body::Number(j, "speed"); });
  fuzz::Refused([&] { api::body::TextList(j, "cameras"); });
  fuzz::Refused([&] { api::body::Array(j, "items"); });
  fuzz::Refused([&] { api::body::Object(j, "settings"); });
  fuzz::Refused([&] { api::body::BoolMap(j, "rights"); });
  fuzz::Refused([&] {
    if (auto s = api::body::Object(j, "settings")) {
      for (const auto& [key, value] : s->items()) {
        if (const config::Param* p = config::Lookup(key)) p->Normalize(config::FromJSON(value));
      }
    }
  });
  api::Response w;
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<int> i;
  std::optional<double> d;
  std::optional<std::vector<std::string>> ss;
  std::optional<std::vector<int>> is;
  api::member(j, "name", &s, w);
  api::member(j, "enabled", &b, w);
  api::member(j, "port", &i, w);
  api::member(j, "speed", &d, w);
  api::member(j, "cameras", &ss, w);
  api::member(j, "ids", &is, w);
  api::codePoints(s.value_or(""));
  return 0;
}
