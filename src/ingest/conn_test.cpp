// The protocol paths of the client against a scripted server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "ingest/client.h"
#include "ingest/rtsp.h"

namespace korvanta::ingest {
namespace {

using namespace std::chrono_literals;

// A server that answers each request through a script. One connection at a
// time; the script writes whatever it likes with Send.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&, const Message&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path, const std::string& userinfo = "") const {
    return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Base() const { return "rtsp://127.0.0.1:" + std::to_string(port_); }

  void Send(const std::string& data) {
    if (conn_ >= 0) (void)!::write(conn_, data.data(), data.size());
  }
  void Reply(const Message& req, int status, const std::string& reason,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& body = "") {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\nCSeq: " +
                      std::to_string(req.CSeq()) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    Send(out);
  }
  // One interleaved packet.
  void Interleaved(int channel, const media::Bytes& packet) {
    std::string out = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                       static_cast<char>(packet.size() & 0xff)};
    out.append(packet.begin(), packet.end());
    Send(out);
  }
  void Hangup() {
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

  std::vector<Message> requests;  // every request seen, in order (server thread only)

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      conn_ = ::accept(fd_, nullptr, nullptr);
      std::string in;
      char buf[4096];
      while (!stop_) {
        pollfd q{conn_, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = ::read(conn_, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        while (!in.empty() && in[0] == '$') {  // the client's receiver reports
          if (in.size() < 4) break;
          const std::size_t len = (static_cast<std::uint8_t>(in[2]) << 8) | static_cast<std::uint8_t>(in[3]);
          if (in.size() < 4 + len) break;
          in.erase(0, 4 + len);
        }
        Message m;
        std::size_t used = 0;
        while (!in.empty() && in[0] != '$' && (used = ParseMessage(in, m)) > 0) {
          in.erase(0, used);
          requests.push_back(m);
          script_(*this, m);
        }
      }
      ::close(conn_);
      conn_ = -1;
    }
  }

  Script script_;
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char* kSps = "Z0LAHtkDxWhAAAADAEAAAAwDxYuS";  // baseline 320x240
const char* kPps = "aMuMsg==";

std::string sdp(const std::string& session_control, const std::string& video_control,
                bool video = true) {
  std::string s = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n";
  if (!session_control.empty()) s += "a=control:" + session_control + "\r\n";
  if (video) {
    s += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
         std::string(kSps) + "," + kPps + "\r\na=control:" + video_control + "\r\n";
  }
  s += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:audio\r\n";
  return s;
}

media::Bytes rtp(std::uint16_t seq, std::uint32_t ts, bool marker, media::Bytes payload) {
  media::Bytes b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96)};
  media::PutU16(b, seq);
  media::PutU32(b, ts);
  media::PutU32(b, 0xCAFE);
  media::PutBytes(b, payload);
  return b;
}

struct Collected {
  std::mutex mu;
  std::vector<Frame> frames;
  FrameCallback cb() {
    return [this](Frame f) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f));
    };
  }
};

TEST(ClientProtocol, NoVideoTrack) {
  ScriptedServer srv([](ScriptedServer& s, const Message& m) {
    if (m.method == "OPTIONS") s.Reply(m, 200, "OK", {{"Public", "OPTIONS, DESCRIBE"}});
    if (m.method == "DESCRIBE") {
      s.Reply(m, 200, "OK", {{"Content-Type", "application/sdp"}}, sdp("", "", false));
    }
  });
  Options o;
  o.URL = srv.Url("/cam");
  o.EnableAudio = true;
  Client c(o);
  std::exception_ptr err = c.Try(base::Context().WithTimeout(10s), nullptr);
  EXPECT_EQ(base::message(err), kNoVideoTrack);
}

// Redirect, Content-Base and controls, RTP before the PLAY reply, parameter
// sets from the description, keep-alive, and BYE ending the session.
TEST(ClientProtocol, SessionFromDescribeToBye) {
  std::atomic<int> keepalives{0};
  ScriptedServer srv([&](ScriptedServer& s, const Message& m) {
    if (m.method == "OPTIONS") {
      s.Reply(m, 200, "OK", {{"Public", "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN"}});
    } else if (m.method == "DESCRIBE" && m.uri.ends_with("/old")) {
      s.Reply(m, 302, "Found", {{"Location", s.Base() + "/new?ch=1"}});
    } else if (m.method == "DESCRIBE") {
      s.Reply(m, 200, "OK",
              {{"Content-Type", "application/sdp"}, {"Content-Base", s.Base() + "/new/"}},
              sdp("*", "track1"));
    } else if (m.method == "SETUP") {
      s.Reply(m, 200, "OK",
              {{"Session", "ABC123;timeout=2"},
               {"Transport", "RTP/AVP/TCP;unicast;interleaved=4-5"}});
    } else if (m.method == "PLAY") {
      // A keyframe without parameter sets, sent before the answer.
      s.Interleaved(4, rtp(1, 9000, true, {0x65, 0x88, 0x80}));
      s.Reply(m, 200, "OK", {{"Session", "ABC123"}});
      s.Interleaved(4, rtp(2, 12600, true, {0x41, 0x9a}));
    } else if (m.method == "GET_PARAMETER") {
      ++keepalives;
      s.Reply(m, 200, "OK", {{"Session", "ABC123"}});
      s.Interleaved(5, {0x81, 203, 0, 1, 0, 0, 0xCA, 0xFE});  // BYE
    }
  });
  Collected got;
  Options o;
  o.URL = srv.Url("/old");
  Client c(o);
  std::exception_ptr err = c.Try(base::Context().WithTimeout(15s), got.cb());
  EXPECT_EQ(base::message(err), kStreamEnded);
  EXPECT_EQ(keepalives.load(), 1);
  ASSERT_EQ(got.frames.size(), 2u);
  const Frame& key = got.frames[0];
  ASSERT_EQ(key.NALUs.size(), 3u);
  EXPECT_EQ(naluType(key.NALUs[0]), 7);
  EXPECT_EQ(naluType(key.NALUs[1]), 8);
  EXPECT_TRUE(key.Keyframe);
  EXPECT_TRUE(key.Discontinuity);
  EXPECT_EQ(got.frames[1].PTS - key.PTS, 40ms);
  const Stats st = c.Stats();
  EXPECT_EQ(st.ParamsInjected, 1u);
  EXPECT_TRUE(st.AudioAnnounced);
  EXPECT_EQ(st.AudioCodec, "");
  EXPECT_EQ(st.AudioError, "");  // audio not enabled

  std::vector<std::string> seen;
  for (const auto& m : srv.requests) seen.push_back(m.method + " " + m.uri);
  const std::string base = srv.Base();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0], "OPTIONS " + base + "/old");
  EXPECT_EQ(seen[1], "DESCRIBE " + base + "/old");
  EXPECT_EQ(seen[2], "DESCRIBE " + base + "/new?ch=1");
  EXPECT_EQ(seen[3], "SETUP " + base + "/new/track1");
  EXPECT_EQ(seen[4], "PLAY " + base + "/new/");
  EXPECT_EQ(seen[5], "GET_PARAMETER " + base + "/new/");
  EXPECT_EQ(*srv.requests[1].Header("Accept"), "application/sdp");
  EXPECT_EQ(*srv.requests[4].Header("Session"), "ABC123");
  // CSeq counts up over the session.
  for (std::size_t i = 1; i < srv.requests.size(); ++i) {
    EXPECT_EQ(srv.requests[i].CSeq(), srv.requests[i - 1].CSeq() + 1);
  }
}

TEST(ClientProtocol, DigestStaleNonceAndCredentialsOnlyAfterAChallenge) {
  const std::string password = "p4ss:w@rd";
  std::vector<std::string> problems;
  ScriptedServer srv([&](ScriptedServer& s, const Message& m) {
    const std::string* authz = m.Header("Authorization");
    if (m.method == "OPTIONS") {
      if (authz) problems.push_back("credentials before a challenge");
      s.Reply(m, 200, "OK", {{"Public", "OPTIONS, DESCRIBE, SETUP, PLAY"}});
      return;
    }
    std::string nonce;
    if (authz) {
      const auto pos = authz->find("nonce=\"");
      nonce = authz->substr(pos + 7, authz->find('"', pos + 7) - pos - 7);
      const std::string ha1 = Md5Hex("admin:cam:" + password);
      const std::string ha2 = Md5Hex(m.method + ":" + m.uri);
      const auto nc = authz->substr(authz->find("nc=") + 3, 8);
      const auto cp = authz->find("cnonce=\"");
      const auto cnonce = authz->substr(cp + 8, authz->find('"', cp + 8) - cp - 8);
      const std::string want = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
      if (authz->find("response=\"" + want + "\"") == std::string::npos) nonce = "bad";
    }
    if (nonce.empty() || nonce == "bad") {
      s.Reply(m, 401, "Unauthorized",
              {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""}});
    } else if (nonce == "n1" && m.method == "SETUP") {
      s.Reply(m, 401, "Unauthorized",
              {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=true"}});
    } else if (m.method == "DESCRIBE") {
      s.Reply(m, 200, "OK", {{"Content-Type", "application/sdp"}}, sdp("", "trackID=0"));
    } else if (m.method == "SETUP") {
      s.Reply(m, 200, "OK", {{"Session", "S1"}, {"Transport", "RTP/AVP/TCP;interleaved=0-1"}});
    } else if (m.method == "PLAY") {
      s.Reply(m, 200, "OK");
      s.Interleaved(0, rtp(7, 0, true, {0x65, 1}));
      s.Hangup();
    }
  });
  Collected got;
  Options o;
  o.URL = srv.Url("/cam", "admin:p4ss%3Aw%40rd@");
  Client c(o);
  std::exception_ptr err = c.Try(base::Context().WithTimeout(10s), got.cb());
  EXPECT_EQ(base::message(err), kStreamEnded);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(got.frames.size(), 1u);
  // DESCRIBE twice (challenge), SETUP twice (stale), PLAY.
  std::vector<std::string> methods;
  for (const auto& m : srv.requests) methods.push_back(m.method);
  // No TEARDOWN: the camera hung up first.
  EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "DESCRIBE", "SETUP", "SETUP",
                                               "PLAY"}));
  EXPECT_EQ(base::message(err).find("p4ss"), std::string::npos);
}

TEST(ClientProtocol, AutomaticTransportFallsBackToTcpAfter461) {
  ScriptedServer srv([](ScriptedServer& s, const Message& m) {
    if (m.method == "OPTIONS") s.Reply(m, 200, "OK");
    if (m.method == "DESCRIBE") {
      s.Reply(m, 200, "OK", {{"Content-Type", "application/sdp"}}, sdp("", "v"));
    }
    if (m.method == "SETUP") {
      const std::string& t = *m.Header("Transport");
      if (t.find("TCP") == std::string::npos) {
        s.Reply(m, 461, "Unsupported Transport");
      } else {
        s.Reply(m, 200, "OK", {{"Session", "S"}, {"Transport", t}});
      }
    }
    if (m.method == "PLAY") {
      s.Reply(m, 200, "OK");
      s.Interleaved(0, rtp(1, 0, true, {0x65, 1}));
      s.Interleaved(0, rtp(2, 3600, true, {0x41, 1}));
      s.Hangup();
    }
  });
  Collected got;
  Options o;
  o.URL = srv.Url("/cam");
  o.Transport = "auto";
  o.EnableAudio = true;  // the description offers only G.711 audio
  Client c(o);
  std::exception_ptr err = c.Try(base::Context().WithTimeout(10s), got.cb());
  EXPECT_EQ(base::message(err), kStreamEnded);
  EXPECT_EQ(got.frames.size(), 2u);
  const Stats st = c.Stats();
  EXPECT_EQ(st.AudioError, kNoAacAudio);
  EXPECT_EQ(st.AudioCodec, "");
  EXPECT_TRUE(st.AudioAnnounced);
  EXPECT_FALSE(got.frames.back().AudioConfig);
  ASSERT_GE(srv.requests.size(), 4u);
  EXPECT_NE(srv.requests[2].Header("Transport")->find("client_port="), std::string::npos);
  EXPECT_NE(srv.requests[3].Header("Transport")->find("RTP/AVP/TCP"), std::string::npos);
}

TEST(ClientProtocol, HostileAnswersEndTheSession) {
  struct Case {
    const char* name;
    std::string answer;
    const char* prefix;
  };
  const Case cases[] = {
      {"endless headers", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX: " + std::string(70000, 'a'),
       "DESCRIBE: заголовки"},
      {"huge body", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 2000000\r\n\r\n",
       "DESCRIBE: тело"},
      {"refusal", "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", "DESCRIBE: камера ответила 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](ScriptedServer& s, const Message& m) {
      if (m.method == "OPTIONS") s.Reply(m, 200, "OK");
      if (m.method == "DESCRIBE") s.Send(c.answer);
    });
    Options o;
    o.URL = srv.Url("/cam");
    Client cl(o);
    std::exception_ptr err = cl.Try(base::Context().WithTimeout(10s), nullptr);
    EXPECT_TRUE(base::message(err).starts_with(c.prefix)) << base::message(err);
  }
}

}  // namespace
}  // namespace korvanta::ingest
