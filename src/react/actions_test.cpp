#include "react/actions.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/crypto.h"
#include "react/engine.h"
#include "react/peer_test_support.h"
#include "support/check.h"

namespace korvanta::react {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testpeer::Certificates;
using testpeer::Peer;
using testpeer::Script;

store::Event CameraEvent() {
  store::Event e;
  e.TS = base::Time::FromUTC(2026, 12, 15, 7, 5, 9, 123456000);
  e.Type = "motion";
  e.CameraID = "7c0a3a52-4d1e-4f43-9f0e-2f8a1e9b6c01";
  e.Severity = "info";
  e.Payload = {{"peak_percent", 12.5}};
  return e;
}

store::Reaction Rule(std::string action, store::JSONMap params) {
  store::Reaction r;
  r.ID = "5b7e0c1e-8c55-4e0b-a1c4-3d2f9a6b7e10";
  r.Name = "Ночной вход";
  r.EventType = "motion";
  r.Action = std::move(action);
  r.Params = std::move(params);
  return r;
}

// Runs the action through the engine's Run with the given trust.
std::string RunAction(const store::Reaction& r, const store::Event& e, const std::string& trust,
                      base::Duration limit = 20s) {
  Options o;
  o.trustFile = trust;
  o.list = [](base::Context, std::string) -> awaitable<std::vector<store::Reaction>> { co_return std::vector<store::Reaction>{}; };
  Engine engine(nullptr, nullptr, o);
  return ErrorOf([&] {
    base::RunSync(engine.Run(base::Context().WithTimeout(limit), r, e));
  });
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Mail, Compose) {
  struct Case {
    const char* name;
    store::JSONMap params;
    std::string host;
    int port;
    std::string error;  // empty: composed
  };
  const std::vector<Case> cases = {
      {"port after the host is cut off", {{"host", "h:587"}, {"to", "a@b"}}, "h", 25, ""},
      {"a trailing colon", {{"host", "h:"}, {"to", "a@b"}}, "h", 25, ""},
      {"port as a string is no number", {{"host", "h"}, {"to", "a@b"}, {"port", "587"}}, "h", 25, ""},
      {"fraction dropped", {{"host", "h"}, {"to", "a@b"}, {"port", 587.9}}, "h", 587, ""},
      {"IPv6 literal", {{"host", "::1"}, {"to", "a@b"}}, "::1", 25, ""},
      {"IPv6 with port", {{"host", "[::1]:2525"}, {"to", "a@b"}}, "::1", 25, ""},
      {"port 0", {{"host", "h"}, {"to", "a@b"}, {"port", 0}}, "", 0, "неверный порт 0"},
      {"port too large", {{"host", "h"}, {"to", "a@b"}, {"port", 65536}}, "", 0, "неверный порт 65536"},
      {"no host", {{"to", "a@b"}}, "", 0, kNoMailTarget},
      {"host not a string", {{"host", 5}, {"to", "a@b"}}, "", 0, kNoMailTarget},
      {"no recipient", {{"host", "h"}}, "", 0, kNoMailTarget},
      {"CR LF in the subject", {{"host", "h"}, {"to", "a@b"}, {"subject", "x\r\nBcc: c@d"}}, "", 0,
       "недопустимый символ в параметре subject"},
      {"LF in the host", {{"host", "h\nRSET"}, {"to", "a@b"}}, "", 0,
       "недопустимый символ в параметре host"},
      {"CR in the recipient", {{"host", "h"}, {"to", "a@b\r"}}, "", 0,
       "недопустимый символ в параметре to"},
      {"NUL in the password", {{"host", "h"}, {"to", "a@b"}, {"user", "u"}, {"pass", std::string("p\0q", 3)}},
       "", 0, "недопустимый символ в параметре pass"},
      {"LF in the user", {{"host", "h"}, {"to", "a@b"}, {"user", "u\n"}}, "", 0,
       "недопустимый символ в параметре user"},
      {"LF in the sender", {{"host", "h"}, {"to", "a@b"}, {"from", "a@b\n"}}, "", 0,
       "недопустимый символ в параметре from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mail m;
    std::string err = ErrorOf([&] { m = composeMail(Rule("email", c.params), CameraEvent()); });
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    EXPECT_EQ(err, "(no error)");
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.port, c.port);
  }
}

TEST(Mail, MessageText) {
  // The event time is written in the server's zone.
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  store::Event e = CameraEvent();
  Mail m = composeMail(Rule("email", {{"host", "mail.example:25"}, {"to", "a@x, b@y"},
                                      {"subject", "plain ascii"}}),
                       e);
  EXPECT_EQ(m.from, "korvanta@mail.example");
  EXPECT_EQ(m.to, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(m.message,
            "From: korvanta@mail.example\r\nTo: a@x, b@y\r\nSubject: plain ascii\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Событие: motion\r\nВремя: 15.12.2026 10:05:09\r\nВажность: info\r\n"
            "Правило: Ночной вход\r\nКамера: 7c0a3a52-4d1e-4f43-9f0e-2f8a1e9b6c01\r\n");
  e.CameraID.reset();
  m = composeMail(Rule("email", {{"host", "h"}, {"to", "a@x,, "}, {"from", "vms@h"}}), e);
  EXPECT_EQ(m.to, (std::vector<std::string>{"a@x", "", ""}));
  EXPECT_NE(m.message.find("From: vms@h\r\n"), std::string::npos);
  // "Корванта: motion" as one encoded word.
  EXPECT_NE(m.message.find("Subject: =?UTF-8?B?0JrQvtGA0LLQsNC90YLQsDogbW90aW9u?=\r\n"),
            std::string::npos);
  EXPECT_EQ(m.message.find("Камера"), std::string::npos);
  ::unsetenv("TZ");
  ::tzset();
}

// The whole exchange with a STARTTLS server whose certificate our test CA made.
TEST(Mail, StartTLSAndPlainAuthentication) {
  Certificates certs;
  Peer smtp({Script("smtp_peer.py"), "--cert", certs.cert, "--key", certs.key});
  const std::string subject = "Движение у входа";
  store::Reaction r = Rule("email", {{"host", "127.0.0.1"},
                                     {"port", smtp.Port()},
                                     {"to", " first@example.org ,second@example.org "},
                                     {"subject", subject},
                                     {"user", "operator"},
                                     {"pass", "s3cret"}});
  EXPECT_EQ(RunAction(r, CameraEvent(), certs.ca), "(no error)");
  ASSERT_TRUE(smtp.WaitFor("cmd", "CLOSED"));

  std::vector<std::string> cmds;
  for (auto& rec : smtp.Records()) cmds.push_back(rec["cmd"]);
  EXPECT_EQ(cmds, (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "CREDENTIALS",
                                            "MAIL", "RCPT", "RCPT", "DATA", "QUIT", "CLOSED"}));
  for (auto& rec : smtp.With("cmd", "EHLO")) EXPECT_EQ(rec["arg"], "localhost");
  auto auth = smtp.With("cmd", "AUTH");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["arg"], "PLAIN");
  EXPECT_EQ(auth[0]["tls"], true);
  auto cred = smtp.With("cmd", "CREDENTIALS");
  EXPECT_EQ(cred[0]["user"], "operator");
  EXPECT_EQ(cred[0]["password"], "s3cret");
  auto rcpt = smtp.With("cmd", "RCPT");
  EXPECT_EQ(rcpt[0]["arg"], "TO:<first@example.org>");
  EXPECT_EQ(rcpt[1]["arg"], "TO:<second@example.org>");
  const std::string mailFrom = smtp.With("cmd", "MAIL")[0]["arg"];
  EXPECT_EQ(mailFrom.rfind("FROM:<korvanta@127.0.0.1>", 0), 0u) << mailFrom;

  const std::string content = smtp.With("cmd", "DATA")[0]["content"];
  const auto blank = content.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(content.substr(0, blank + 2),
            "From: korvanta@127.0.0.1\r\nTo:  first@example.org ,second@example.org \r\n"
            "Subject: =?UTF-8?B?" + base::Base64Encode(subject) + "?=\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n");
  EXPECT_NE(content.find("Правило: Ночной вход\r\n"), std::string::npos);
}

TEST(Mail, CredentialsNeverCrossInTheClear) {
  Certificates certs;
  Certificates stranger;
  struct Case {
    const char* name;
    const char* bind;   // the peer's address
    bool tls;           // the peer offers STARTTLS
    std::string trust;  // roots the client trusts
    bool sent;          // the message went through
    bool auth;          // the peer saw AUTH
  };
  const std::vector<Case> cases = {
      {"untrusted certificate fails before AUTH", "127.0.0.1", true, stranger.ca, false, false},
      {"no STARTTLS elsewhere: never AUTH", "127.0.0.2", false, certs.ca, false, false},
      {"no STARTTLS on 127.0.0.1: AUTH in the clear", "127.0.0.1", false, certs.ca, true, true},
      {"STARTTLS elsewhere: AUTH over TLS", "127.0.0.2", true, certs.ca, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {Script("smtp_peer.py"), "--host", c.bind};
    if (c.tls) args.insert(args.end(), {"--cert", certs.cert, "--key", certs.key});
    Peer smtp(args);
    store::Reaction r = Rule("email", {{"host", c.bind},
                                       {"port", smtp.Port()},
                                       {"to", "a@example.org"},
                                       {"user", "operator"},
                                       {"pass", "s3cret"}});
    const std::string err = RunAction(r, CameraEvent(), c.trust);
    EXPECT_EQ(err == "(no error)", c.sent) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    // Everything the client said comes before the end of its connection.
    ASSERT_TRUE(smtp.WaitFor("cmd", "CLOSED"));
    EXPECT_EQ(smtp.With("cmd", "DATA").size(), c.sent ? 1u : 0u);
    EXPECT_EQ(smtp.With("cmd", "AUTH").empty(), !c.auth);
    EXPECT_EQ(smtp.With("cmd", "CREDENTIALS").empty(), !c.auth);
    if (!c.sent) {
      EXPECT_TRUE(smtp.With("cmd", "MAIL").empty());
    }
  }
}

TEST(Mail, LineBreakOpensNoConnection) {
  Peer smtp({Script("smtp_peer.py")});
  store::Reaction r = Rule("email", {{"host", "127.0.0.1"},
                                     {"port", smtp.Port()},
                                     {"to", "a@example.org"},
                                     {"subject", "hi\r\nBcc: all@example.org"}});
  EXPECT_EQ(RunAction(r, CameraEvent(), ""), "недопустимый символ в параметре subject");
  // A mail that goes through afterwards is the only client the peer saw.
  r.Params["subject"] = "hi";
  EXPECT_EQ(RunAction(r, CameraEvent(), ""), "(no error)");
  ASSERT_TRUE(smtp.WaitFor("cmd", "CLOSED"));
  EXPECT_EQ(smtp.With("cmd", "EHLO").size(), 1u);
  EXPECT_EQ(smtp.With("cmd", "DATA").size(), 1u);
}

// --- webhook ---

TEST(Webhook, Document) {
  store::Event e = CameraEvent();
  const std::string doc = webhookDocument(Rule("webhook", {}), e);
  EXPECT_EQ(doc,
            "{\"важность\":\"info\",\"время\":\"2026-12-15T07:05:09.123456Z\","
            "\"камера\":\"7c0a3a52-4d1e-4f43-9f0e-2f8a1e9b6c01\","
            "\"подробности\":{\"peak_percent\":12.5},\"правило\":\"Ночной вход\","
            "\"событие\":\"motion\"}");
  e.CameraID.reset();
  e.Payload.clear();
  const auto j = nlohmann::json::parse(webhookDocument(Rule("webhook", {}), e));
  EXPECT_TRUE(j["камера"].is_null());
  EXPECT_TRUE(j["подробности"].is_null());
}

struct WebhookCase {
  const char* name;
  std::string path;  // on the receiver
  std::string error;
  std::vector<std::string> seen;  // "METHOD /path" in order
};

void RunWebhookCases(Peer& web, const std::string& base, const std::string& trust,
                     Peer& other, const std::string& otherBase) {
  const std::vector<WebhookCase> cases = {
      {"204 succeeds", "/ok", "(no error)", {"POST /ok"}},
      {"same-host 302 is followed", "/redirect?to=/ok", "(no error)", {"POST /redirect", "GET /ok"}},
      {"same-host 307 posts again", "/temporary?to=" + base + "/ok", "(no error)",
       {"POST /temporary", "POST /ok"}},
      {"302 elsewhere is the answer", "/redirect?to=" + otherBase + "/ok", "ответ 302",
       {"POST /redirect"}},
      {"302 to another scheme is the answer", "/redirect?to=file:///etc/passwd", "ответ 302",
       {"POST /redirect"}},
      {"404", "/missing", "ответ 404", {"POST /missing"}},
  };
  std::size_t before = 0;
  for (const WebhookCase& c : cases) {
    SCOPED_TRACE(c.name);
    store::Reaction r = Rule("webhook", {{"url", base + c.path}, {"token", "t0k"}});
    EXPECT_EQ(RunAction(r, CameraEvent(), trust), c.error);
    // The receiver's lines come through a pipe of their own.
    testing::Eventually([&] { return web.Records().size() >= before + c.seen.size(); });
    auto recs = web.Records();
    std::vector<std::string> seen;
    for (std::size_t i = before; i < recs.size(); ++i) {
      seen.push_back(recs[i]["method"].get<std::string>() + " " + recs[i]["path"].get<std::string>());
    }
    before = recs.size();
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_TRUE(other.Records().empty());
  auto first = web.Records().at(0);
  EXPECT_EQ(first["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(first["authorization"], "Bearer t0k");
  EXPECT_EQ(first["body"], webhookDocument(Rule("webhook", {}), CameraEvent()));
}

TEST(Webhook, PlainReceiver) {
  Peer web({Script("http_peer.py")});
  Peer other({Script("http_peer.py"), "--host", "127.0.0.2"});
  RunWebhookCases(web, "http://127.0.0.1:" + std::to_string(web.Port()), "", other,
                  "http://127.0.0.2:" + std::to_string(other.Port()));
}

TEST(Webhook, TLSReceiver) {
  Certificates certs;
  Peer web({Script("http_peer.py"), "--cert", certs.cert, "--key", certs.key});
  Peer other({Script("http_peer.py"), "--host", "127.0.0.2", "--cert", certs.cert, "--key",
              certs.key});
  const std::string base = "https://127.0.0.1:" + std::to_string(web.Port());
  RunWebhookCases(web, base, certs.ca, other,
                  "https://127.0.0.2:" + std::to_string(other.Port()));
  // Without our CA the system's roots decide: the peer is not trusted.
  const std::string err =
      RunAction(Rule("webhook", {{"url", base + "/ok"}}), CameraEvent(), "");
  EXPECT_NE(err, "(no error)");
  EXPECT_EQ(err.rfind("Post ", 0), 0u) << err;
}

TEST(Webhook, Refusals) {
  Peer web({Script("http_peer.py")});
  const std::string port = std::to_string(web.Port());
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    const char* name;
    store::JSONMap params;
    std::string error;  // the message begins with it
  };
  const std::vector<Case> cases = {
      {"no url", {}, kNoAddress},
      {"url not a string", {{"url", 5}}, kNoAddress},
      {"file URL", {{"url", "file:///etc/hostname"}}, "адрес вебхука должен быть адресом http или https"},
      {"other scheme", {{"url", "gopher://127.0.0.1:" + port + "/"}},
       "адрес вебхука должен быть адресом http или https"},
      {"no scheme", {{"url", "127.0.0.1:" + port}}, "адрес вебхука должен быть адресом http или https"},
      {"line break in the token", {{"url", "http://127.0.0.1:" + port + "/ok"}, {"token", "a\r\nX: y"}},
       "недопустимый символ в параметре token"},
      {"refused connection, userinfo hidden",
       {{"url", "http://user:hunter2@127.0.0.1:" + closed + "/ok"}},
       "Post \"http://127.0.0.1:" + closed + "/ok\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = RunAction(Rule("webhook", c.params), CameraEvent(), "");
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(web.Records().empty());
}

TEST(Webhook, SilentReceiverEndsWithTheContext) {
  Peer web({Script("http_peer.py")});
  const std::string url = "http://127.0.0.1:" + std::to_string(web.Port()) + "/silent";
  EXPECT_EQ(RunAction(Rule("webhook", {{"url", url}}), CameraEvent(), "", 1s),
            "Post \"" + url + "\": context deadline exceeded");
}

// --- preset ---

struct Moves : PTZ {
  std::mutex mu;
  std::vector<std::string> got;
  awaitable<void> GotoPreset(base::Context, std::string camera, std::string preset) override {
    std::lock_guard lk(mu);
    got.push_back(camera + "/" + preset);
    co_return;
  }
};

TEST(Preset, Moves) {
  auto ptz = std::make_shared<Moves>();
  Options o;
  Engine with(nullptr, ptz, o);
  Engine without(nullptr, nullptr, o);
  store::Event noCamera = CameraEvent();
  noCamera.CameraID.reset();
  struct Case {
    const char* name;
    Engine* engine;
    store::JSONMap params;
    store::Event event;
    std::string error;
    std::string moved;
  };
  const std::vector<Case> cases = {
      {"the rule's camera for an event without camera", &with,
       {{"preset", "door"}, {"camera", "cam-b"}}, noCamera, "(no error)", "cam-b/door"},
      {"the event's camera", &with, {{"preset", "gate"}}, CameraEvent(), "(no error)",
       *CameraEvent().CameraID + "/gate"},
      {"no driver", &without, {{"preset", "door"}}, CameraEvent(), kNoPTZ, ""},
      {"no preset", &with, {{"preset", 3}}, CameraEvent(), kNoPreset, ""},
      {"no camera at all", &with, {{"preset", "door"}}, noCamera, kNoCamera, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptz->got.clear();
    EXPECT_EQ(ErrorOf([&] {
                base::RunSync(c.engine->Run(base::Context(), Rule("preset", c.params), c.event));
              }),
              c.error);
    EXPECT_EQ(ptz->got, c.moved.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.moved});
  }
}

}  // namespace
}  // namespace korvanta::react
