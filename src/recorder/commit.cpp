#include "recorder/commit.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace korvanta::recorder {
namespace {

using json = nlohmann::ordered_json;

const char* const kInvalid = "неверная отметка фиксации архива";
const char* const kTrailing = "лишние данные в отметке фиксации";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of s ends (npos when it does not end in s), so
// that what follows it can be told apart from a value that fails to decode.
std::size_t valueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c != '{' && c != '[' && c != '"') {
    while (i < s.size() && !isBlank(s[i]) &&
           std::string_view(",:]}[{\"").find(s[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth <= 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

[[noreturn]] void typeError(const json& v, std::string_view field, std::string_view want) {
  throw base::errorf("json: cannot unmarshal %s into commit marker field %s of type %s",
                     kindName(v), field, want);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::int64_t toInt(const json& v, std::string_view field) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) typeError(v, field, "int64");
    return v.get<std::int64_t>();
  }
  typeError(v, field, "int64");
}

std::string toText(const json& v, std::string_view field) {
  if (!v.is_string()) typeError(v, field, "string");
  return v.get<std::string>();
}

base::Time toTime(const json& v, std::string_view field) {
  if (!v.is_string()) typeError(v, field, "time");
  return base::ParseRFC3339(v.get_ref<const std::string&>());
}

Segment decodeSegment(const json& v) {
  if (!v.is_object()) typeError(v, "segment", "object");
  Segment s;
  for (const auto& [key, val] : v.items()) {
    // Absent and null members keep their zero value.
    if (val.is_null()) continue;
    if (sameName(key, "Active")) {
      if (!val.is_boolean()) typeError(val, "Active", "bool");
      s.Active = val.get<bool>();
    } else if (sameName(key, "PoolID")) {
      s.PoolID = toText(val, "PoolID");
    } else if (sameName(key, "Path")) {
      s.Path = toText(val, "Path");
    } else if (sameName(key, "IndexPath")) {
      s.IndexPath = toText(val, "IndexPath");
    } else if (sameName(key, "Start")) {
      s.Start = toTime(val, "Start");
    } else if (sameName(key, "End")) {
      s.End = toTime(val, "End");
    } else if (sameName(key, "Bytes")) {
      s.Bytes = toInt(val, "Bytes");
    } else if (sameName(key, "Frames")) {
      s.Frames = toInt(val, "Frames");
    } else if (sameName(key, "Keyframes")) {
      s.Keyframes = toInt(val, "Keyframes");
    } else if (sameName(key, "audio")) {
      if (!val.is_array()) typeError(val, "audio", "array");
      s.Audio.clear();
      for (const auto& r : val) {
        if (!r.is_array()) typeError(r, "audio", "[2]int64");
        AudioRange range{0, 0};
        for (std::size_t i = 0; i < r.size() && i < 2; ++i) range[i] = toInt(r[i], "audio");
        s.Audio.push_back(range);
      }
    }
  }
  return s;
}

Commit decodeCommit(const json& v) {
  if (!v.is_object()) typeError(v, "(marker)", "object");
  Commit c;
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) continue;
    if (sameName(key, "version")) {
      const std::int64_t n = toInt(val, "version");
      if (n < INT32_MIN || n > INT32_MAX) typeError(val, "version", "int");
      c.Version = static_cast<int>(n);
    } else if (sameName(key, "segment")) {
      c.Segment = decodeSegment(val);
    }
  }
  return c;
}

}  // namespace

std::string CommitPath(std::string_view segment_path) {
  std::string p(segment_path);
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') {
      p.resize(i - 1);
      break;
    }
  }
  return p + ".commit";
}

std::string EncodeCommit(const Segment& seg) {
  json s = json::object();
  s["Active"] = seg.Active;
  s["PoolID"] = seg.PoolID;
  s["Path"] = seg.Path;
  s["IndexPath"] = seg.IndexPath;
  s["Start"] = base::FormatRFC3339NanoLocal(seg.Start);
  s["End"] = base::FormatRFC3339NanoLocal(seg.End);
  s["Bytes"] = seg.Bytes;
  s["Frames"] = seg.Frames;
  s["Keyframes"] = seg.Keyframes;
  if (!seg.Audio.empty()) {
    json audio = json::array();
    for (const auto& r : seg.Audio) audio.push_back(json::array({r[0], r[1]}));
    s["audio"] = std::move(audio);
  }
  json doc = json::object();
  doc["version"] = kCommitVersion;
  doc["segment"] = std::move(s);
  std::string out = base::json_encode(doc);
  out += '\n';
  return out;
}

Segment DecodeCommit(std::string_view text) {
  const std::size_t end = valueEnd(text);
  const std::string_view value = end == std::string_view::npos ? text : text.substr(0, end);
  Commit c = decodeCommit(base::json_decode(value));
  const Segment& s = c.Segment;
  if (c.Version != kCommitVersion || s.Bytes <= 0 || s.Frames <= 0 || s.Keyframes <= 0 ||
      !s.End.After(s.Start)) {
    throw base::Error(kInvalid);
  }
  if (end != std::string_view::npos) {
    for (char ch : text.substr(end)) {
      if (!isBlank(ch)) throw base::Error(kTrailing);
    }
  }
  return std::move(c.Segment);
}

Segment ReadCommit(const std::string& segment_path) {
  const std::string path = CommitPath(segment_path);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw base::OSError("open", path, errno);
  return DecodeCommit(base::ReadUpTo(fd.Get(), kMaxCommitBytes, path));
}

}  // namespace korvanta::recorder
