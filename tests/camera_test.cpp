// The test camera serves what its options say: media tests depend on it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "support/testcamera.h"

namespace korvanta::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Stream = std::map<std::string, std::string>;

base::ProcessResult ffprobe(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-rtsp_transport", "tcp"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(30);
  return base::RunProcess(base::Context::Background(), o);
}

// The streams ffprobe finds at url, as key=value maps, or the failure.
std::vector<Stream> probe_streams(const std::string& url, std::string* failure = nullptr) {
  auto r =
      ffprobe({"-show_entries", "stream=codec_type,codec_name,width,height,profile,sample_rate",
               "-of", "compact", url});
  if (!r.Success()) {
    if (failure) *failure = r.err;
    return {};
  }
  std::vector<Stream> streams;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, '|');  // "stream"
    Stream s;
    while (std::getline(fields, field, '|')) {
      auto eq = field.find('=');
      if (eq != std::string::npos) s[field.substr(0, eq)] = field.substr(eq + 1);
    }
    streams.push_back(std::move(s));
  }
  return streams;
}

// The first response of the camera to an unauthenticated DESCRIBE.
std::string describe_response(const TestCamera& cam) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cam.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "DESCRIBE " + cam.UrlWithoutCredentials() +
                      " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[2048];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(TestCamera, ServesTheConfiguredStreams) {
  struct Case {
    const char* name;
    CameraOptions opts;
    std::vector<Stream> want;
  } cases[] = {
      {"video only, baseline",
       [] {
         CameraOptions o;
         o.width = 320;
         o.height = 240;
         o.profile = "baseline";
         return o;
       }(),
       {{{"codec_type", "video"},
         {"codec_name", "h264"},
         {"width", "320"},
         {"height", "240"},
         {"profile", "Constrained Baseline"}}}},
      {"video and audio",
       [] {
         CameraOptions o;
         o.audio = true;
         o.path = "/live/main";
         return o;
       }(),
       {{{"codec_type", "video"},
         {"codec_name", "h264"},
         {"width", "640"},
         {"height", "360"},
         {"profile", "High"}},
        {{"codec_type", "audio"}, {"codec_name", "aac"}, {"sample_rate", "48000"}}}},
      {"digest authentication",
       [] {
         CameraOptions o;
         o.user = "admin";
         o.password = "p@ss word:1";
         o.auth = CameraOptions::Auth::Digest;
         o.width = 352;
         o.height = 288;
         return o;
       }(),
       {{{"codec_type", "video"}, {"codec_name", "h264"}, {"width", "352"}, {"height", "288"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestCamera cam(tc.opts);
    EXPECT_THAT(cam.Url(), StartsWith("rtsp://"));
    std::string failure;
    auto got = probe_streams(cam.Url(), &failure);
    ASSERT_EQ(got.size(), tc.want.size()) << failure << cam.Stderr();
    for (std::size_t i = 0; i < got.size(); ++i) {
      for (const auto& [key, value] : tc.want[i]) {
        EXPECT_EQ(got[i][key], value) << "stream " << i << " " << key;
      }
    }
  }
}

TEST(TestCamera, KeyFramesFollowTheGop) {
  CameraOptions o;
  o.gop = 10;
  o.width = 320;
  o.height = 240;
  TestCamera cam(o);
  auto r = ffprobe({"-select_streams", "v:0", "-show_entries", "frame=key_frame", "-read_intervals",
                    "%+#45", "-of", "csv=p=0", cam.Url()});
  ASSERT_TRUE(r.Success()) << r.err;
  std::vector<int> keys;
  int index = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto pos = line.find_first_of("01");
    if (pos == std::string::npos) continue;
    if (line[pos] == '1') keys.push_back(index);
    ++index;
  }
  ASSERT_GE(keys.size(), 3u) << r.out;
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 10);
}

TEST(TestCamera, RefusesWrongCredentialsWithTheChosenChallenge) {
  struct Case {
    CameraOptions::Auth auth;
    const char* challenge;
  } cases[] = {
      {CameraOptions::Auth::Basic, "WWW-Authenticate: Basic"},
      {CameraOptions::Auth::Digest, "WWW-Authenticate: Digest"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.challenge);
    CameraOptions o;
    o.user = "operator";
    o.password = "secret";
    o.auth = tc.auth;
    TestCamera cam(o);
    std::string reply = describe_response(cam);
    EXPECT_THAT(reply, StartsWith("RTSP/1.0 401"));
    EXPECT_THAT(reply, HasSubstr(tc.challenge));

    std::string failure;
    EXPECT_TRUE(probe_streams(cam.UrlWithCredentials("operator", "wrong"), &failure).empty());
    EXPECT_THAT(failure, HasSubstr("401"));
    EXPECT_TRUE(probe_streams(cam.UrlWithoutCredentials(), &failure).empty());
    EXPECT_EQ(probe_streams(cam.Url(), &failure).size(), 1u) << failure;
  }
}

TEST(TestCamera, BadOptionsFailWithTheCamerasMessage) {
  CameraOptions o;
  o.width = 0;
  try {
    TestCamera cam(o);
    ADD_FAILURE() << "camera started with width 0";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("exited before it was ready"));
    EXPECT_THAT(e.message(), HasSubstr("--width must be positive"));
  }
}

TEST(TestCamera, StopEndsTheProcessAndFreesThePort) {
  auto cam = std::make_unique<TestCamera>();
  TestCamera other;
  EXPECT_NE(cam->Port(), other.Port());
  pid_t pid = cam->Pid();
  int port = cam->Port();
  ASSERT_GT(pid, 0);
  cam->Stop();
  EXPECT_EQ(cam->Pid(), -1);
  cam->Stop();  // idempotent

  // Nobody listens on its port any more.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  // The other camera still serves.
  EXPECT_EQ(probe_streams(other.Url()).size(), 1u);
}

}  // namespace
}  // namespace korvanta::testing
