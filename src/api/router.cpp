#include "api/router.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::api {

namespace {

// Percent-decoding of one path segment ("+" stays itself).
std::string pathUnescape(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view path, bool* endsSlash) {
  std::vector<std::string_view> out;
  *endsSlash = !path.empty() && path.back() == '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty()) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Mux::Handle(std::string_view pattern, Handler h) {
  Route r;
  auto blank = pattern.find(' ');
  std::string_view path = pattern;
  if (blank != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
  }
  if (path.empty() || path.front() != '/') {
    throw base::errorf("маршрут %q: путь должен начинаться с /", std::string(pattern));
  }
  bool slash = false;
  for (std::string_view s : SplitPath(path, &slash)) {
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.param = true;
      seg.text = std::string(s.substr(1, s.size() - 2));
    } else {
      seg.text = std::string(s);
    }
    r.segs.push_back(std::move(seg));
  }
  r.subtree = slash;
  for (const Route& o : routes_) {
    if (o.method != r.method || o.subtree != r.subtree || o.segs.size() != r.segs.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < o.segs.size() && same; ++i) {
      same = o.segs[i].param == r.segs[i].param &&
             (o.segs[i].param || o.segs[i].text == r.segs[i].text);
    }
    if (same) throw base::errorf("маршрут %q зарегистрирован дважды", std::string(pattern));
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

bool Mux::methodMatches(const std::string& routeMethod, std::string_view method) {
  if (routeMethod.empty() || routeMethod == method) return true;
  return routeMethod == "GET" && method == "HEAD";
}

bool Mux::pathMatches(const Route& r, const std::vector<std::string_view>& segs,
                      bool endsSlash) const {
  if (r.subtree) {
    // "/" has no segments and takes everything; "/assets/" takes
    // "/assets/" and everything below it.
    if (segs.size() < r.segs.size()) return false;
    if (segs.size() == r.segs.size() && !endsSlash && !r.segs.empty()) return false;
  } else {
    if (segs.size() != r.segs.size() || endsSlash) return false;
  }
  for (std::size_t i = 0; i < r.segs.size(); ++i) {
    if (r.segs[i].param) {
      if (segs[i].empty()) return false;
    } else if (r.segs[i].text != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Mux::moreSpecific(const Route& a, const Route& b) {
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.subtree) {
    if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  }
  for (std::size_t i = 0; i < a.segs.size() && i < b.segs.size(); ++i) {
    if (a.segs[i].param != b.segs[i].param) return !a.segs[i].param;
  }
  // A method-bound pattern beats one for every method.
  return !a.method.empty() && b.method.empty();
}

Mux::Match Mux::Find(std::string_view method, std::string_view path) const {
  bool slash = false;
  std::vector<std::string_view> segs = SplitPath(path, &slash);
  const Route* best = nullptr;
  const Route* bestPath = nullptr;  // most specific match ignoring the method
  for (const Route& r : routes_) {
    if (!pathMatches(r, segs, slash)) continue;
    if (bestPath == nullptr || moreSpecific(r, *bestPath)) bestPath = &r;
    if (!methodMatches(r.method, method)) continue;
    if (best == nullptr || moreSpecific(r, *best)) best = &r;
  }
  Match m;
  // A method-bound pattern more specific than the best one for this method
  // means the path is known but not for this method.
  if (bestPath != nullptr && !methodMatches(bestPath->method, method) &&
      (best == nullptr || moreSpecific(*bestPath, *best))) {
    std::set<std::string> methods;
    for (const Route& r : routes_) {
      if (r.method.empty() || !pathMatches(r, segs, slash)) continue;
      if (moreSpecific(r, *bestPath) || moreSpecific(*bestPath, r)) continue;
      methods.insert(r.method);
      if (r.method == "GET") methods.insert("HEAD");
    }
    for (const std::string& s : methods) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += s;
    }
  }
  if (best == nullptr) return m;
  m.handler = &best->handler;
  for (std::size_t i = 0; i < best->segs.size(); ++i) {
    if (best->segs[i].param) {
      m.params.emplace_back(best->segs[i].text, pathUnescape(segs[i]));
    }
  }
  return m;
}

awaitable<void> Mux::Serve(Request& req, Response& res) const {
  Match m = Find(req.Method, req.Path);
  if (m.handler == nullptr) {
    res.Header().Set("Content-Type", "text/plain; charset=utf-8");
    res.WriteHeader(404);
    res.Write("404 page not found\n");
    co_return;
  }
  req.Params = std::move(m.params);
  co_await (*m.handler)(req, res);
}

Handler Mux::AsHandler() const {
  return [this](Request& req, Response& res) -> awaitable<void> { return Serve(req, res); };
}

}  // namespace korvanta::api
