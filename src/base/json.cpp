#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::base {
namespace {

using nlohmann::ordered_json;
using Type = ordered_json::value_t;

constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII except the quote, the reverse
// solidus and the three characters HTML treats specially.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void append_integer(std::string& out, auto v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) throw Error("json: unsupported value: " + format_v(d));
  const double abs = std::fabs(d);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string s = format_float(d, exp ? 'e' : 'f');
  // "1e-07" is written "1e-7"; positive exponents keep their two digits.
  const std::size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

void newline(std::string& out, std::string_view prefix, std::string_view indent,
             std::size_t depth) {
  out += '\n';
  out += prefix;
  for (std::size_t i = 0; i < depth; ++i) out += indent;
}

// Writes a scalar or an empty container whole; a non-empty container only
// gets its opening bracket, and true is returned.
bool append_start(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case Type::null: out += "null"; return false;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return false;
    case Type::number_integer: append_integer(out, v.get<std::int64_t>()); return false;
    case Type::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return false;
    case Type::number_float: append_number(out, v.get<double>()); return false;
    case Type::string: json_append_quoted(out, v.get_ref<const std::string&>()); return false;
    case Type::array: out += v.empty() ? "[]" : "["; return !v.empty();
    case Type::object: out += v.empty() ? "{}" : "{"; return !v.empty();
    case Type::binary: throw Error("json: unsupported type: binary");
    case Type::discarded: break;
  }
  throw Error("json: unsupported value: discarded");
}

// Iterative, so that deep documents cannot exhaust the stack.
void append_value(std::string& out, const ordered_json& root, std::string_view prefix,
                  std::string_view indent, bool pretty) {
  struct Frame {
    const ordered_json* v;
    ordered_json::const_iterator it;
  };
  std::vector<Frame> stack;
  if (append_start(out, root)) stack.push_back({&root, root.cbegin()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool object = f.v->is_object();
    if (f.it == f.v->cend()) {
      if (pretty) newline(out, prefix, indent, stack.size() - 1);
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.it != f.v->cbegin()) out += ',';
    if (pretty) newline(out, prefix, indent, stack.size());
    if (object) {
      json_append_quoted(out, f.it.key());
      out += pretty ? ": " : ":";
    }
    const ordered_json& child = *f.it;
    ++f.it;
    if (append_start(out, child)) stack.push_back({&child, child.cbegin()});
  }
}

// The deepest nesting of arrays and objects in text, counted outside
// strings; stops counting once past the limit.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

void json_append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (r.r == 0x2028 || r.r == 0x2029) {
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (r.width == 1) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that begins no character
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(r.width));
    }
    i += static_cast<std::size_t>(r.width);
  }
  out += '"';
}

std::string json_quote(std::string_view s) {
  std::string out;
  json_append_quoted(out, s);
  return out;
}

std::string json_number(double d) {
  std::string out;
  append_number(out, d);
  return out;
}

void json_append(std::string& out, const ordered_json& v) { append_value(out, v, {}, {}, false); }

std::string json_encode(const ordered_json& v) {
  std::string out;
  json_append(out, v);
  return out;
}

std::string json_encode_indent(const ordered_json& v, std::string_view prefix,
                               std::string_view indent) {
  std::string out;
  append_value(out, v, prefix, indent, true);
  return out;
}

ordered_json json_decode(std::string_view text) {
  if (too_deep(text)) throw Error("json: exceeded max depth");
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("json: ") + e.what());
  }
}

}  // namespace korvanta::base
