#include "discovery/attempts.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "onvif/xml.h"

namespace korvanta::discovery {

namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// At most n characters (code points) of s.
std::string cutChars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Attempt& a) {
  j = nlohmann::ordered_json::object();
  j["uri"] = a.URI;
  j["source"] = a.Source;
  j["ok"] = a.OK;
  if (!a.Error.empty()) j["error"] = a.Error;
  if (a.Width != 0) j["width"] = a.Width;
  if (a.Height != 0) j["height"] = a.Height;
  if (a.FPS != 0) j["fps"] = a.FPS;
  if (a.Kbps != 0) j["kbps"] = a.Kbps;
}

std::string hidePassword(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const std::size_t start = scheme + 3;
  std::size_t end = uri.find_first_of("/?", start);
  if (end == std::string_view::npos) end = uri.size();
  const std::string_view authority = uri.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon));
  out += ":•••";
  out += uri.substr(start + at);
  return out;
}

std::string verdict(const std::vector<Attempt>& attempts) {
  if (attempts.empty()) return "нечего проверять: адреса потоков неизвестны";
  bool refused = false, allUnreachable = true;
  for (const Attempt& a : attempts) {
    const std::string e = onvif::Lower(a.Error);
    if (has(e, "401") || has(e, "unauthorized") || has(e, "403") || has(e, "forbidden")) {
      refused = true;
      allUnreachable = false;
    } else if (!(has(e, "timeout") || has(e, "deadline") || has(e, "no route") ||
                 has(e, "refused"))) {
      allUnreachable = false;
    }
  }
  if (refused) return "неверный логин или пароль";
  if (allUnreachable) return "камера не отвечает";
  const int n = static_cast<int>(attempts.size());
  return base::format("видео не найдено, перебрано адресов: %d", {n});
}

std::string shortErr(std::string_view message) {
  const std::string e = onvif::Lower(message);
  if (has(e, "401") || has(e, "unauthorized")) return "неверный логин или пароль";
  if (has(e, "timeout") || has(e, "deadline")) return "камера не отвечает";
  if (has(e, "refused") || has(e, "no route")) return "служба недоступна";
  std::string_view rest = message;
  const auto colon = message.find(':');
  if (colon != std::string_view::npos && colon != 0 && colon != message.size() - 1) {
    rest = message.substr(colon + 1);
  }
  return cutChars(onvif::Trim(rest), 60);
}

std::pair<std::string, int> splitHostPort(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  s = onvif::Trim(s);
  std::string_view host = s, port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close != std::string_view::npos) {
      host = s.substr(1, close - 1);
      if (s.size() > close + 1 && s[close + 1] == ':') port = s.substr(close + 2);
    }
  } else if (const auto colon = s.rfind(':');
             colon != std::string_view::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  int p = 0;
  if (!port.empty()) {
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) {
        p = 0;
        break;
      }
      p = p * 10 + (c - '0');
    }
    if (p > 65535) p = 0;
  }
  return {std::string(host), p};
}

}  // namespace korvanta::discovery
