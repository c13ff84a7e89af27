#include "onvif/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::onvif {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of a known entity reference at s (which starts with '&') and
// its decoded text; 0 when it is none.
std::size_t entityAt(std::string_view s, std::string* decoded) {
  std::size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi < 2 || semi > 12) return 0;
  std::string_view name = s.substr(1, semi - 1);
  static constexpr std::array<std::pair<std::string_view, char>, 5> named = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  for (const auto& [n, c] : named) {
    if (name == n) {
      if (decoded) *decoded = std::string(1, c);
      return semi + 1;
    }
  }
  if (name[0] != '#' || name.size() < 2) return 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  std::uint32_t cp = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return 0;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) return 0;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (decoded) {
    decoded->clear();
    appendUTF8(*decoded, cp);
  }
  return semi + 1;
}

std::string decodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string one;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      std::size_t n = entityAt(s.substr(i), &one);
      if (n) {
        out += one;
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Offset of the first '&' in markup-free text that starts no known entity,
// or npos. Comments, CDATA sections and processing instructions are skipped.
std::size_t badEntity(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      std::string_view rest = s.substr(i);
      std::string_view close;
      if (rest.starts_with("<!--")) {
        close = "-->";
      } else if (rest.starts_with("<![CDATA[")) {
        close = "]]>";
      } else if (rest.starts_with("<?")) {
        close = "?>";
      } else {
        continue;
      }
      std::size_t e = s.find(close, i + 2);
      if (e == std::string_view::npos) return std::string_view::npos;
      i = e + close.size() - 1;
      continue;
    }
    if (s[i] == '&' && entityAt(s.substr(i), nullptr) == 0) return i;
  }
  return std::string_view::npos;
}

std::exception_ptr syntax(std::string_view what, std::ptrdiff_t offset) {
  return std::make_exception_ptr(
      base::Error(base::sprintf("XML syntax error at byte %d: %s", offset, what)));
}

}  // namespace

Strict ReadStrict(std::string_view text) {
  Strict r;
  if (text.size() > kMaxInput) {
    r.err = std::make_exception_ptr(base::Error("XML syntax error: input over 1048576 bytes"));
    return r;
  }
  pugi::xml_document doc;
  unsigned flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  std::ptrdiff_t limit = static_cast<std::ptrdiff_t>(text.size()) + 1;
  if (!res && res.status != pugi::status_no_document_element) {
    r.err = syntax(res.description(), res.offset);
    limit = res.offset;
  }
  if (std::size_t bad = badEntity(text); bad != std::string_view::npos && static_cast<std::ptrdiff_t>(bad) < limit) {
    r.err = syntax("unknown entity", static_cast<std::ptrdiff_t>(bad));
    limit = static_cast<std::ptrdiff_t>(bad);
  }

  // Depth-first walk without recursion: a deep document cannot exhaust the
  // stack, and the depth limit ends it anyway.
  struct Frame {
    pugi::xml_node node;
    bool opened;
  };
  std::vector<Frame> stack;
  for (pugi::xml_node c = doc.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
  int depth = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    pugi::xml_node n = f.node;
    if (f.opened) {
      Token t;
      t.kind = Token::End;
      t.name = n.name();
      r.tokens.push_back(std::move(t));
      --depth;
      continue;
    }
    if (n.offset_debug() >= limit) break;
    switch (n.type()) {
      case pugi::node_doctype:
        if (!r.err || n.offset_debug() < limit) {
          r.err = syntax("document type declarations are not accepted", n.offset_debug());
        }
        stack.clear();
        continue;
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        Token t;
        t.kind = Token::Text;
        t.text = n.value();
        r.tokens.push_back(std::move(t));
        continue;
      }
      case pugi::node_element: {
        if (++depth > kMaxDepth) {
          r.err = syntax(base::sprintf("elements nested deeper than %d", kMaxDepth),
                         n.offset_debug());
          stack.clear();
          continue;
        }
        Token t;
        t.kind = Token::Start;
        t.name = n.name();
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
          t.attrs.emplace_back(a.name(), a.value());
        }
        r.tokens.push_back(std::move(t));
        stack.push_back({n, true});
        for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling()) {
          stack.push_back({c, false});
        }
        continue;
      }
      default:
        continue;
    }
  }
  return r;
}

std::vector<Token> ReadLenient(std::string_view s) {
  std::vector<Token> out;
  if (s.size() > kMaxInput) return out;
  static constexpr std::array<std::string_view, 13> kVoid = {
      "basefont", "br", "area", "link", "img", "param", "hr",
      "input", "col", "frame", "isindex", "base", "meta"};
  std::vector<std::string> open;  // local names, lower case
  std::size_t i = 0;
  auto nameEnd = [&](std::size_t from) {
    std::size_t j = from;
    while (j < s.size() && !isSpace(s[j]) && s[j] != '>' && s[j] != '/' && s[j] != '=') ++j;
    return j;
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      std::size_t j = s.find('<', i);
      if (j == std::string_view::npos) j = s.size();
      Token t;
      t.text = decodeLenient(s.substr(i, j - i));
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      std::size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return out;
      i = e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t e = s.find("]]>", i + 9);
      if (e == std::string_view::npos) return out;
      Token t;
      t.text = std::string(s.substr(i + 9, e - i - 9));
      out.push_back(std::move(t));
      i = e + 3;
      continue;
    }
    if (rest.starts_with("<!")) return out;  // a document type: refused
    if (rest.starts_with("<?")) {
      std::size_t e = s.find("?>", i + 2);
      if (e == std::string_view::npos) return out;
      i = e + 2;
      continue;
    }
    if (rest.starts_with("</")) {
      std::size_t ne = nameEnd(i + 2);
      std::size_t gt = s.find('>', ne);
      if (ne == i + 2 || gt == std::string_view::npos) return out;
      std::string name(s.substr(i + 2, ne - i - 2));
      std::string local = Local(name);
      auto it = std::find(open.rbegin(), open.rend(), local);
      if (it != open.rend()) {
        std::size_t keep = static_cast<std::size_t>(open.rend() - it) - 1;
        while (open.size() > keep) {
          Token t;
          t.kind = Token::End;
          t.name = open.size() == keep + 1 ? name : open.back();
          open.pop_back();
          out.push_back(std::move(t));
        }
      }
      i = gt + 1;
      continue;
    }
    std::size_t ne = nameEnd(i + 1);
    if (ne == i + 1) return out;
    Token t;
    t.kind = Token::Start;
    t.name = std::string(s.substr(i + 1, ne - i - 1));
    std::size_t j = ne;
    bool selfClosing = false;
    for (;;) {
      while (j < s.size() && isSpace(s[j])) ++j;
      if (j >= s.size()) return out;
      if (s[j] == '>') {
        ++j;
        break;
      }
      if (s[j] == '/') {
        if (j + 1 < s.size() && s[j + 1] == '>') {
          selfClosing = true;
          j += 2;
          break;
        }
        ++j;
        continue;
      }
      std::size_t ae = nameEnd(j);
      if (ae == j) return out;
      std::string an(s.substr(j, ae - j));
      j = ae;
      while (j < s.size() && isSpace(s[j])) ++j;
      std::string value;
      if (j < s.size() && s[j] == '=') {
        ++j;
        while (j < s.size() && isSpace(s[j])) ++j;
        if (j >= s.size()) return out;
        if (s[j] == '"' || s[j] == '\'') {
          std::size_t q = s.find(s[j], j + 1);
          if (q == std::string_view::npos) return out;
          value = decodeLenient(s.substr(j + 1, q - j - 1));
          j = q + 1;
        } else {
          std::size_t v = j;
          while (j < s.size() && !isSpace(s[j]) && s[j] != '>' &&
                 !(s[j] == '/' && j + 1 < s.size() && s[j + 1] == '>')) {
            ++j;
          }
          value = decodeLenient(s.substr(v, j - v));
        }
      } else {
        value = an;
      }
      t.attrs.emplace_back(std::move(an), std::move(value));
    }
    std::string local = Local(t.name);
    bool isVoid = std::find(kVoid.begin(), kVoid.end(), local) != kVoid.end();
    std::string name = t.name;
    out.push_back(std::move(t));
    i = j;
    if (selfClosing || isVoid) {
      Token e;
      e.kind = Token::End;
      e.name = std::move(name);
      out.push_back(std::move(e));
      continue;
    }
    open.push_back(std::move(local));
    if (static_cast<int>(open.size()) > kMaxDepth) {
      out.pop_back();
      return out;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Local(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return Lower(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Attr(const Token& t, std::string_view name) {
  std::string want = Lower(name);
  for (const auto& [n, v] : t.attrs) {
    if (Local(n) == want) return v;
  }
  return "";
}

}  // namespace korvanta::onvif
