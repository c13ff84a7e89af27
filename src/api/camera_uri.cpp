#include "api/camera_uri.h"

#include <algorithm>
#include <cctype>

#include "discovery/attempts.h"

namespace korvanta::api {

namespace {

constexpr std::string_view kHidden = "•••";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string maskPassword(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  const std::size_t start = sep + 3;
  const std::string_view rest = uri.substr(start);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    // Fail closed: an "@" further on ends user information that a raw
    // delimiter in the password cut short.
    at = rest.rfind('@');
    if (at == std::string_view::npos) return std::string(uri);
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += kHidden;
  out += rest.substr(at);
  return out;
}

std::optional<Credentials> userInfo(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view rest = uri.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view info = authority.substr(0, at);
  const auto colon = info.find(':');
  auto user = percentDecode(info.substr(0, colon));
  auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                              : percentDecode(info.substr(colon + 1));
  if (!user || !pass) return std::nullopt;
  return Credentials{std::move(*user), std::move(*pass)};
}

Credentials credentialsFromURI(std::string_view uri) { return userInfo(uri).value_or(Credentials{}); }

Credentials cameraCreds(const store::CameraDetail& c) {
  for (const auto& s : c.Streams) {
    if (auto cr = userInfo(s.URI)) return *cr;
  }
  return {};
}

std::string mainStream(const store::CameraDetail& c) {
  std::string uri;
  for (const auto& s : c.Streams) {
    if (s.Role == "main") uri = s.URI;
  }
  return uri;
}

std::string addressHost(std::string_view address) {
  std::string_view s = address;
  if (const auto sep = s.find("://"); sep != std::string_view::npos) {
    s = s.substr(sep + 3);
    s = s.substr(0, s.find_first_of("/?#"));
  }
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  std::string host = discovery::splitHostPort(s).first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return lower(host);
}

}  // namespace korvanta::api
