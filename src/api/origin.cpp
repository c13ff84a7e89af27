#include "api/origin.h"

#include <cctype>
#include <optional>
#include <string>

namespace korvanta::api {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<HostPort> split(std::string_view a, std::string_view defPort) {
  if (a.empty()) return std::nullopt;
  HostPort hp;
  std::string_view rest;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = lower(a.substr(0, close + 1));
    rest = a.substr(close + 1);
  } else {
    auto colon = a.find(':');
    hp.host = lower(a.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (hp.host.empty() || hp.host == "[]") return std::nullopt;
  if (rest.empty()) {
    hp.port = std::string(defPort);
  } else {
    if (rest.front() != ':' || !digits(rest.substr(1))) return std::nullopt;
    hp.port = std::string(rest.substr(1));
    while (hp.port.size() > 1 && hp.port.front() == '0') hp.port.erase(0, 1);
  }
  return hp;
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host, bool tls) {
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  std::string_view defPort;
  if (scheme == "http") {
    defPort = "80";
  } else if (scheme == "https") {
    defPort = "443";
  } else {
    return false;
  }
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  auto o = split(authority, defPort);
  auto h = split(host, tls ? "443" : "80");
  return o && h && o->host == h->host && o->port == h->port;
}

}  // namespace korvanta::api
