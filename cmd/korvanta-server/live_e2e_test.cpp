// Live view over HTTP from the server recording the test camera, read by
// ffmpeg, ffprobe and curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "loopback_test_support.h"
#include "base/asio.h"
#include "base/process.h"
#include "media/mp4_reader.h"
#include "store/cameras.h"
#include "store/users.h"
#include "store/settings.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"
#include "support/wsclient.h"
#include "server_process_test.h"

namespace korvanta::server {
namespace {

using namespace looptest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::ProcessResult run(std::vector<std::string> argv, base::Duration timeout = 60s) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  return base::RunProcess(base::Context(), o);
}

std::uint32_t be32(media::ByteView p, std::size_t at) {
  return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
         (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}

// One server with the test camera (H.264 + AAC) recorded, shared by the
// cases: starting it is the slow part.
class LiveView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    testing::CameraOptions co;
    co.fps = 25;
    co.gop = 25;
    co.audio = true;
    s_->camera.emplace(co);
    s_->id = base::RunSync(store::AddCamera(s_->db.Ctx(), s_->db.DB(), "Вход", "127.0.0.1",
                                            {{"main", s_->camera->Url()}}));
    base::RunSync(store::SetOverride(s_->db.Ctx(), s_->db.DB(), "system", "",
                                     "recording.audio_enabled", config::Value(true),
                                     std::nullopt));
    base::RunSync(store::SetOverride(s_->db.Ctx(), s_->db.DB(), "system", "", "update.url",
                                     config::Value(""), std::nullopt));
    s_->port = freePort();
    s_->server = StartServer(s_->dir.path(), s_->db.DSN(), s_->port);
    ASSERT_TRUE(s_->server->Listening()) << s_->server->Log();
    s_->token = login();
    ASSERT_FALSE(s_->token.empty());
    // Recording has started: the channel delivers frames.
    ASSERT_TRUE(testing::Eventually(
        [] {
          return *s_->db.SQL().Value("SELECT count(*) FROM segments WHERE frame_count > 0") !=
                 "0";
        },
        60s))
        << s_->server->Log();
    // Audio joins the frames once the camera's clocks are placed; a stream
    // starts with the audio of its first frame.
    ASSERT_TRUE(testing::Eventually(
        [] {
          auto p = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                        "csv=p=0", url()});
          return p.out.find("aac") != std::string::npos;
        },
        40s))
        << s_->server->Log();
  }
  static void TearDownTestSuite() {
    s_->server->Terminate();
    s_->server->Wait();
    delete s_;
  }

  // A fresh session of admin; empty when the sign-in failed.
  static std::string login() {
    std::string password;
    std::ifstream(s_->dir.path() + "/admin-password") >> password;
    auto r = run({"curl", "-s", "-i", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                  R"({"username":"admin","password":")" + password + R"("})",
                  s_->base() + "/api/v1/auth/login"});
    const std::string key = "korvanta_session=";
    auto at = r.out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return r.out.substr(at, r.out.find_first_of(";\r\n", at) - at);
  }

  static std::string url(const std::string& query = "") {
    return s_->base() + "/stream/live/" + s_->id + "?token=" + s_->token + query;
  }

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::optional<testing::TestCamera> camera;
    std::string id, token;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  };
  static Shared* s_;
};

LiveView::Shared* LiveView::s_ = nullptr;

TEST_F(LiveView, FfmpegDecodesVideoAndAudio) {
  auto dec = run({"ffmpeg", "-nostdin", "-v", "error", "-t", "5", "-i", url(), "-f", "null", "-"});
  EXPECT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  auto probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width",
                    "-of", "csv=p=0", url()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("h264,640"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
}

TEST_F(LiveView, BoxesStartWithInitAndCountFragmentsFromZero) {
  const std::string file = s_->dir.path() + "/live.mp4";
  auto got = run({"curl", "-s", "-D", "-", "--max-time", "3", "-o", file, url()});
  // curl ends the endless body itself (status 28).
  EXPECT_EQ(got.exit_code, 28) << got.err;
  EXPECT_NE(got.out.find("HTTP/1.1 200"), std::string::npos) << got.out;
  for (const char* h : {"Content-Type: video/mp4", "Cache-Control: no-store",
                        "X-Accel-Buffering: no"}) {
    EXPECT_NE(got.out.find(h), std::string::npos) << h << "\n" << got.out;
  }
  std::ifstream in(file, std::ios::binary);
  media::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last box may be cut short by the time limit.
  std::vector<media::Box> boxes;
  media::BoxIterator it(bytes);
  media::Box b;
  try {
    while (it.Next(b)) boxes.push_back(b);
  } catch (const std::exception&) {
  }
  ASSERT_GE(boxes.size(), 8u);
  EXPECT_EQ(boxes[0].type.String(), "ftyp");
  EXPECT_EQ(boxes[1].type.String(), "moov");
  EXPECT_EQ(media::FindBoxes(boxes[1].data, "moov/trak").size(), 2u);
  EXPECT_TRUE(media::FindBox(boxes[1].data, "moov/mvex/trex"));
  std::uint32_t want = 0;
  for (std::size_t i = 2; i + 1 < boxes.size(); i += 2) {
    ASSERT_EQ(boxes[i].type.String(), "moof") << i;
    ASSERT_EQ(boxes[i + 1].type.String(), "mdat") << i;
    auto mfhd = media::FindBox(boxes[i].data, "moof/mfhd");
    ASSERT_TRUE(mfhd);
    EXPECT_EQ(be32(mfhd->Payload(), 4), want) << "fragment " << want;
    if (want == 0) {
      auto tfdt = media::FindBox(boxes[i].data, "moof/traf/tfdt");
      ASSERT_TRUE(tfdt);
      EXPECT_EQ(be32(tfdt->Payload(), 4), 0u);
      EXPECT_EQ(be32(tfdt->Payload(), 8), 0u);
    }
    ++want;
  }
  EXPECT_GE(want, 3u);
}

TEST_F(LiveView, QualityPicksTheTrack) {
  // The camera has a main stream only: "sub" falls back to it.
  for (const char* q : {"", "&quality=", "&quality=SUB", "&quality=main", "&quality=sub"}) {
    auto probe = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", url(q)});
    EXPECT_EQ(probe.exit_code, 0) << q << ": " << probe.err;
    EXPECT_EQ(probe.out, "h264,640,360\n") << q;
  }
}

TEST_F(LiveView, Refusals) {
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  } cases[] = {
      {"/stream/live/00000000-0000-4000-8000-000000000000?token=" + s_->token, "404",
       "канал не найден\n"},
      {"/stream/live/" + s_->id, "401", ""},
  };
  for (const auto& c : cases) {
    auto got = run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", s_->base() + c.path});
    auto nl = got.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << got.out;
    EXPECT_EQ(got.out.substr(nl + 1), c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(got.out.substr(0, nl), c.body) << c.path;
    }
  }
}

// A binary message of the WebSocket view.
struct WebMsg {
  int kind = 0;
  int id = -1;
  media::Bytes payload;
};

std::optional<WebMsg> nextWeb(testing::WSClient& c) {
  auto m = c.Next();
  if (!m || !m->binary || m->data.size() < 4) return std::nullopt;
  WebMsg w;
  w.kind = static_cast<std::uint8_t>(m->data[0]);
  EXPECT_EQ(m->data[1], 0);
  w.id = static_cast<std::uint8_t>(m->data[2]) | (static_cast<std::uint8_t>(m->data[3]) << 8);
  w.payload.assign(m->data.begin() + 4, m->data.end());
  return w;
}

std::uint32_t sequenceOf(const media::Bytes& fragment) {
  auto mfhd = media::FindBox(fragment, "moof/mfhd");
  return mfhd ? be32(mfhd->Payload(), 4) : 0xffffffff;
}

TEST_F(LiveView, WebSocketRefusesAForeignPage) {
  testing::WSClient c(s_->port, "/stream/web?token=" + s_->token,
                      testing::WSClient::With(false, "Origin", "http://evil.test"));
  EXPECT_EQ(c.Status(), 403) << c.Body();
  testing::WSClient none(s_->port, "/stream/web", testing::WSClient::With(false));
  EXPECT_EQ(none.Status(), 401);
}

// Bad commands are ignored, a stream begins with its initialisation and
// fragment 0 and decodes, a subscribe on an open id starts that id over,
// and an unsubscribed stream sends nothing more.
TEST_F(LiveView, WebSocketStreams) {
  testing::WSClient c(s_->port, "/stream/web?token=" + s_->token,
                      testing::WSClient::With(false, "Origin", s_->base()));
  ASSERT_EQ(c.Status(), 101) << c.Body();
  for (const std::string& bad : {
           std::string("{}"), std::string(R"({"cmd":"play","stream_id":1})"),
           std::string("not json"),
           R"({"cmd":"subscribe","stream_id":65536,"camera":")" + s_->id + R"("})",
           R"({"cmd":"subscribe","stream_id":-1,"camera":")" + s_->id + R"("})",
           std::string(R"({"cmd":"subscribe","stream_id":1,"camera":"00000000-0000-4000-8000-000000000000"})"),
       }) {
    ASSERT_TRUE(c.Send(bad));
  }
  ASSERT_TRUE(c.Send(R"({"cmd":"subscribe","stream_id":2,"camera":")" + s_->id + R"("})", true));
  // Member names in any case.
  ASSERT_TRUE(c.Send(R"({"CMD":"subscribe","Stream_ID":7,"camera":")" + s_->id + R"("})"));
  auto first = nextWeb(c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->id, 7);
  EXPECT_EQ(media::FindBoxes(first->payload, "moov/trak").size(), 2u);
  media::Bytes file = first->payload;
  for (std::uint32_t want = 0; want < 75; ++want) {
    auto m = nextWeb(c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, 2);
    ASSERT_EQ(m->id, 7);
    ASSERT_EQ(sequenceOf(m->payload), want);
    file.insert(file.end(), m->payload.begin(), m->payload.end());
  }
  const std::string path = s_->dir.path() + "/web.mp4";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                               static_cast<std::streamsize>(file.size()));
  auto dec = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  auto probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                    "csv=p=0", path});
  EXPECT_EQ(probe.out, "h264\naac\n");

  // Again under 7: whatever the old stream had queued, the new one starts
  // with its initialisation and counts from 0 without a gap.
  ASSERT_TRUE(c.Send(R"({"cmd":"subscribe","stream_id":7,"camera":")" + s_->id + R"("})"));
  std::optional<WebMsg> m;
  do {
    m = nextWeb(c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->id, 7);
  } while (m->kind != 1);
  for (std::uint32_t want = 0; want < 10; ++want) {
    m = nextWeb(c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, 2);
    ASSERT_EQ(sequenceOf(m->payload), want);
  }

  // 7 ends; 9 (the sub track, falling back to the main one) begins; from
  // its first message on 7 sends nothing.
  ASSERT_TRUE(c.Send(R"({"cmd":"unsubscribe","stream_id":7})"));
  ASSERT_TRUE(c.Send(R"({"cmd":"unsubscribe","stream_id":300})"));
  ASSERT_TRUE(c.Send(R"({"cmd":"subscribe","stream_id":9,"camera":")" + s_->id +
                     R"(","quality":"sub"})"));
  do {
    m = nextWeb(c);
    ASSERT_TRUE(m);
  } while (m->id != 9);
  EXPECT_EQ(m->kind, 1);
  for (int i = 0; i < 25; ++i) {
    m = nextWeb(c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->id, 9);
  }
}

// Signing out ends the open view: the server drops the socket.
TEST_F(LiveView, WebSocketEndsWithItsSession) {
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  testing::WSClient c(s_->port, "/stream/web?token=" + token, testing::WSClient::With(false));
  ASSERT_EQ(c.Status(), 101) << c.Body();
  ASSERT_TRUE(c.Send(R"({"cmd":"subscribe","stream_id":1,"camera":")" + s_->id + R"("})"));
  ASSERT_TRUE(nextWeb(c));
  auto out = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                  "Authorization: Bearer " + token, s_->base() + "/api/v1/auth/logout"});
  EXPECT_EQ(out.out, "200");
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(15)));
}


// An HTTP response read by hand: the head is read, the body left in the
// socket for the test to read or to leave unread.
struct RawStream {
  int fd = -1;
  int localPort = 0;
  std::string head;
  RawStream() = default;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  ~RawStream() {
    if (fd >= 0) ::close(fd);
  }
};

// GET target on 127.0.0.1:port; rcvbuf above 0 shrinks the receive window
// before connecting. The head is empty when nothing answered.
std::unique_ptr<RawStream> openStream(int port, const std::string& target, int rcvbuf = 0) {
  auto s = std::make_unique<RawStream>();
  s->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{15, 0};
  ::setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return s;
  socklen_t n = sizeof a;
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &n);
  s->localPort = ntohs(a.sin_port);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n\r\n";
  ::send(s->fd, req.data(), req.size(), MSG_NOSIGNAL);
  char ch;
  while (s->head.find("\r\n\r\n") == std::string::npos && ::recv(s->fd, &ch, 1, 0) == 1) {
    s->head += ch;
  }
  return s;
}

// Reads the body until the server ends it (the last chunk of a chunked
// body, or the connection closed) or the bound passes; true when it ended.
// bytes counts what was read.
bool endsWithin(const RawStream& s, std::chrono::seconds bound, std::size_t* bytes = nullptr) {
  std::string head = s.head;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<char> buf(1 << 16);
  std::string line;       // the chunk size line being read
  std::size_t left = 0;   // bytes of the current chunk (and its CRLF) still to come
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return true;
    }
    if (bytes) *bytes += static_cast<std::size_t>(n);
    if (!chunked) continue;
    for (ssize_t i = 0; i < n;) {
      if (left > 0) {
        const std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(n - i));
        left -= take;
        i += static_cast<ssize_t>(take);
        continue;
      }
      line += buf[static_cast<std::size_t>(i++)];
      if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
      if (line == "\r\n") {  // the blank line after the last chunk
        line.clear();
        continue;
      }
      const std::size_t size = std::stoul(line, nullptr, 16);
      line.clear();
      if (size == 0) return true;
      left = size + 2;
    }
  }
  return false;
}

// The socket inode of the server's end of the loopback connection from
// clientPort to serverPort; empty while there is none.
std::string serverSocketInode(int serverPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto port = [](const std::string& addr) {
      return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
    };
    if (port(local) == serverPort && port(remote) == clientPort && inode != "0") return inode;
  }
  return "";
}

// Whether the process still has the socket open.
bool holdsSocket(pid_t pid, const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    if (fs::read_symlink(it->path(), ec).string() == want) return true;
  }
  return false;
}

// A second server for the edges of live view: a camera painting noise
// (its stream keeps to 8 Mbit/s, so a reader that stops fills the socket
// buffers at once), a small ball camera that can be restarted on its port,
// and an account that may watch only the ball.
class LiveEdges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    testing::CameraOptions noise;
    noise.pattern = "noise";
    noise.bitrate_kbps = 8000;
    s_->noiseCam.emplace(noise);
    s_->ballOpts.width = 320;
    s_->ballOpts.height = 180;
    s_->ball.emplace(s_->ballOpts);
    s_->ballOpts.port = s_->ball->Port();
    auto& db = s_->db;
    s_->noise = base::RunSync(store::AddCamera(db.Ctx(), db.DB(), "Шум", "127.0.0.1",
                                               {{"main", s_->noiseCam->Url()}}));
    s_->ballID = base::RunSync(store::AddCamera(db.Ctx(), db.DB(), "Мяч", "127.0.0.1",
                                                {{"main", s_->ball->Url()}}));
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "update.url",
                                     config::Value(""), std::nullopt));
    s_->port = freePort();
    s_->server = StartServer(s_->dir.path(), db.DSN(), s_->port);
    ASSERT_TRUE(s_->server->Listening()) << s_->server->Log();
    std::string password;
    std::ifstream(s_->dir.path() + "/admin-password") >> password;
    s_->admin = login("admin", password);
    ASSERT_FALSE(s_->admin.empty());
    // The roles exist once the server has started.
    const std::string role = *db.SQL().Value("SELECT id FROM roles WHERE name = 'Наблюдатель'");
    s_->viewer = base::RunSync(
        store::CreateUser(db.Ctx(), db.DB(), "viewer", "Зритель", s_->viewerPassword, role));
    store::CameraRight ball;
    ball.CameraID = s_->ballID;
    ball.Live = true;
    base::RunSync(store::SetCameraRights(db.Ctx(), db.DB(), s_->viewer, false, {ball}));
    ASSERT_TRUE(testing::Eventually(
        [] {
          return *s_->db.SQL().Value("SELECT count(DISTINCT camera_id) FROM segments "
                                     "WHERE frame_count > 0") == "2";
        },
        60s))
        << s_->server->Log();
  }
  static void TearDownTestSuite() {
    s_->server->Terminate();
    s_->server->Wait();
    delete s_;
  }

  static std::string login(const std::string& user, const std::string& password) {
    auto r = run({"curl", "-s", "-i", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                  nlohmann::json{{"username", user}, {"password", password}}.dump(),
                  s_->base() + "/api/v1/auth/login"});
    const std::string key = "korvanta_session=";
    auto at = r.out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return r.out.substr(at, r.out.find_first_of(";\r\n", at) - at);
  }

  // An API call of token: the status and the body.
  static std::pair<std::string, std::string> call(const std::string& method,
                                                  const std::string& path,
                                                  const std::string& token,
                                                  const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                                  "-H", "Authorization: Bearer " + token};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
    }
    argv.push_back(s_->base() + path);
    auto r = run(argv);
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {"", r.out};
    return {r.out.substr(nl + 1), r.out.substr(0, nl)};
  }

  static void setBudget(const std::string& key, int value) {
    auto r = call("PUT", "/api/v1/settings", s_->admin,
                  nlohmann::json{{"key", key}, {"value", value}}.dump());
    ASSERT_EQ(r.first, "200") << r.second;
  }

  // Live subscriptions the server counts now; -1 when the status failed.
  static int subscriptionsInUse() {
    auto r = call("GET", "/api/v1/system/status", s_->admin);
    if (r.first != "200") return -1;
    return nlohmann::json::parse(r.second)["resources"]["subscriptions"]["bytes"].get<int>();
  }

  static std::string live(const std::string& camera, const std::string& token) {
    return "/stream/live/" + camera + "?token=" + token;
  }
  static std::unique_ptr<testing::WSClient> view(const std::string& token) {
    auto c = std::make_unique<testing::WSClient>(s_->port, "/stream/web?token=" + token,
                                                 testing::WSClient::With(false));
    EXPECT_EQ(c->Status(), 101) << c->Body();
    return c;
  }
  static std::string subscribe(int id, const std::string& camera) {
    return nlohmann::json{{"cmd", "subscribe"}, {"stream_id", id}, {"camera", camera}}.dump();
  }

  struct Shared {
    testing::StoreDatabase db;
    testing::TempDir dir;
    std::optional<testing::TestCamera> noiseCam, ball;
    testing::CameraOptions ballOpts;
    std::string noise, ballID, admin, viewer;
    std::string viewerPassword = "смотреть-можно";
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  };
  static Shared* s_;
};

LiveEdges::Shared* LiveEdges::s_ = nullptr;

// A client that stops reading is dropped once a write has waited its 10 s,
// without the server holding more than bounded data for it; the viewer
// beside it loses no frame and recording goes on; the slot comes back.
TEST_F(LiveEdges, AReaderThatStopsIsDroppedWhileAnotherKeepsUp) {
  ASSERT_TRUE(testing::Eventually([] { return subscriptionsInUse() == 0; }, 20s));
  const auto start = std::chrono::steady_clock::now();
  auto stalled = openStream(s_->port, live(s_->noise, s_->admin), 4096);
  ASSERT_NE(stalled->head.find("HTTP/1.1 200"), std::string::npos) << stalled->head;
  std::string inode;
  ASSERT_TRUE(testing::Eventually(
      [&] { return !(inode = serverSocketInode(s_->port, stalled->localPort)).empty(); }, 10s));
  ASSERT_TRUE(holdsSocket(s_->server->Pid(), inode));

  auto good = view(s_->admin);
  ASSERT_TRUE(good->Send(subscribe(1, s_->noise)));
  const std::string recorded =
      "SELECT coalesce(sum(frame_count), 0) FROM segments WHERE camera_id = '" + s_->noise + "'";
  const long long recordedBefore = std::stoll(*s_->db.SQL().Value(recorded));
  std::uint32_t fragments = 0;
  bool dropped = false;
  std::chrono::steady_clock::time_point firstFragment;
  while (std::chrono::steady_clock::now() - start < 60s) {
    auto m = nextWeb(*good);
    ASSERT_TRUE(m) << "the other viewer's stream ended";
    ASSERT_EQ(m->id, 1);
    ASSERT_NE(m->kind, 3) << "the other viewer had to start over";
    if (m->kind == 2) {
      ASSERT_EQ(sequenceOf(m->payload), fragments) << "a fragment missing";
      if (fragments++ == 0) firstFragment = std::chrono::steady_clock::now();
    }
    if (!holdsSocket(s_->server->Pid(), inode)) {
      dropped = true;
      break;
    }
  }
  ASSERT_TRUE(dropped) << "the stalled client still holds its stream";
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(now - start, 9s) << "dropped before a write could wait its time";
  const double secs = std::chrono::duration<double>(now - firstFragment).count();
  EXPECT_GE(fragments, static_cast<std::uint32_t>(25 * secs * 0.5))
      << fragments << " fragments in " << secs << " s";
  EXPECT_TRUE(testing::Eventually(
      [&] { return std::stoll(*s_->db.SQL().Value(recorded)) > recordedBefore; }, 20s));
  EXPECT_TRUE(testing::Eventually([] { return subscriptionsInUse() == 1; }, 10s))
      << subscriptionsInUse();
  // Whatever was still under way for it is bounded, and then it ends.
  std::size_t rest = 0;
  EXPECT_TRUE(endsWithin(*stalled, 30s, &rest));
  EXPECT_LT(rest, std::size_t{16} << 20);
  good.reset();
  EXPECT_TRUE(testing::Eventually([] { return subscriptionsInUse() == 0; }, 10s));
}


// One streaming socket: the second view is refused with the budget's text
// until the first has gone.
TEST_F(LiveEdges, TheSocketBudgetRefusesAFurtherView) {
  setBudget("resources.sockets", 1);
  {
    auto first = view(s_->admin);
    testing::WSClient second(s_->port, "/stream/web?token=" + s_->admin,
                             testing::WSClient::With(false));
    EXPECT_EQ(second.Status(), 503);
    EXPECT_EQ(second.Body(), "лимит потоковых соединений исчерпан\n");
  }
  EXPECT_TRUE(testing::Eventually(
      [] {
        testing::WSClient again(s_->port, "/stream/web?token=" + s_->admin,
                                testing::WSClient::With(false));
        return again.Status() == 101;
      },
      10s));
  setBudget("resources.sockets", 128);
}

// One subscription slot: a subscribe on the id that holds it starts over
// (the old one goes first), an HTTP stream gets 503, and a subscribe under
// another id ends the whole view with 1013; then the slot is free again.
TEST_F(LiveEdges, WithoutASubscriptionSlot) {
  ASSERT_TRUE(testing::Eventually([] { return subscriptionsInUse() == 0; }, 20s));
  setBudget("resources.subscriptions", 1);
  auto c = view(s_->admin);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c->Send(subscribe(1, s_->ballID)));
    std::optional<WebMsg> m;
    do {
      m = nextWeb(*c);
      ASSERT_TRUE(m) << "round " << round;
    } while (m->kind != 1);
  }
  auto http = openStream(s_->port, live(s_->ballID, s_->admin));
  EXPECT_NE(http->head.find("HTTP/1.1 503"), std::string::npos) << http->head;
  std::string body(64, '\0');
  body.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(http->fd, body.data(), body.size(), 0))));
  EXPECT_EQ(body, "лимит подписок просмотра исчерпан\n");

  ASSERT_TRUE(c->Send(subscribe(2, s_->ballID)));
  // A viewer behind on its reading: frames keep falling due while the
  // close waits for its answer, and the close frame must still arrive.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(c->WaitClosed(15s));
  EXPECT_EQ(c->CloseCode(), 1013);
  EXPECT_EQ(c->CloseReason(), "лимит подписок просмотра исчерпан");
  EXPECT_TRUE(testing::Eventually(
      [] {
        auto again = openStream(s_->port, live(s_->ballID, s_->admin));
        return again->head.find("HTTP/1.1 200") != std::string::npos;
      },
      10s));
  setBudget("resources.subscriptions", 256);
}

// The account may watch the ball, not the noise: the HTTP stream is
// refused with 403, a subscribe on the view is ignored while one on the
// ball streams.
TEST_F(LiveEdges, ACameraWithoutLiveViewIsRefused) {
  const std::string token = login("viewer", s_->viewerPassword);
  ASSERT_FALSE(token.empty());
  auto refused = call("GET", live(s_->noise, token), token);
  EXPECT_EQ(refused.first, "403");
  EXPECT_EQ(refused.second, "камера недоступна\n");

  auto c = view(token);
  ASSERT_TRUE(c->Send(subscribe(1, s_->noise)));
  ASSERT_TRUE(c->Send(subscribe(2, s_->ballID)));
  for (int i = 0; i < 30; ++i) {
    auto m = nextWeb(*c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->id, 2) << "a stream of a camera the account may not watch";
  }
}

// A restarted camera: the HTTP stream ends, the view resets its stream and
// starts it over (reset, initialisation, fragment 0), and what follows the
// reset decodes.
TEST_F(LiveEdges, ACameraRestartEndsTheStreamAndResetsTheView) {
  auto http = openStream(s_->port, live(s_->ballID, s_->admin));
  ASSERT_NE(http->head.find("HTTP/1.1 200"), std::string::npos) << http->head;
  std::atomic<bool> httpEnded{false};
  std::atomic<std::int64_t> restartAt{0};
  std::atomic<std::int64_t> endedAt{0};
  auto nowNs = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  // Joined on every way out.
  std::jthread reader([&] {
    httpEnded = endsWithin(*http, 40s);
    endedAt = nowNs();
  });

  auto c = view(s_->admin);
  ASSERT_TRUE(c->Send(subscribe(5, s_->ballID)));
  std::optional<WebMsg> m;
  do {
    m = nextWeb(*c);
    ASSERT_TRUE(m);
  } while (m->kind != 2 || sequenceOf(m->payload) < 3);

  restartAt = nowNs();
  s_->ball.reset();
  s_->ball.emplace(s_->ballOpts);

  // Up to the reset the fragments go on in order.
  std::uint32_t next = sequenceOf(m->payload) + 1;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no reset after the restart";
    m = nextWeb(*c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->id, 5);
    if (m->kind == 3) break;
    ASSERT_EQ(m->kind, 2);
    ASSERT_EQ(sequenceOf(m->payload), next++);
  }
  EXPECT_EQ(m->payload.size(), 0u);
  m = nextWeb(*c);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, 1);
  media::Bytes file = m->payload;
  for (std::uint32_t want = 0; want < 30; ++want) {
    m = nextWeb(*c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, 2);
    ASSERT_EQ(sequenceOf(m->payload), want);
    file.insert(file.end(), m->payload.begin(), m->payload.end());
  }
  const std::string path = s_->dir.path() + "/restarted.mp4";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  auto dec = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.err, "");

  reader.join();
  EXPECT_TRUE(httpEnded) << "the HTTP stream outlived the camera's restart";
  // It ends with the first frame of the new session, not by an idle timeout.
  EXPECT_LT(std::chrono::nanoseconds(endedAt - restartAt), 30s);
}

// Every way a session ends ends its open HTTP stream and view within the
// session watch's period.
TEST_F(LiveEdges, TheEndOfTheSessionEndsItsStreams) {
  auto sql = [](std::string q) {
    return [q](const std::string&) { s_->db.SQL().Exec(q); };
  };
  std::string password = s_->viewerPassword;
  const std::string user = s_->viewer;
  struct Case {
    const char* name;
    std::function<void(const std::string& token)> end;
  } cases[] = {
      {"sign-out",
       [](const std::string& token) {
         EXPECT_EQ(call("POST", "/api/v1/auth/logout", token).first, "200");
       }},
      {"expiry", sql("UPDATE sessions SET expires_at = now() WHERE user_id = '" + user + "'")},
      {"password reset",
       [&](const std::string&) {
         password = "другой-пароль-" + std::to_string(password.size());
         auto r = call("PUT", "/api/v1/users/" + user + "/password", s_->admin,
                       nlohmann::json{{"new", password}}.dump());
         EXPECT_EQ(r.first, "200") << r.second;
       }},
      {"disabled account", sql("UPDATE users SET enabled = false WHERE id = '" + user + "'")},
  };
  for (const auto& k : cases) {
    const std::string token = login("viewer", password);
    ASSERT_FALSE(token.empty()) << k.name;
    auto http = openStream(s_->port, live(s_->ballID, token));
    ASSERT_NE(http->head.find("HTTP/1.1 200"), std::string::npos) << k.name << http->head;
    auto c = view(token);
    ASSERT_TRUE(c->Send(subscribe(1, s_->ballID)));
    ASSERT_TRUE(nextWeb(*c)) << k.name;
    k.end(token);
    const auto at = std::chrono::steady_clock::now();
    EXPECT_TRUE(endsWithin(*http, 15s)) << k.name << ": the HTTP stream goes on";
    EXPECT_TRUE(c->WaitClosed(15s)) << k.name << ": the view goes on";
    EXPECT_LT(std::chrono::steady_clock::now() - at, 10s) << k.name;
  }
  s_->db.SQL().Exec("UPDATE users SET enabled = true WHERE id = '" + user + "'");
  s_->viewerPassword = password;
}

// A reader far slower than the stream signs out: the server resets the
// connection, so what the kernel still held for it never arrives (at its
// pace that would take many seconds), over HTTP and over the WebSocket.
TEST_F(LiveEdges, ASlowReaderGetsNothingMoreOnceSignedOut) {
  std::string password;
  std::ifstream(s_->dir.path() + "/admin-password") >> password;
  for (const bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "WebSocket" : "HTTP");
    const std::string token = login("admin", password);
    ASSERT_FALSE(token.empty());
    const int fd = dialSmall(s_->port, 8192);
    ASSERT_GE(fd, 0);
    if (ws) {
      ASSERT_TRUE(upgradeByHand(fd, s_->port, "/stream/web?token=" + token));
      ASSERT_TRUE(sendText(fd, subscribe(1, s_->noise)));
    } else {
      const std::string req = "GET " + live(s_->noise, token) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s_->port) +
                              "\r\n\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(req.size()));
    }
    SlowReader r(fd);
    // The stream runs well ahead of the reader and the kernel's queue fills.
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(r.Ended());
    ASSERT_EQ(call("POST", "/api/v1/auth/logout", token).first, "200");
    const auto cut = std::chrono::steady_clock::now();
    const double pace = r.Pace(cut);
    EXPECT_TRUE(testing::Eventually([&] { return r.Ended(); }, 6s))
        << "still reading " << r.Since(cut) << " bytes after signing out";
    // The watch's period, about a second of reading and what the reader's
    // own receive buffer held.
    EXPECT_LT(static_cast<double>(r.Since(cut)), 1.5 * pace + 64 * 1024)
        << "at " << pace << " bytes/s";
  }
}

}  // namespace
}  // namespace korvanta::server
