#include "update/manifest.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "update/keys.h"

namespace korvanta::update {

namespace {

using Json = nlohmann::ordered_json;

// A decoding failure: the envelope is not what a manifest answer holds.
[[noreturn]] void typeError(std::string_view found, std::string_view field,
                            std::string_view want) {
  throw base::Error("json: cannot unmarshal " + std::string(found) + " into field " +
                    std::string(field) + " of type " + std::string(want));
}

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// JSON null leaves a field as it was, as the standard decoding does.
void readString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) typeError(kindOf(v), field, "string");
  out = v.get<std::string>();
}

void readBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeError(kindOf(v), field, "bool");
  out = v.get<bool>();
}

void readInt(const Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return;
    }
  }
  typeError(v.is_number() ? "number " + v.dump() : kindOf(v), field, "int64");
}

void readTime(const Json& v, std::string_view field, ReleaseTime& out) {
  if (v.is_null()) return;
  if (!v.is_string()) typeError(kindOf(v), field, "time");
  int offset = 0;
  const base::Time t = base::ParseRFC3339(v.get<std::string>(), &offset);
  out.at = t;
  out.offset_seconds = offset;
}

void readFile(const Json& v, update::File& f) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(kindOf(v), "manifest.files", "object");
  for (const auto& [name, val] : v.items()) {
    const std::string k = lower(name);
    if (k == "format") readString(val, "manifest.files.format", f.format);
    else if (k == "arch") readString(val, "manifest.files.arch", f.arch);
    else if (k == "url") readString(val, "manifest.files.url", f.url);
    else if (k == "size") readInt(val, "manifest.files.size", f.size);
    else if (k == "sha256") readString(val, "manifest.files.sha256", f.sha256);
  }
}

void readManifest(const Json& v, Manifest& m) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(kindOf(v), "manifest", "object");
  for (const auto& [name, val] : v.items()) {
    const std::string k = lower(name);
    if (k == "version") readString(val, "manifest.version", m.version);
    else if (k == "released_at") readTime(val, "manifest.released_at", m.released_at);
    else if (k == "notes") readString(val, "manifest.notes", m.notes);
    else if (k == "critical") readBool(val, "manifest.critical", m.critical);
    else if (k == "min_version") readString(val, "manifest.min_version", m.min_version);
    else if (k == "files") {
      if (val.is_null()) {
        m.files.reset();
        continue;
      }
      if (!val.is_array()) typeError(kindOf(val), "manifest.files", "array");
      std::vector<update::File> files;
      files.reserve(val.size());
      for (const Json& e : val) {
        update::File f;
        readFile(e, f);
        files.push_back(std::move(f));
      }
      m.files = std::move(files);
    }
  }
}

// Date, time to the second, a fraction only when not zero, then "Z" or the
// offset: the form of the parsed text, whatever digits it carried.
std::string canonicalTime(const ReleaseTime& t) {
  if (!t.at) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339NanoIn(*t.at, t.offset_seconds);
}

}  // namespace

const update::File* Manifest::File(std::string_view format) const {
  if (!files) return nullptr;
  for (const update::File& f : *files) {
    if (f.format == format && f.arch == "amd64") return &f;
  }
  return nullptr;
}

Signed Parse(std::string_view body) {
  Signed s;
  try {
    const Json doc = base::json_decode(body);
    if (!doc.is_null()) {
      if (!doc.is_object()) typeError(kindOf(doc), "envelope", "object");
      for (const auto& [name, val] : doc.items()) {
        const std::string k = lower(name);
        if (k == "manifest") readManifest(val, s.manifest);
        else if (k == "signature") readString(val, "signature", s.signature);
      }
    }
  } catch (const std::exception&) {
    base::rethrow_wrapped("ответ сервера обновлений не разобран");
  }
  if (s.manifest.version.empty() || s.signature.empty()) {
    throw base::Error("это не описание выпуска");
  }
  return s;
}

std::string canonical(const Manifest& m) {
  std::string out = "{\"version\":";
  base::json_append_quoted(out, m.version);
  out += ",\"released_at\":";
  base::json_append_quoted(out, canonicalTime(m.released_at));
  if (!m.notes.empty()) {
    out += ",\"notes\":";
    base::json_append_quoted(out, m.notes);
  }
  if (m.critical) out += ",\"critical\":true";
  if (!m.min_version.empty()) {
    out += ",\"min_version\":";
    base::json_append_quoted(out, m.min_version);
  }
  out += ",\"files\":";
  if (!m.files) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const update::File& f : *m.files) {
      if (!first) out += ',';
      first = false;
      out += "{\"format\":";
      base::json_append_quoted(out, f.format);
      out += ",\"arch\":";
      base::json_append_quoted(out, f.arch);
      out += ",\"url\":";
      base::json_append_quoted(out, f.url);
      out += ",\"size\":" + std::to_string(f.size);
      out += ",\"sha256\":";
      base::json_append_quoted(out, f.sha256);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

void Verify(const Signed& s, const PublisherKeys& keys) {
  if (keys.empty()) throw base::Error("в сборке нет ключей издателя");
  std::string sig;
  try {
    sig = base::Base64Decode(s.signature);
  } catch (const std::exception&) {
    throw base::Error("подпись выпуска повреждена");
  }
  const std::string bytes = canonical(s.manifest);
  for (const auto& key : keys) {
    if (base::Ed25519Verify(key, bytes, sig)) return;
  }
  throw base::Error("выпуск подписан неизвестным ключом");
}

std::vector<std::int64_t> parts(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const std::size_t cut = v.find_first_of("-+ ");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<std::int64_t> out;
  while (true) {
    const std::size_t dot = v.find('.');
    const std::string_view piece = v.substr(0, dot);
    if (piece.empty()) break;
    std::int64_t n = 0;
    bool digits = true;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // A number too long to hold counts as the largest one.
      const int d = c - '0';
      if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        n = std::numeric_limits<std::int64_t>::max();
      } else {
        n = n * 10 + d;
      }
    }
    if (!digits) break;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compare(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0;
    const std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool Newer(std::string_view candidate, std::string_view current) {
  return compare(candidate, current) > 0;
}

PublisherKeys ParseKeys(std::string_view list) {
  PublisherKeys keys;
  while (!list.empty()) {
    const std::size_t semi = list.find(';');
    std::string_view item = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    std::string raw;
    try {
      raw = base::Base64Decode(item);
    } catch (const std::exception&) {
      throw base::Error("ключ издателя повреждён: " + std::string(item));
    }
    if (raw.size() != 32) throw base::Error("ключ издателя повреждён: " + std::string(item));
    base::Ed25519PublicKey k{};
    std::copy(raw.begin(), raw.end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

const PublisherKeys& BuiltinKeys() {
  static const PublisherKeys keys = ParseKeys(KORVANTA_PUBLISHER_KEYS);
  return keys;
}

}  // namespace korvanta::update
