// Just enough of URL parsing for stream addresses: the parts are kept as
// written (escapes included), so writing an address back changes nothing
// but what was set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanta::discovery {

struct URL {
  std::string Scheme;    // lower case; empty for a bare path
  bool HasUser = false;  // user information present ("@" in the authority)
  std::string UserInfo;  // as written, escapes kept
  bool HasAuthority = false;
  std::string Host;  // host[:port] as written
  std::string Path;
  bool HasQuery = false;
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  std::string String() const;
};

// nullopt when the text is no URL: control characters, a bad scheme, a
// blank in the host, a port that is not a number, a colon in the first
// segment of a bare path.
std::optional<URL> parseURL(std::string_view s);

}  // namespace korvanta::discovery
