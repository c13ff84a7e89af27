// The stream protocol from the server recording the test camera, spoken by
// a client of the tests' own over a loopback WebSocket: live streams,
// hostile input, budgets and archive playback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/process.h"
#include "base/time.h"
#include "loopback_test_support.h"
#include "server_process_test.h"
#include "recorder/segmenter.h"
#include "store/cameras.h"
#include "store/segments.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/media.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"
#include "support/wsclient.h"

namespace korvanta::server {
namespace {

using namespace looptest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::uint64_t le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// One binary message as the client reads it.
struct Bin {
  int kind = 0, flags = 0, stream = 0;
  std::uint32_t length = 0;
  std::int64_t micros = 0, micros2 = 0;
  std::uint64_t generation = 0;
  std::string payload;
  std::chrono::steady_clock::time_point arrived;
};

Bin parse(const std::string& d) {
  Bin b;
  b.kind = static_cast<std::uint8_t>(d[0]);
  b.flags = static_cast<std::uint8_t>(d[1]);
  b.stream = static_cast<int>(le(d, 2, 2));
  b.length = static_cast<std::uint32_t>(le(d, 4, 4));
  b.micros = static_cast<std::int64_t>(le(d, 8, 8));
  b.micros2 = static_cast<std::int64_t>(le(d, 16, 8));
  std::size_t at = 24;
  if (b.flags & 0x08) {
    b.generation = le(d, 24, 8);
    at = 32;
  }
  b.payload = d.substr(at);
  b.arrived = std::chrono::steady_clock::now();
  return b;
}

// The stream protocol client of these tests.
class Client {
 public:
  // rcvbuf above 0 shrinks the client's receive buffer.
  Client(int port, const std::string& token, int rcvbuf = 0)
      : ws_(port, "/stream/vsp?token=" + token, testing::WSClient::With(false, "", "", rcvbuf)) {}
  int Status() const { return ws_.Status(); }
  const std::string& Body() const { return ws_.Body(); }
  bool Send(const std::string& text) { return ws_.Send(text); }
  bool Send(const json& j) { return ws_.Send(j.dump()); }
  void Drop() { ws_.Drop(); }
  bool WaitClosed() { return ws_.WaitClosed(); }
  testing::WSClient& WS() { return ws_; }

  // The next text message within the bound; binary ones before it are kept.
  std::optional<std::string> Text(std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto m = ws_.Next(left);
      if (!m) return std::nullopt;
      if (!m->binary) return m->data;
      bins.push_back(parse(m->data));
    }
  }
  std::optional<json> JSON(std::chrono::milliseconds bound = 10s) {
    auto t = Text(bound);
    if (!t) return std::nullopt;
    return json::parse(*t);
  }
  // The next message of any kind.
  std::optional<testing::WSClient::Message> Any(std::chrono::milliseconds bound = 10s) {
    return ws_.Next(bound);
  }

  std::vector<Bin> bins;

 private:
  testing::WSClient ws_;
};

class VSP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    testing::CameraOptions co;
    co.fps = 25;
    co.gop = 25;
    s_->camera.emplace(co);
    s_->id = base::RunSync(store::AddCamera(s_->db.Ctx(), s_->db.DB(), "Вход", "127.0.0.1",
                                            {{"main", s_->camera->Url()}}));
    base::RunSync(store::SetOverride(s_->db.Ctx(), s_->db.DB(), "system", "",
                                     "resources.sockets", config::Value(6), std::nullopt));
    base::RunSync(store::SetOverride(s_->db.Ctx(), s_->db.DB(), "system", "", "update.url",
                                     config::Value(""), std::nullopt));
    s_->port = freePort();
    s_->server = StartServer(s_->dir.path(), s_->db.DSN(), s_->port);
    ASSERT_TRUE(s_->server->Listening()) << s_->server->Log();
    s_->token = login();
    ASSERT_FALSE(s_->token.empty()) << s_->server->Log();
    // Some seconds of archive to play.
    ASSERT_TRUE(testing::Eventually(
        [] {
          auto v = s_->db.SQL().Value(
              "SELECT coalesce(extract(epoch FROM max(ts_end) - min(ts_start)), 0) >= 6 "
              "FROM segments WHERE frame_count > 0 AND size_bytes > 0");
          return v && *v == "t";
        },
        60s))
        << s_->server->Log();
    s_->first = base::ParseRFC3339(*s_->db.SQL().Value(
        "SELECT to_char(min(ts_start) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "FROM segments"));
  }
  static void TearDownTestSuite() {
    s_->server->Terminate();
    s_->server->Wait();
    delete s_;
  }

  static std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>(s_->port, s_->token);
    EXPECT_EQ(c->Status(), 101) << c->Body();
    return c;
  }
  static std::string at(base::Time t) { return base::FormatRFC3339Nano(t); }
  // A fresh session of admin; empty when the sign-in failed.
  static std::string login() {
    std::string password;
    std::ifstream(s_->dir.path() + "/admin-password") >> password;
    auto out = sh("curl -s -i -X POST -H 'Content-Type: application/json' -d "
                  "'{\"username\":\"admin\",\"password\":\"" + password + "\"}' " +
                  s_->base() + "/api/v1/auth/login");
    const std::string key = "korvanta_session=";
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return out.substr(at, out.find_first_of(";\r\n", at) - at);
  }
  // frames at 25 fps from start, a group of 25 each; the first picture is
  // big bytes when that is above 0, every other one each bytes.
  static void recordArchive(const std::string& camera, base::Time start, int frames,
                            std::size_t big = 0, std::size_t each = 600);
  static std::string archiveCamera(const std::string& name);

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::optional<testing::TestCamera> camera;
    std::string id, token;
    int port = 0;
    base::Time first;
    std::unique_ptr<ServerProcess> server;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  };
  static Shared* s_;
};

VSP::Shared* VSP::s_ = nullptr;

TEST_F(VSP, LiveListSubscribeHeartbeatUnsubscribe) {
  auto c = connect();
  ASSERT_TRUE(testing::Eventually(
      [&] {
        c->Send(json{{"cmd", "list"}});
        auto l = c->JSON();
        if (!l || (*l)["channels"].size() != 1) return false;
        const json& ch = (*l)["channels"][0];
        return ch["camera"] == s_->id && ch["name"] == "Вход" && ch["state"] == "streaming" &&
               ch["fps"].get<double>() >= 20 && ch["fps"].get<double>() <= 30 &&
               ch["kbps"].get<std::int64_t>() > 0 && ch["has_sub"] == false;
      },
      20s));

  c->Send(R"({"cmd":"subscribe","stream_id":1,"generation":7,"camera":")" + s_->id + R"("})");
  // The reply comes before every frame.
  auto first = c->Any();
  ASSERT_TRUE(first && !first->binary);
  EXPECT_EQ(first->data, R"({"cmd":"subscribe","stream_id":1,"ok":true,"camera":")" + s_->id +
                             R"(","name":"Вход","quality":"main"})");
  std::vector<Bin> frames;
  bool heartbeat = false;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 6500ms && !(heartbeat && frames.size() > 60)) {
    auto m = c->Any(2s);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->binary) << m->data;
    Bin b = parse(m->data);
    if (b.kind == 4) {
      EXPECT_EQ(m->data.size(), 24u);
      EXPECT_EQ(b.flags, 0);
      EXPECT_EQ(b.stream, 1);
      EXPECT_EQ(b.length, 0u);
      EXPECT_EQ(b.micros, 0);
      EXPECT_EQ(b.micros2, 0);
      heartbeat = true;
      continue;
    }
    EXPECT_EQ(b.kind, 1);
    EXPECT_EQ(b.stream, 1);
    EXPECT_EQ(b.generation, 7u);
    EXPECT_EQ(b.length, m->data.size() - 24);
    EXPECT_EQ(b.micros, b.micros2);
    frames.push_back(std::move(b));
  }
  EXPECT_TRUE(heartbeat) << "no heartbeat within 6 s";
  ASSERT_GT(frames.size(), 30u);
  EXPECT_EQ(frames[0].flags, 0x0d) << "the preroll starts at the ring's keyframe";
  std::size_t pre = 0;
  while (pre < frames.size() && (frames[pre].flags & 0x04)) ++pre;
  ASSERT_LT(pre, frames.size());
  EXPECT_GT(frames[pre].micros, frames[pre - 1].micros);

  // The payloads as Annex B decode.
  std::string annexB;
  for (const auto& f : frames) {
    for (std::size_t p = 0; p + 4 <= f.payload.size();) {
      const std::size_t n = (static_cast<std::size_t>(static_cast<std::uint8_t>(f.payload[p])) << 24) |
                            (static_cast<std::size_t>(static_cast<std::uint8_t>(f.payload[p + 1])) << 16) |
                            (static_cast<std::size_t>(static_cast<std::uint8_t>(f.payload[p + 2])) << 8) |
                            static_cast<std::uint8_t>(f.payload[p + 3]);
      ASSERT_LE(p + 4 + n, f.payload.size());
      annexB.append("\0\0\0\1", 4);
      annexB.append(f.payload, p + 4, n);
      p += 4 + n;
    }
  }
  const std::string file = s_->dir.path() + "/live.h264";
  std::ofstream(file, std::ios::binary) << annexB;
  base::ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-f", "h264", "-i", file, "-f", "null", "-"};
  o.timeout = 60s;
  auto dec = base::RunProcess(base::Context(), o);
  EXPECT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.err, "");

  c->Send(json{{"cmd", "unsubscribe"}, {"stream_id", 1}});
  auto r = c->Text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"cmd":"unsubscribe","stream_id":1,"ok":true})");
  c->bins.clear();
  std::this_thread::sleep_for(1500ms);
  c->Send(json{{"cmd", "list"}});
  ASSERT_TRUE(c->Text());
  for (const auto& b : c->bins) EXPECT_EQ(b.flags & 0x08, 0) << "a tagged frame after its reply";
}

TEST_F(VSP, HostileCommandsAreAnsweredAndTheConnectionStays) {
  auto c = connect();
  const std::string id = s_->id;
  struct Case {
    std::string send;
    std::string want;  // empty: no answer
    bool binary = false;
  };
  const Case cases[] = {
      {"not json", R"({"cmd":"error","ok":false,"error":"неразборчивая команда"})"},
      {R"({"cmd":"dance","stream_id":4})", R"({"cmd":"dance","ok":false,"error":"неизвестная команда"})"},
      {R"({"cmd":"list","stream_id":70000})", R"({"cmd":"error","ok":false,"error":"неразборчивая команда"})"},
      {R"({"cmd":"seek","stream_id":3,"at":"2026-01-01T00:00:00Z"})",
       R"({"cmd":"seek","stream_id":3,"ok":false,"error":"архив на этом потоке не проигрывается"})"},
      {R"({"cmd":"unsubscribe","stream_id":9})", R"({"cmd":"unsubscribe","stream_id":9,"ok":false})"},
      {R"({"cmd":"play","stream_id":4,"camera":")" + id + R"(","at":"yesterday"})",
       R"({"cmd":"play","stream_id":4,"ok":false,"error":"неразборчивое время начала"})"},
      {R"({"cmd":"subscribe","stream_id":5,"camera":"00000000-0000-4000-8000-000000000000"})",
       R"({"cmd":"subscribe","stream_id":5,"ok":false,"error":"канал не найден"})"},
      {"\x01\x02\x03", "", true},
      {R"({"CMD":"pause","STREAM_ID":6,"paused":true})",
       R"({"cmd":"pause","stream_id":6,"ok":false,"error":"архив на этом потоке не проигрывается"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->WS().Send(k.send, k.binary)) << k.send;
    if (k.want.empty()) continue;
    auto got = c->Text();
    ASSERT_TRUE(got) << k.send;
    EXPECT_EQ(*got, k.want) << k.send;
  }
  c->Send(json{{"cmd", "list"}});
  auto l = c->JSON();
  ASSERT_TRUE(l) << "the connection ended";
  EXPECT_EQ((*l)["cmd"], "list");

  // A page of another site may not use the session.
  testing::WSClient foreign(s_->port, "/stream/vsp?token=" + s_->token,
                            testing::WSClient::With(false, "Origin", "http://evil.example"));
  EXPECT_EQ(foreign.Status(), 403);
  EXPECT_EQ(foreign.Body(), "источник запроса не совпадает с адресом сервера\n");
}

// A raw upgrade, so frames can lie about their length.
int rawUpgrade(int port, const std::string& token) {
  const int fd = dial(port);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /stream/vsp?token=" + token +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
  EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
  return fd;
}

// True when the server ends the connection within the bound.
bool ends(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(VSP, OversizedOrTornMessagesEndOnlyTheirConnection) {
  auto bystander = connect();
  struct Case {
    const char* name;
    std::string frame;
    bool shut;  // the client stops sending (half-close)
  };
  const std::string mask = "\x01\x02\x03\x04";
  auto header = [&](std::uint64_t len) {
    std::string h = "\x82";
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>(len >> (8 * i));
    return h + mask;
  };
  const Case cases[] = {
      {"2^62 bytes announced", header(1ULL << 62), false},
      {"9 MiB announced", header(9ULL << 20) + std::string(1000, 'x'), false},
      {"cut off mid-frame", header(100) + std::string(10, 'x'), true},
  };
  for (const auto& k : cases) {
    const int fd = rawUpgrade(s_->port, s_->token);
    ::send(fd, k.frame.data(), k.frame.size(), MSG_NOSIGNAL);
    if (k.shut) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ends(fd)) << k.name;
    ::close(fd);
  }
  // A real 9 MiB message as well.
  auto big = connect();
  big->WS().Send(std::string(9 << 20, '{'));
  EXPECT_TRUE(big->WaitClosed());
  bystander->Send(json{{"cmd", "list"}});
  auto l = bystander->JSON();
  ASSERT_TRUE(l) << "the bystander's connection ended";
  EXPECT_EQ((*l)["cmd"], "list");
}

std::size_t openFiles(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(VSP, DroppedConnectionsGiveTheirSocketsBack) {
  const std::size_t before = openFiles(s_->server->Pid());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < 5; ++i) {
      auto c = connect();
      c->Send(json{{"cmd", "subscribe"}, {"stream_id", 1}, {"camera", s_->id}});
      c->Send(json{{"cmd", "play"}, {"stream_id", 2}, {"camera", s_->id}, {"at", at(s_->first)}});
      auto r1 = c->Text();
      auto r2 = c->Text();
      ASSERT_TRUE(r1 && r2);
      EXPECT_NE(r2->find("\"ok\":true"), std::string::npos) << *r2;
      cs.push_back(std::move(c));
    }
    for (auto& c : cs) c->Drop();
  }
  // Six connect once the server has seen the drops; a seventh is refused.
  std::vector<std::unique_ptr<Client>> six;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        while (six.size() < 6) {
          auto c = std::make_unique<Client>(s_->port, s_->token);
          if (c->Status() != 101) return false;
          six.push_back(std::move(c));
        }
        return true;
      },
      30s));
  Client seventh(s_->port, s_->token);
  EXPECT_EQ(seventh.Status(), 503);
  EXPECT_EQ(seventh.Body(), "лимит потоковых соединений исчерпан\n");
  six.clear();
  EXPECT_TRUE(testing::Eventually(
      [&] { return openFiles(s_->server->Pid()) <= before + 2; }, 30s))
      << openFiles(s_->server->Pid()) << " files open, " << before << " before";
}

// Frames and reports of a player until the bound or enough frames.
struct Played {
  std::vector<Bin> frames;
  std::vector<json> reports;
};
Played collect(Client& c, std::size_t frames, std::chrono::milliseconds bound) {
  Played p;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (p.frames.size() < frames) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto m = c.Any(left);
    if (!m) break;
    if (m->binary) {
      p.frames.push_back(parse(m->data));
    } else {
      p.reports.push_back(json::parse(m->data));
    }
  }
  return p;
}

// Everything that arrives within wait (a list's answer marks its end: a
// read that times out gives the connection up).
Played gather(Client& c, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  c.Send(json{{"cmd", "list"}});
  Played p;
  for (auto& b : c.bins) p.frames.push_back(std::move(b));
  c.bins.clear();
  for (;;) {
    auto m = c.Any(10s);
    if (!m) break;
    if (m->binary) {
      p.frames.push_back(parse(m->data));
      continue;
    }
    json j = json::parse(m->data);
    if (j["cmd"] == "list") break;
    p.reports.push_back(std::move(j));
  }
  return p;
}

TEST_F(VSP, PlaybackPacesSeeksPausesAndEnds) {
  auto c = connect();
  c->Send(json{{"cmd", "play"}, {"stream_id", 2}, {"generation", 3}, {"camera", s_->id},
               {"at", at(s_->first)}, {"speed", 4}});
  auto r = c->Text();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"cmd":"play","stream_id":2,"ok":true,"camera":")" + s_->id + R"("})");
  Played p = collect(*c, 60, 20s);
  ASSERT_EQ(p.frames.size(), 60u);
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    EXPECT_EQ(p.frames[i].generation, 3u);
    EXPECT_EQ(p.frames[i].stream, 2);
    if (i > 0) {
      EXPECT_GT(p.frames[i].micros, p.frames[i - 1].micros);
    }
  }
  EXPECT_EQ(p.frames[0].flags & 0x01, 0x01);
  // 4x: the media span goes out in a quarter of its time, never faster.
  const auto media = std::chrono::microseconds(p.frames.back().micros - p.frames[1].micros);
  const auto wall = p.frames.back().arrived - p.frames[1].arrived;
  EXPECT_GE(wall, media / 4 - 50ms);
  EXPECT_LT(wall, media / 4 * 3 + 1s);
  std::vector<std::int64_t> playing;
  // Copies: a member a report lacks reads as null, not past the end.
  for (json j : p.reports) {
    EXPECT_EQ(j["cmd"], "position") << j.dump();
    EXPECT_EQ(j["generation"], 3) << j.dump();
    if (j["state"] == "playing") playing.push_back(base::ParseRFC3339(j["at"].get<std::string>()).UnixMicro());
  }
  for (std::size_t i = 1; i < playing.size(); ++i) {
    // 250 ms of wall time at 4x is a second of media.
    EXPECT_GE(playing[i] - playing[i - 1], 960'000) << i;
  }

  // A seek with generation 4: nothing of 3 after its reply; the keyframe
  // before the target first.
  const base::Time target = base::Time::FromUnixNano(p.frames[5].micros * 1000) + 1500ms;
  c->Send(json{{"cmd", "seek"}, {"stream_id", 2}, {"generation", 4}, {"at", at(target)}});
  auto sr = c->Text();
  ASSERT_TRUE(sr);
  EXPECT_EQ(*sr, R"({"cmd":"seek","stream_id":2,"ok":true})");
  c->bins.clear();
  Played q = collect(*c, 10, 10s);
  ASSERT_FALSE(q.frames.empty());
  for (const auto& f : q.frames) EXPECT_EQ(f.generation, 4u);
  EXPECT_EQ(q.frames[0].flags & 0x01, 0x01);
  EXPECT_LE(q.frames[0].micros, target.UnixMicro());
  EXPECT_GT(q.frames[0].micros, target.UnixMicro() - 1'100'000);

  // Pause: "paused", then silence.
  c->Send(json{{"cmd", "pause"}, {"stream_id", 2}, {"paused", true}});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto j = c->JSON(1s);
        return j && (*j)["cmd"] == "position" && (*j)["state"] == "paused";
      },
      10s));
  c->bins.clear();
  Played quiet = gather(*c, 1500ms);
  EXPECT_TRUE(quiet.frames.empty());

  // A seek while paused: one keyframe and "paused" at its time.
  c->Send(json{{"cmd", "seek"}, {"stream_id", 2}, {"generation", 5}, {"at", at(target)}});
  Played one = gather(*c, 2500ms);
  std::string seen;
  for (const auto& j : one.reports) seen += j.dump() + "\n";
  ASSERT_EQ(one.frames.size(), 1u) << seen;
  const Bin k = one.frames[0];
  EXPECT_EQ(k.generation, 5u);
  EXPECT_EQ(k.flags & 0x01, 0x01);
  bool pausedAtFrame = false;
  for (json j : one.reports) {
    if (j["cmd"] == "position" && j["state"] == "paused" &&
        base::ParseRFC3339(j["at"].get<std::string>()).UnixMicro() == k.micros) {
      pausedAtFrame = true;
    }
  }
  EXPECT_TRUE(pausedAtFrame) << one.reports.size();

  // A seek past the end: one "eof" at that moment.
  c->Send(json{{"cmd", "pause"}, {"stream_id", 2}, {"paused", false}});
  const base::Time later = base::Time::Now() + 1h;
  c->Send(json{{"cmd", "seek"}, {"stream_id", 2}, {"generation", 6}, {"at", at(later)}});
  Played end = gather(*c, 3500ms);
  int eofs = 0;
  for (json j : end.reports) {
    if (j["state"] == "eof") {
      ++eofs;
      EXPECT_EQ(j["at"], at(later));
      EXPECT_EQ(j["generation"], 6);
    }
  }
  EXPECT_EQ(eofs, 1);
  for (const auto& f : end.frames) EXPECT_NE(f.generation, 6u);

  c->Send(json{{"cmd", "play"}, {"stream_id", 3}, {"camera", s_->id}, {"at", at(later)}});
  // The answer waits on catalogue queries; a loaded machine can hold those
  // up for seconds.
  auto pr = c->Text(30s);
  ASSERT_TRUE(pr);
  EXPECT_EQ(*pr, R"({"cmd":"play","stream_id":3,"ok":false,"error":"в архиве нет записи с этого момента"})");
}

TEST_F(VSP, PlaybackAtSixteenAndFollowingTheRecording) {
  auto c = connect();
  c->Send(json{{"cmd", "play"}, {"stream_id", 7}, {"camera", s_->id}, {"at", at(s_->first)},
               {"speed", 100}});
  ASSERT_TRUE(c->Text());
  Played p = collect(*c, 100, 20s);
  ASSERT_EQ(p.frames.size(), 100u);
  // From the first frame, which goes out as the pace is set: the next
  // ones wait for the gather (up to a picture's time late by design), and
  // a floor from them would leave little room for a busy machine.
  const auto media = std::chrono::microseconds(p.frames.back().micros - p.frames[0].micros);
  const auto wall = p.frames.back().arrived - p.frames[0].arrived;
  EXPECT_GE(wall, media / 16 - 50ms) << "100 is played at 16";

  // Near the live edge playback follows the recording as it grows. The
  // edge is the catalogue's confirmed end, which trails the clock by up to
  // a commit interval and a group, and more on a loaded machine.
  const base::Time from =
      base::ParseRFC3339(*s_->db.SQL().Value(
          "SELECT to_char(max(ts_end) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
          "FROM segments WHERE camera_id = $1 AND size_bytes > 0",
          {s_->id})) -
      1s;
  c->Send(json{{"cmd", "unsubscribe"}, {"stream_id", 7}});
  c->Send(json{{"cmd", "play"}, {"stream_id", 8}, {"camera", s_->id}, {"at", at(from)}});
  std::optional<std::string> r;
  do {
    r = c->Text();
  } while (r && r->find(R"("cmd":"play")") == std::string::npos);
  ASSERT_TRUE(r);
  ASSERT_NE(r->find("\"ok\":true"), std::string::npos) << *r;
  const auto started = base::Time::Now();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        Played q = gather(*c, 500ms);
        for (const auto& f : q.frames) {
          if (f.stream == 8 && f.micros > started.UnixMicro() + 2'000'000) return true;
        }
        return false;
      },
      30s));
}


// A recording of a camera the server does not run, written into the
// server's pool and catalogued as the recorder would: frames 40 ms apart
// from start, a keyframe every 25; the first keyframe's picture is big
// bytes long when big is set.
void VSP::recordArchive(const std::string& camera, base::Time start, int frames,
                        std::size_t big, std::size_t each) {
  auto& sql = s_->db.SQL();
  recorder::Config c;
  c.Root = *sql.Value("SELECT path FROM storage_pools ORDER BY priority LIMIT 1");
  c.PoolID = *sql.Value("SELECT id FROM storage_pools WHERE path = $1", {c.Root});
  c.CameraID = camera;
  c.MaxDuration = 600s;
  recorder::Segment seg;
  {
    recorder::Segmenter w([&](const recorder::Segment& got) { seg = got; }, c);
    for (int i = 0; i < frames; ++i) {
      ingest::Frame f;
      f.PTS = start + i * 40ms;
      f.Keyframe = i % 25 == 0;
      media::Bytes picture(i == 0 && big > 0 ? big : each, static_cast<std::uint8_t>(i));
      picture[0] = f.Keyframe ? 0x65 : 0x41;
      if (f.Keyframe) {
        f.NALUs.emplace_back(testing::kRealSps);
        f.NALUs.emplace_back(testing::kRealPps);
      }
      f.NALUs.emplace_back(std::move(picture));
      for (const auto& n : f.NALUs) f.Bytes += static_cast<std::int64_t>(n.size());
      w.Write(f);
    }
    w.Close();
  }
  ASSERT_FALSE(seg.Path.empty());
  store::SegmentRecord r;
  r.CameraID = camera;
  r.PoolID = c.PoolID;
  r.Start = seg.Start;
  r.End = seg.End;
  r.Path = seg.Path;
  r.Bytes = seg.Bytes;
  r.Frames = static_cast<int>(seg.Frames);
  r.Keyframes = static_cast<int>(seg.Keyframes);
  base::RunSync(store::InsertSegment(s_->db.Ctx(), s_->db.DB(), r));
}

// A camera known to the catalogue only: the server runs no channel of it.
std::string VSP::archiveCamera(const std::string& name) {
  return *s_->db.SQL().Value(
      "INSERT INTO cameras (name, host, enabled) VALUES ($1, '127.0.0.1', false) RETURNING id",
      {name});
}

// Two recordings 2 h apart, the second overlapped by a third: 16x plays
// to the gap's edge and waits there with the next recording's first frame
// in hand, without an "eof" (a speed change sends it at once); the
// overlap neither repeats a frame nor goes back; a seek into the gap
// starts at the next recording's first frame.
TEST_F(VSP, PlaybackCrossesAGapOfHours) {
  const std::string cam = archiveCamera("Разрыв");
  const base::Time t0 = base::Time::Now().Truncate(1s) - 3h;
  recordArchive(cam, t0, 50);
  recordArchive(cam, t0 + 2h, 50);
  recordArchive(cam, t0 + 2h + 1s, 50);  // its first second overlaps the one before

  auto c = connect();
  c->Send(json{{"cmd", "play"}, {"stream_id", 1}, {"generation", 1}, {"camera", cam},
               {"at", at(t0)}, {"speed", 16}});
  auto r = c->Text();
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, R"({"cmd":"play","stream_id":1,"ok":true,"camera":")" + cam + R"("})");
  Played before = collect(*c, 50, 10s);
  ASSERT_EQ(before.frames.size(), 50u);
  EXPECT_EQ(before.frames.back().micros, (t0 + 49 * 40ms).UnixMicro());
  // 2 h at 16x is 450 s away: the player waits with the frame, it has not
  // run out of archive.
  Played waiting = gather(*c, 2s);
  EXPECT_TRUE(waiting.frames.empty());
  for (json j : waiting.reports) EXPECT_NE(j["state"], "eof") << j.dump();

  c->Send(json{{"cmd", "speed"}, {"stream_id", 1}, {"speed", 16}});
  Played after = collect(*c, 75, 10s);
  std::string seen;
  for (const auto& j : after.reports) seen += j.dump() + "\n";
  ASSERT_EQ(after.frames.size(), 75u) << seen;
  EXPECT_EQ(after.frames[0].micros, (t0 + 2h).UnixMicro());
  EXPECT_EQ(after.frames[0].flags & 0x01, 0x01);
  for (std::size_t i = 1; i < after.frames.size(); ++i) {
    ASSERT_EQ(after.frames[i].micros - after.frames[i - 1].micros, 40'000) << i;
  }
  EXPECT_EQ(after.frames.back().micros, (t0 + 2h + 1s + 49 * 40ms).UnixMicro());
  for (json j : after.reports) {
    if (j["cmd"] == "speed") continue;
    EXPECT_NE(j["state"], "eof") << "before the last frame: " << j.dump();
  }

  c->Send(json{{"cmd", "seek"}, {"stream_id", 1}, {"generation", 2}, {"at", at(t0 + 1h)}});
  Played seek = gather(*c, 1500ms);
  std::vector<Bin> fresh;
  for (auto& f : seek.frames) {
    if (f.generation == 2) fresh.push_back(f);
  }
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].micros, (t0 + 2h).UnixMicro());
  EXPECT_EQ(fresh[0].flags & 0x01, 0x01);
}

// Six players and live streams on one connection and more on a second,
// each of its own generation: every stream gets its own frames, in order,
// from its own start.
TEST_F(VSP, ManyPlayersAndLiveStreamsAtOnce) {
  struct Stream {
    int id;
    bool live;
    base::Time from;  // of a player
  };
  std::vector<std::vector<Stream>> plan(2);
  for (int i = 0; i < 6; ++i) plan[0].push_back({10 + i, false, s_->first + i * 400ms});
  plan[0].push_back({30, true, {}});
  plan[0].push_back({31, true, {}});
  for (int i = 0; i < 3; ++i) plan[1].push_back({40 + i, false, s_->first + i * 700ms});
  plan[1].push_back({50, true, {}});

  std::vector<std::unique_ptr<Client>> cs;
  for (const auto& streams : plan) {
    auto c = connect();
    for (const auto& st : streams) {
      if (st.live) {
        c->Send(json{{"cmd", "subscribe"}, {"stream_id", st.id}, {"generation", st.id},
                     {"camera", s_->id}});
      } else {
        c->Send(json{{"cmd", "play"}, {"stream_id", st.id}, {"generation", st.id},
                     {"camera", s_->id}, {"at", at(st.from)}, {"speed", 2}});
      }
    }
    cs.push_back(std::move(c));
  }
  // Each connection read by its own thread for the same 3 s.
  std::vector<Played> got(cs.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      readers.emplace_back([&, i] { got[i] = collect(*cs[i], 100000, 3s); });
    }
  }
  for (std::size_t k = 0; k < plan.size(); ++k) {
    int replies = 0;
    for (json j : got[k].reports) {
      if (j["cmd"] == "play" || j["cmd"] == "subscribe") {
        EXPECT_EQ(j["ok"], true) << j.dump();
        ++replies;
      }
    }
    EXPECT_EQ(replies, static_cast<int>(plan[k].size()));
    std::map<int, std::vector<const Bin*>> byStream;
    for (const auto& f : got[k].frames) {
      if (f.kind == 4) continue;  // heartbeats
      byStream[f.stream].push_back(&f);
    }
    EXPECT_EQ(byStream.size(), plan[k].size()) << "connection " << k;
    for (const auto& st : plan[k]) {
      const auto& fs = byStream[st.id];
      ASSERT_GE(fs.size(), 25u) << "stream " << st.id;
      for (std::size_t i = 0; i < fs.size(); ++i) {
        ASSERT_EQ(fs[i]->generation, static_cast<std::uint64_t>(st.id)) << "stream " << st.id;
        if (i > 0) {
          ASSERT_GT(fs[i]->micros, fs[i - 1]->micros) << "stream " << st.id << " frame " << i;
        }
      }
      EXPECT_EQ(fs[0]->flags & 0x01, 0x01) << "stream " << st.id << " starts at a keyframe";
      if (!st.live) {
        EXPECT_LE(fs[0]->micros, st.from.UnixMicro()) << "stream " << st.id;
        EXPECT_GT(fs[0]->micros, st.from.UnixMicro() - 1'100'000) << "stream " << st.id;
      }
    }
  }
}

// Replies the client does not take fill the send queue: the connection
// closes with 1013 once it is read again.
TEST_F(VSP, RepliesThatCannotBeQueuedClose1013) {
  testing::WSClient::Options o;
  o.rcvbuf = 4096;
  testing::WSClient c(s_->port, "/stream/vsp?token=" + s_->token, o);
  ASSERT_EQ(c.Status(), 101) << c.Body();
  // Each unknown command comes back with its 1 MiB name: 60 of them pass
  // the queue's 32 MiB and whatever the sockets hold.
  const std::string big = json{{"cmd", std::string(1 << 20, 'x')}}.dump();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(c.Send(big)) << i;
  EXPECT_TRUE(c.WaitClosed(30s));
  EXPECT_EQ(c.CloseCode(), 1013);
  EXPECT_EQ(c.CloseReason(), "очередь управляющих сообщений переполнена");
}

// An archive frame larger than the whole send queue can never be sent:
// the connection closes with 1009.
TEST_F(VSP, AFrameBeyondTheSendQueueCloses1009) {
  const std::string cam = archiveCamera("Крупный кадр");
  const base::Time t0 = base::Time::Now().Truncate(1s) - 1h;
  recordArchive(cam, t0, 30, std::size_t{33} << 20);
  auto c = connect();
  c->Send(json{{"cmd", "play"}, {"stream_id", 1}, {"camera", cam}, {"at", at(t0)}});
  // The close may overtake the play's reply still in the queue; no frame
  // comes before it.
  for (;;) {
    auto m = c->Any(20s);
    if (!m) break;
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(m->data, R"({"cmd":"play","stream_id":1,"ok":true,"camera":")" + cam + R"("})");
  }
  ASSERT_TRUE(c->WS().Closed());
  EXPECT_EQ(c->WS().CloseCode(), 1009);
  EXPECT_EQ(c->WS().CloseReason(), "кадр превышает бюджет передачи");
}

// A player far ahead of its slow reader signs out: the server resets the
// connection, so the frames the kernel still held never arrive (at the
// reader's pace they would take many seconds).
TEST_F(VSP, ASlowReaderGetsNothingMoreOnceSignedOut) {
  const std::string cam = archiveCamera("Медленный читатель");
  const base::Time t0 = base::Time::Now().Truncate(1s) - 2h;
  recordArchive(cam, t0, 750, 0, 20000);
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const int fd = dialSmall(s_->port, 8192);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(upgradeByHand(fd, s_->port, "/stream/vsp?token=" + token));
  ASSERT_TRUE(sendText(fd, json{{"cmd", "play"}, {"stream_id", 1}, {"camera", cam},
                                {"at", at(t0)}, {"speed", 16}}.dump()));
  SlowReader r(fd);
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(r.Ended());
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " +
               token + "' " + s_->base() + "/api/v1/auth/logout"),
            "200");
  const auto cut = std::chrono::steady_clock::now();
  const double pace = r.Pace(cut);
  EXPECT_TRUE(testing::Eventually([&] { return r.Ended(); }, 6s))
      << "still reading " << r.Since(cut) << " bytes after signing out";
  EXPECT_LT(static_cast<double>(r.Since(cut)), 1.5 * pace + 64 * 1024)
      << "at " << pace << " bytes/s";
}

// A reader that stops for longer than the send queue holds at 16x and
// then reads on gets every frame once, in order and at its own time: none
// is lost to the rounding of its time, and the frames that found the queue
// full wait for room instead of being skipped or sent twice.
TEST_F(VSP, AStalledReaderGetsEveryFrameInOrder) {
  const std::string cam = archiveCamera("Остановленный читатель");
  const base::Time t0 = base::Time::Now().Truncate(1s) - 4h;
  // 3 s at 16x is 1,200 frames of 20 kB: beyond the 512 the queue takes
  // and what the sockets hold.
  constexpr int kFrames = 1500;
  recordArchive(cam, t0, kFrames, 0, 20000);
  auto c = std::make_unique<Client>(s_->port, s_->token, 65536);
  ASSERT_EQ(c->Status(), 101) << c->Body();
  c->Send(json{{"cmd", "play"}, {"stream_id", 4}, {"camera", cam}, {"at", at(t0)},
               {"speed", 16}});
  std::this_thread::sleep_for(3s);
  Played p = collect(*c, kFrames, 30s);
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    ASSERT_EQ(p.frames[i].micros, (t0 + i * 40ms).UnixMicro()) << "frame " << i;
    ASSERT_GE(p.frames[i].payload.size(), 20000u) << "frame " << i;
  }
  EXPECT_EQ(p.frames.size(), static_cast<std::size_t>(kFrames));
}

// A client that pings all the time while a fast playback fills its
// connection: every frame on the wire stays whole (frames written in
// batches and the server's pongs never interleave), each pong carries its
// ping's payload, and every binary message is one frame message whose
// header tells its length.
TEST_F(VSP, PingsAmidBatchedFramesKeepEveryFrameWhole) {
  const std::string cam = archiveCamera("Пинги");
  const base::Time t0 = base::Time::Now().Truncate(1s) - 3h;
  recordArchive(cam, t0, 500, 0, 9000);
  const int fd = dialSmall(s_->port, 65536);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(upgradeByHand(fd, s_->port, "/stream/vsp?token=" + s_->token));
  ASSERT_TRUE(sendText(fd, json{{"cmd", "play"}, {"stream_id", 3}, {"camera", cam},
                                {"at", at(t0)}, {"speed", 16}}.dump()));
  std::atomic<bool> stop{false};
  std::atomic<int> pings{0};
  std::thread pinger([&] {
    const char mask[4] = {0x21, 0x42, 0x63, 0x04};
    while (!stop && pings < 2000) {
      const std::string payload = "p" + std::to_string(pings.load());
      std::string f = "\x89";
      f += static_cast<char>(0x80 | payload.size());
      f.append(mask, 4);
      for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
      if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) break;
      ++pings;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Reads exactly n bytes (false when the connection ends first).
  auto readN = [&](std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  int frames = 0, pongs = 0, nextPong = 0;
  std::string head, payload;
  const auto until = std::chrono::steady_clock::now() + 4s;
  bool whole = true;
  while (whole && std::chrono::steady_clock::now() < until) {
    if (!readN(head, 2)) break;
    const auto b0 = static_cast<std::uint8_t>(head[0]), b1 = static_cast<std::uint8_t>(head[1]);
    ASSERT_EQ(b0 & 0xf0, 0x80) << "a frame that is not whole and final";
    ASSERT_EQ(b1 & 0x80, 0) << "a masked server frame";
    std::uint64_t len = b1 & 0x7f;
    if (len >= 126) {
      std::string ext;
      ASSERT_TRUE(readN(ext, len == 126 ? 2 : 8));
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    ASSERT_LT(len, std::uint64_t{1} << 24);
    ASSERT_TRUE(readN(payload, static_cast<std::size_t>(len)));
    switch (b0 & 0x0f) {
      case 0x2: {
        ASSERT_GE(payload.size(), 24u);
        const Bin bin = parse(payload);
        ASSERT_EQ(bin.kind, 1);
        ASSERT_EQ(bin.stream, 3);
        ASSERT_EQ(payload.size(), 24 + bin.length) << "a message cut or joined";
        ++frames;
        break;
      }
      case 0x1:
        ASSERT_EQ(payload.front(), '{') << payload;
        break;
      case 0xA:
        ASSERT_EQ(payload, "p" + std::to_string(nextPong)) << "a pong out of order";
        ++nextPong;
        ++pongs;
        break;
      default:
        FAIL() << "opcode " << (b0 & 0x0f);
    }
  }
  stop = true;
  pinger.join();
  ::close(fd);
  EXPECT_GT(frames, 300);
  EXPECT_GT(pongs, 100);
}

}  // namespace
}  // namespace korvanta::server
