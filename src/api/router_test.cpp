#include "api/router.h"

#include <gtest/gtest.h>

#include "base/asio.h"

namespace korvanta::api {
namespace {

// Each pattern's handler writes the pattern itself, so a served request
// shows which one won.
Mux tableMux(const std::vector<std::string>& patterns) {
  Mux m;
  for (const std::string& p : patterns) {
    m.Handle(p, [p](Request&, Response& w) -> awaitable<void> {
      w.Write(p);
      co_return;
    });
  }
  return m;
}

std::string served(const Mux& m, std::string method, std::string path, Request* out = nullptr) {
  Request req;
  req.Method = std::move(method);
  req.Path = std::move(path);
  Response res;
  base::RunSync(m.Serve(req, res));
  if (out != nullptr) *out = req;
  return res.Status() == 404 ? "404" : res.Pending();
}

TEST(Mux, MostSpecificPatternWins) {
  const Mux m = tableMux({
      "/",
      "/assets/",
      "GET /api/v1/cameras",
      "GET /api/v1/cameras/{id}",
      "PUT /api/v1/cameras/{id}",
      "GET /api/v1/cameras/{id}/snapshot.jpg",
      "GET /api/v1/archive/{id}/segment/{seg}",
      "GET /api/v1/archive/{id}/init.mp4",
      "GET /api/v1/archive/{id}/{what}",
      "/stream/live/{id}",
      "GET /healthz",
  });
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/api/v1/cameras", "GET /api/v1/cameras"},
      {"HEAD", "/api/v1/cameras", "GET /api/v1/cameras"},
      {"GET", "/api/v1/cameras/", "/"},  // a trailing slash is another path
      {"GET", "/api/v1/cameras/7", "GET /api/v1/cameras/{id}"},
      {"PUT", "/api/v1/cameras/7", "PUT /api/v1/cameras/{id}"},
      {"POST", "/api/v1/cameras/7", "/"},  // no POST route: falls through
      {"GET", "/api/v1/cameras/7/snapshot.jpg", "GET /api/v1/cameras/{id}/snapshot.jpg"},
      {"GET", "/api/v1/archive/1/init.mp4", "GET /api/v1/archive/{id}/init.mp4"},
      {"GET", "/api/v1/archive/1/latest", "GET /api/v1/archive/{id}/{what}"},
      {"GET", "/api/v1/archive/1/segment/9", "GET /api/v1/archive/{id}/segment/{seg}"},
      {"DELETE", "/stream/live/3", "/stream/live/{id}"},
      {"GET", "/stream/live/3/4", "/"},
      {"GET", "/assets/app.js", "/assets/"},
      {"GET", "/assets/", "/assets/"},
      {"GET", "/assets", "/"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"POST", "/healthz", "/"},
      {"GET", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(served(m, c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(Mux, ParametersAreDecodedAndNamed) {
  const Mux m = tableMux({"GET /a/{id}/b/{seg}"});
  Request req;
  served(m, "GET", "/a/x%2Fy/b/42", &req);
  EXPECT_EQ(req.PathValue("id"), "x/y");
  EXPECT_EQ(req.PathValue("seg"), "42");
  EXPECT_EQ(req.PathValue("other"), "");
}

TEST(Mux, AllowListsTheMethodsOfAKnownPath) {
  const Mux m = tableMux({"GET /x/{id}", "PUT /x/{id}", "DELETE /x/{id}", "POST /y"});
  struct Case {
    std::string method, path, allow;
    bool found;
  } cases[] = {
      {"POST", "/x/1", "DELETE, GET, HEAD, PUT", false},
      {"GET", "/y", "POST", false},
      {"GET", "/x/1", "", true},
      {"GET", "/z", "", false},
  };
  for (const Case& c : cases) {
    Mux::Match got = m.Find(c.method, c.path);
    EXPECT_EQ(got.allow, c.allow) << c.method << " " << c.path;
    EXPECT_EQ(got.handler != nullptr, c.found) << c.method << " " << c.path;
  }
}

TEST(Mux, RefusesDuplicateAndRelativePatterns) {
  Mux m;
  auto h = [](Request&, Response&) -> awaitable<void> { co_return; };
  m.Handle("GET /a/{id}", h);
  EXPECT_THROW(m.Handle("GET /a/{other}", h), base::Error);
  EXPECT_NO_THROW(m.Handle("PUT /a/{id}", h));
  EXPECT_THROW(m.Handle("GET a/b", h), base::Error);
}

}  // namespace
}  // namespace korvanta::api
