// Test helper: the API of a child server through curl, signed in.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"

namespace korvanta::server {

struct CurlReply {
  int status = 0;
  std::string headers;  // the raw header block of the final reply
  std::string body;
  // A header's value (case-insensitive name), "" when absent.
  std::string Header(const std::string& name) const {
    std::size_t at = 0;
    while (at < headers.size()) {
      std::size_t end = headers.find("\r\n", at);
      if (end == std::string::npos) end = headers.size();
      const std::string line = headers.substr(at, end - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
          same = std::tolower(static_cast<unsigned char>(line[i])) ==
                 std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end + 2;
    }
    return "";
  }
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Error() const {
    auto j = JSON();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : "";
  }
};

inline base::ProcessResult runTool(std::vector<std::string> argv,
                                   base::Duration timeout = std::chrono::seconds(60)) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  return base::RunProcess(base::Context(), o);
}

// One request; extra are further curl arguments (e.g. "-r", "0-99").
inline CurlReply curlAPI(const std::string& method, const std::string& url,
                         const std::string& token, const std::string& body = "",
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "-X", method, "--max-time", "30"};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  base::ProcessResult p = runTool(argv);
  CurlReply r;
  std::string out = p.out;
  // Skip interim replies ("100 Continue").
  while (true) {
    const auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
      r.headers = out;
      break;
    }
    r.headers = out.substr(0, end);
    r.body = out.substr(end + 4);
    if (r.headers.size() > 12) r.status = std::atoi(r.headers.c_str() + 9);
    if (r.status != 100) break;
    out = r.body;
  }
  return r;
}

// Signs in and answers the session token ("" when refused).
inline std::string signIn(const std::string& base, const std::string& user,
                          const std::string& password) {
  nlohmann::json b = {{"username", user}, {"password", password}};
  CurlReply r = curlAPI("POST", base + "/api/v1/auth/login", "", b.dump());
  const std::string v = r.Header("Set-Cookie");
  const std::string key = "korvanta_session=";
  auto at = v.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return v.substr(at, v.find(';', at) - at);
}

}  // namespace korvanta::server
