#include "discovery/url.h"

namespace korvanta::discovery {

namespace {

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool validHost(std::string_view h) {
  std::string_view port;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const auto colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
    for (char c : h) {
      if (c == ' ' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<URL> parseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view rest = s;
  std::size_t i = 0;
  while (i < rest.size() && schemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.Scheme = std::string(rest.substr(0, i));
    for (char& c : u.Scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // missing scheme
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.HasAuthority = true;
    const auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      u.UserInfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    if (!validHost(auth)) return std::nullopt;
    u.Host = std::string(auth);
  } else if (u.Scheme.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  const auto colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) {
    out += "//";
    if (HasUser) out += UserInfo + "@";
    out += Host;
  }
  out += Path;
  if (HasQuery) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

}  // namespace korvanta::discovery
