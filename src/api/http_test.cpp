// Request parsing helpers, guards and the middleware that need no database.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "api/http_server.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/error.h"
#include "base/json.h"

namespace korvanta::api {
namespace {

Request makeRequest(std::string method, std::string target, std::string peer = "10.0.0.5:4000") {
  Request r;
  r.Method = std::move(method);
  r.Target = target;
  auto q = target.find('?');
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  r.Peer = std::move(peer);
  return r;
}

TEST(TokenFrom, BearerThenCookieThenQuery) {
  struct Case {
    std::string authz, cookie, target, want;
  } cases[] = {
      {"Bearer  abc \t", "korvanta_session=c", "/x?token=q", "abc"},
      {"Bearer ", "korvanta_session=c", "/x?token=q", ""},  // empty bearer: anonymous
      {"Bearer", "korvanta_session=c", "/x?token=q", ""},   // the same, blank trimmed in transit
      {"bearer abc", "korvanta_session=c", "/x?token=q", "c"},
      {"Basic Zm9v", "other=1; korvanta_session=c2; korvanta_session=c3", "/x", "c2"},
      {"", "", "/x?a=1&token=q%2B1", "q+1"},
      {"", "", "/x", ""},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("GET", c.target);
    if (!c.authz.empty()) r.Header.Add("Authorization", c.authz);
    if (!c.cookie.empty()) r.Header.Add("Cookie", c.cookie);
    EXPECT_EQ(tokenFrom(r), c.want) << c.authz << " | " << c.cookie << " | " << c.target;
  }
}

TEST(ClientIP, ForwardedOnlyFromLoopbackAndOnlyAnAddress) {
  struct Case {
    std::string peer, xff, want;
  } cases[] = {
      {"127.0.0.1:5000", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:5000", "198.51.100.1, 203.0.113.9", "203.0.113.9"},  // the proxy's entry
      {"127.0.0.1:5000", "203.0.113.9, not-an-ip", "127.0.0.1"},
      {"[::1]:5000", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:127.0.0.2]:1", "192.0.2.7", "192.0.2.7"},
      {"10.1.2.3:5000", "203.0.113.9", "10.1.2.3"},
      {"[2001:db8::5]:443", "", "2001:db8::5"},
      {"garbage", "", "garbage"},
      // One field per line: the proxy's own field comes after the client's.
      {"127.0.0.1:5000", "6.6.6.6\n203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:5000", "6.6.6.6\n", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("GET", "/", c.peer);
    std::string_view rest = c.xff;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      r.Header.Add("X-Forwarded-For", rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (c.xff.ends_with('\n')) r.Header.Add("X-Forwarded-For", "");
    EXPECT_EQ(clientIP(r), c.want) << c.peer << " " << c.xff;
  }
}

TEST(IsLoopback, Ranges) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"127.0.0.1", true},        {"127.255.1.2", true},   {"::1", true},
               {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},    {"::2", false},
               {"localhost", false},       {"127.0.0.1:80", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(isLoopback(c.text), c.want) << c.text;
}

// An in-process server without a database: enough for every layer that
// does not look a session up.
class Layers : public ::testing::Test {
 protected:
  Layers() {
    RouterDeps deps;
    deps.audit = [this](base::Context, store::AuditEntry e) -> awaitable<void> {
      audits.push_back(std::move(e));
      co_return;
    };
    srv = std::make_shared<Server>(std::move(deps));
  }

  Response run(const Handler& h, Request& r) {
    Response w(nullptr, r.Method == "HEAD");
    base::RunSync(h(r, w));
    return w;
  }

  static nlohmann::ordered_json body(const Response& w) { return base::json_decode(w.Pending()); }

  static std::shared_ptr<const auth::User> user(
      std::vector<std::string> perms, bool all = false,
      std::map<std::string, auth::CameraRights, std::less<>> cams = {}) {
    auto u = std::make_shared<auth::User>();
    u->ID = "u1";
    u->Username = "ivan";
    for (auto& p : perms) u->Permissions[p] = true;
    u->AllCameras = all;
    u->Cameras = std::move(cams);
    return u;
  }

  std::vector<store::AuditEntry> audits;
  std::shared_ptr<Server> srv;
};

TEST_F(Layers, GuardsAnswerAndAuditAsTheirRulesSay) {
  const Handler ok = [](Request&, Response& w) -> awaitable<void> {
    writeErrorMsg(w, 200, "passed");
    co_return;
  };
  auth::CameraRights configure;
  configure.Configure = true;
  auto admin = user({"system.admin"});
  auto live = user({"live.view"});
  auto archive = user({"archive.view"});
  auto cfgAll = user({"config.edit"}, true);
  auto cfgSome = user({"config.edit", "live.view"}, false, {{"c1", configure}});
  auto usersOnly = user({"users.manage"});
  auto nothing = user({});

  struct Case {
    std::string guard;
    std::shared_ptr<const auth::User> u;
    int status;
    std::string error;     // "" when passed
    std::string auditKey;  // object id of the access.denied entry, "" for none
  } cases[] = {
      {"camera.manage", nullptr, 401, "требуется вход в систему", ""},
      {"camera.manage", live, 403, "недостаточно прав: camera.manage", "camera.manage"},
      {"camera.manage", admin, 200, "", ""},
      {"global", cfgAll, 200, "", ""},
      {"global", admin, 200, "", ""},
      {"global", cfgSome, 403, "для общих настроек нужен доступ ко всем камерам", ""},
      {"global", live, 403, "недостаточно прав: config.edit", "config.edit"},
      {"viewing", archive, 200, "", ""},
      {"viewing", live, 200, "", ""},
      {"viewing", nothing, 403, "недостаточно прав: live.view", "live.view"},
      {"viewing", nullptr, 401, "требуется вход в систему", ""},
      {"status", cfgAll, 200, "", ""},
      {"status", cfgSome, 200, "", ""},  // through live.view
      {"status", usersOnly, 403, "недостаточно прав: live.view", "live.view"},
      {"metadata", usersOnly, 200, "", ""},
      {"metadata", nothing, 403, "недостаточно прав для просмотра", ""},
      {"metadata", nullptr, 401, "требуется вход в систему", ""},
  };
  for (const Case& c : cases) {
    Handler h;
    if (c.guard == "global") {
      h = srv->require("config.edit", srv->requireGlobal(ok));
    } else if (c.guard == "viewing") {
      h = srv->requireViewing(ok);
    } else if (c.guard == "status") {
      h = srv->requireStatusRead(ok);
    } else if (c.guard == "metadata") {
      h = srv->requireMetadata(ok);
    } else {
      h = srv->require(c.guard, ok);
    }
    audits.clear();
    Request r = makeRequest("GET", "/api/v1/x");
    r.User = c.u;
    Response w = run(h, r);
    std::string label =
        c.guard + " " +
        (c.u ? c.u->Permissions.begin() == c.u->Permissions.end() ? "none"
                                                                  : c.u->Permissions.begin()->first
             : "anon");
    EXPECT_EQ(w.Status(), c.status) << label;
    EXPECT_EQ(body(w)["error"], c.error.empty() ? "passed" : c.error) << label;
    if (c.auditKey.empty()) {
      EXPECT_TRUE(audits.empty()) << label;
    } else {
      ASSERT_EQ(audits.size(), 1u) << label;
      EXPECT_EQ(audits[0].Action, "access.denied");
      EXPECT_EQ(audits[0].ObjectType, "permission");
      EXPECT_EQ(audits[0].ObjectID, c.auditKey);
      EXPECT_EQ(audits[0].Result, "denied");
      EXPECT_EQ(audits[0].Username, "ivan");
      EXPECT_EQ(audits[0].IP, "10.0.0.5");
    }
  }
}

TEST_F(Layers, AllowCameraAuditsTheRightAndTheCamera) {
  auth::CameraRights liveOnly;
  liveOnly.Live = true;
  Request r = makeRequest("GET", "/api/v1/cameras/c1/snapshot.jpg");
  r.User = user({"live.view", "config.edit"}, false, {{"c1", liveOnly}});
  Response w;
  EXPECT_TRUE(base::RunSync(srv->allowCamera(w, r, "live.view", "c1")));
  EXPECT_TRUE(audits.empty());
  EXPECT_FALSE(base::RunSync(srv->allowCamera(w, r, "config.edit", "c1")));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(body(w)["error"], "камера недоступна");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ObjectType, "camera");
  EXPECT_EQ(audits[0].ObjectID, "c1");
  EXPECT_EQ(audits[0].Details.at("право").String(), "config.edit");

  Request gone = makeRequest("GET", "/stream/web");
  gone.User = user({"system.admin"});
  EXPECT_TRUE(srv->streamAccess(gone, "live.view", "c9"));
  gone.Ctx = base::Context::Background().WithCancel();
  gone.Ctx.Cancel();
  EXPECT_FALSE(srv->streamAccess(gone, "live.view", "c9"));
}

TEST_F(Layers, RequestLimitsBoundApiBodiesOnly) {
  const Handler echo = [](Request& r, Response& w) -> awaitable<void> {
    std::string b;
    try {
      b = co_await r.Body();
    } catch (const std::exception& e) {
      writeError(w, 400, e);
      co_return;
    }
    writeErrorMsg(w, 200, std::to_string(b.size()));
  };
  const Handler h = srv->requestLimits(echo);
  struct Case {
    std::string path;
    std::uint64_t declared;
    int status;
    bool cacheControl;
  } cases[] = {
      {"/api/v1/cameras", 1048576, 200, true},
      {"/api/v1/cameras", 1048577, 413, false},
      {"/api/v1/system/restore", 33554432, 200, true},
      {"/api/v1/system/restore", 33554433, 413, false},
      {"/metrics", 5u << 20, 200, false},
      {"/healthz", 0, 200, false},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("POST", c.path);
    r.ContentLength = c.declared;
    Response w = run(h, r);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << c.declared;
    EXPECT_EQ(w.Header().Has("Cache-Control"), c.cacheControl) << c.path;
    if (c.cacheControl) {
      EXPECT_EQ(w.Header().Get("Cache-Control"), "private, no-store");
    }
    if (c.status == 413) {
      EXPECT_EQ(body(w)["error"], "запрос слишком велик");
    }
  }
}

TEST_F(Layers, UnknownApiPathsAnswerJSONAndOthersReachTheWebPage) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/api/v1/auth/me", 405, "GET, HEAD"},
      {"GET", "/api/v1/no/such/thing", 404, ""},
      {"GET", "/api/v1/auth/login", 405, "POST"},
      {"GET", "/somewhere", 503, ""},  // the page, absent in this build
      {"POST", "/healthz", 503, ""},
  };
  for (const Case& c : cases) {
    Request r = makeRequest(c.method, c.path, "127.0.0.1:1");
    Response w = run(srv->Handler(), r);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.Header().Get("Allow"), c.allow) << c.method << " " << c.path;
    if (c.path.starts_with("/api/")) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_TRUE(body(w).contains("error"));
    }
  }
}

TEST_F(Layers, MeWithoutSessionAndRateLimitOnApiPaths) {
  srv->Rate().SetRPS(1);
  int limited = 0;
  for (int i = 0; i < 3; ++i) {
    Request r = makeRequest("GET", "/api/v1/auth/me");
    Response w = run(srv->Handler(), r);
    if (w.Status() == 429) {
      ++limited;
      EXPECT_EQ(w.Header().Get("Retry-After"), "1");
      EXPECT_EQ(body(w)["error"], "слишком часто");
    } else {
      EXPECT_EQ(w.Status(), 401);
      EXPECT_EQ(body(w)["error"], "не выполнен вход");
      EXPECT_EQ(w.Pending().back(), '\n');
    }
  }
  EXPECT_EQ(limited, 1);
  // Refusals of the limiter are not counted; the two 401s are.
  auto counts = srv->ResponseCounts();
  EXPECT_EQ(counts[401], 2u);
  EXPECT_EQ(counts.count(429), 0u);
}

TEST_F(Layers, AFailingHandlerIsCountedAsTheConnectionsReply) {
  // The connection answers 500 for a handler that throws before its header
  // went out, whatever status the handler had set.
  struct Case {
    int setBefore;  // 0: none
  } cases[] = {{0}, {404}, {200}};
  for (const Case& c : cases) {
    auto s = std::make_shared<Server>(RouterDeps{});
    const Handler failing = [c](Request&, Response& w) -> awaitable<void> {
      if (c.setBefore != 0) w.WriteHeader(c.setBefore);
      throw base::Error("boom");
      co_return;
    };
    Request r = makeRequest("GET", "/api/v1/x");
    Response w;
    EXPECT_THROW(base::RunSync(s->countRequests(s->logRequests(failing))(r, w)), base::Error);
    auto counts = s->ResponseCounts();
    EXPECT_EQ(counts[500], 1u) << c.setBefore;
    EXPECT_EQ(counts.size(), 1u) << c.setBefore;
  }
}

// An HttpServer serving a loopback port on rt until the end of the scope,
// which waits for its connections to close.
struct Serving {
  Serving(HttpServer& h, base::Runtime& rt)
      : http(h), acc(rt.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        port(acc.local_endpoint().port()) {
    base::Spawn(rt, [](HttpServer* h, base::Context c, boost::asio::ip::tcp::acceptor* a,
                       std::atomic<bool>* done) -> awaitable<void> {
      co_await h->Serve(c, *a);
      *done = true;
    }(&http, ctx, &acc, &stopped));
  }
  ~Serving() {
    ctx.Cancel();
    while (!stopped || http.Connections() > 0) std::this_thread::yield();
  }
  HttpServer& http;
  boost::asio::ip::tcp::acceptor acc;
  const unsigned short port;
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> stopped{false};
};

// A body read under a limit a handler set itself, over loopback: a declared
// length beyond it fails the read just as a chunked body does.
TEST(HttpServer, BodyBeyondTheHandlersLimitFailsTheRead) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  HttpServer http([](Request& r, Response& w) -> awaitable<void> {
    r.SetBodyLimit(10);
    std::string got;
    try {
      got = co_await r.Body();
    } catch (const std::exception& e) {
      got = e.what();
    }
    w.Write(got);
  });
  base::Runtime rt(2);
  Serving serving(http, rt);
  const auto port = serving.port;

  struct Case {
    std::string head, body, want;
  } cases[] = {
      {"Content-Length: 10", "0123456789", "0123456789"},
      {"Content-Length: 11", "0123456789a", kBodyTooLarge},
      {"Transfer-Encoding: chunked", "b\r\n0123456789a\r\n0\r\n\r\n", kBodyTooLarge},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string req =
        "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.head + "\r\n\r\n" + c.body;
    asio::write(sock, asio::buffer(req));
    std::string reply;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(reply), ec);  // read to the close
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.want)) << c.head << "\n" << reply;
  }
}

// Connections spread over lanes: every step of a connection's requests,
// after a timer and after a job on the blocking pool too, runs on the one
// thread of its lane, and the next connection gets the next lane.
TEST(HttpServer, LanesKeepAConnectionOnItsThread) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  std::mutex mu;
  std::map<std::thread::id, int> names;  // small numbers for the replies
  auto name = [&] {
    std::lock_guard lk(mu);
    return names.emplace(std::this_thread::get_id(), static_cast<int>(names.size())).first->second;
  };
  HttpServer http([&](Request& r, Response& w) -> awaitable<void> {
    std::string steps = std::to_string(name());
    co_await base::Sleep(r.Ctx, std::chrono::milliseconds(1));
    steps += "," + std::to_string(name());
    co_await base::RunBlocking([] {});
    steps += "," + std::to_string(name());
    w.Write(steps);
  });
  base::Lanes lanes(2);
  base::Runtime rt(4);
  http.SpreadOver(&lanes);
  Serving serving(http, rt);
  const auto port = serving.port;

  std::vector<std::string> lanesSeen;
  for (int conn = 0; conn < 2; ++conn) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string first;
    for (int req = 0; req < 3; ++req) {
      asio::write(sock, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")));
      std::string reply;
      const std::size_t head = asio::read_until(sock, asio::dynamic_buffer(reply), "\r\n\r\n");
      const auto at = reply.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << reply;
      const std::size_t len = std::stoul(reply.substr(at + 16));
      if (reply.size() < head + len) {
        asio::read(sock, asio::dynamic_buffer(reply), asio::transfer_exactly(head + len - reply.size()));
      }
      const std::string steps = reply.substr(head, len);
      const std::string one = steps.substr(0, steps.find(','));
      EXPECT_EQ(steps, one + "," + one + "," + one) << "connection " << conn << ", request " << req;
      if (req == 0) first = one;
      EXPECT_EQ(one, first) << "connection " << conn << ", request " << req;
    }
    lanesSeen.push_back(first);
  }
  EXPECT_NE(lanesSeen[0], lanesSeen[1]);
}

// The stream protocol's guard admits either viewing key, audits nothing,
// and hands the handler a context bound to the session's expiry that ends
// when the handler returns.
TEST_F(Layers, StreamGuardsBindTheHandlerToTheSession) {
  base::Context seen;
  int ran = 0;
  const Handler h = [&](Request& r, Response& w) -> awaitable<void> {
    ++ran;
    seen = r.Ctx;
    w.WriteHeader(204);
    co_return;
  };
  const Handler vsp = srv->guardVSP(h);
  struct Case {
    std::shared_ptr<const auth::User> u;
    int status;
    std::string error;
  } cases[] = {
      {nullptr, 401, "требуется вход в систему"},
      {user({"events.ack", "config.edit"}), 403, "недостаточно прав для просмотра"},
      {user({"live.view"}), 204, ""},
      {user({"archive.view"}), 204, ""},
      {user({"system.admin"}), 204, ""},
  };
  for (const Case& c : cases) {
    ran = 0;
    Request r = makeRequest("GET", "/stream/vsp");
    r.User = c.u;
    Response w = run(vsp, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(ran, c.status == 204 ? 1 : 0);
    if (!c.error.empty()) {
      EXPECT_EQ(body(w)["error"], c.error);
    }
  }
  EXPECT_TRUE(audits.empty());

  auto u = std::make_shared<auth::User>(*user({"archive.view"}));
  u->SessionExpires = base::Time::Now() + std::chrono::minutes(10);
  Request r = makeRequest("GET", "/api/v1/archive/c1/segment/1");
  r.User = u;
  r.Ctx = base::Context::Background().WithCancel();
  run(srv->guard(h), r);
  ASSERT_TRUE(seen.Deadline().has_value());
  const auto left = *seen.Deadline() - base::MonoClock::now();
  EXPECT_GT(left, std::chrono::minutes(9));
  EXPECT_LE(left, std::chrono::minutes(10));
  EXPECT_TRUE(seen.Done());
  EXPECT_FALSE(r.Ctx.Done());  // the request's own context is given back untouched
  // A session already past its expiry: the handler starts with its context ended.
  u->SessionExpires = base::Time::Now() - std::chrono::seconds(1);
  run(srv->guard([&](Request& rr, Response&) -> awaitable<void> {
        EXPECT_TRUE(rr.Ctx.Done());
        co_return;
      }),
      r);
}

TEST_F(Layers, SystemInfoCountsVisibleChannels) {
  RouterDeps deps;
  deps.channels = [] {
    return std::vector<ChannelInfo>{{"c1", "streaming"}, {"c2", "streaming"}, {"c3", "connecting"}};
  };
  auto s = std::make_shared<Server>(std::move(deps));
  auth::CameraRights live;
  live.Live = true;
  struct Case {
    std::shared_ptr<const auth::User> u;
    int channels, streaming;
  } cases[] = {
      {user({"system.admin"}), 3, 2},
      {user({"live.view"}, false, {{"c1", live}, {"c3", live}}), 2, 1},
      {user({"live.view"}), 0, 0},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("GET", "/api/v1/system/info");
    r.User = c.u;
    Response w = run(s->Handler(), r);
    ASSERT_EQ(w.Status(), 200);
    auto j = body(w);
    EXPECT_EQ(j["product"], "Корванта VMS");
    EXPECT_EQ(j["version"], "2.0.4");
    EXPECT_EQ(j["params"], 61);
    EXPECT_EQ(j["channels"], c.channels);
    EXPECT_EQ(j["streaming"], c.streaming);
    EXPECT_GE(j["uptime_sec"].get<int>(), 0);
  }
}

}  // namespace
}  // namespace korvanta::api
