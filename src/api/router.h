// The request multiplexer: patterns of an optional method and a path whose
// segments are literal or {name}; a path ending in "/" matches its whole
// subtree. The most specific pattern wins: an exact path before a subtree,
// a longer subtree before a shorter one, and between exact paths the one
// with a literal where the other has a {name}, left to right. A GET route
// also answers HEAD; a pattern without a method answers every method.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace korvanta::api {

class Mux {
 public:
  // pattern: "GET /api/v1/cameras/{id}" or "/stream/web" (every method).
  // Throws base::Error for a malformed or duplicate pattern.
  void Handle(std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: nothing matched
    std::vector<std::pair<std::string, std::string>> params;
    // When the path matched some pattern but not with this method: the
    // methods that would match, sorted ("GET, HEAD, POST"); else empty.
    std::string allow;
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Serves with the matched handler; nothing matched: 404 "404 page not
  // found" as plain text.
  awaitable<void> Serve(Request& req, Response& res) const;
  // As a Handler (the Mux must outlive it).
  Handler AsHandler() const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
  };
  struct Route {
    std::string method;  // empty: every method
    std::vector<Segment> segs;
    bool subtree = false;  // path ended in "/"
    Handler handler;
  };
  static bool methodMatches(const std::string& routeMethod, std::string_view method);
  bool pathMatches(const Route& r, const std::vector<std::string_view>& segs, bool endsSlash) const;
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Splits "/a/b/" into {"a", "b"} and tells whether it ended in "/".
std::vector<std::string_view> SplitPath(std::string_view path, bool* endsSlash);

}  // namespace korvanta::api
