// The searches and the connect flow between two network namespaces made
// here: every dial, scan and multicast probe stays inside them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/asio.h"
#include "base/process.h"
#include "discovery/connect.h"
#include "discovery/scan.h"
#include "discovery/wsdiscovery.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/testcamera.h"
#include "support/testdevice.h"

namespace korvanta::discovery {
namespace {

using namespace std::chrono_literals;
using testing::NetnsPair;

// Destination addresses of the IPv4 packets seen on one interface of a
// namespace, both ways.
class Capture {
 public:
  Capture(const std::string& ns, const std::string& iface) {
    NetnsPair::In(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
      if (fd_ < 0) throw std::runtime_error("packet socket");
      int size = 8 << 20;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      sockaddr_ll a{};
      a.sll_family = AF_PACKET;
      a.sll_protocol = htons(ETH_P_IP);
      a.sll_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    });
  }
  ~Capture() { ::close(fd_); }
  std::set<std::string> Destinations() {
    std::set<std::string> out;
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) break;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<iphdr*>(buf)->daddr, text, sizeof text);
      out.insert(text);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// An https page on port 443 inside a namespace, with a self-signed
// certificate as cameras have.
class TLSPage {
 public:
  TLSPage(const std::string& ns, const std::string& addr, std::string page) : page_(std::move(page)) {
    base::ProcessOptions o;
    o.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", dir_ / "k.pem", "-out", dir_ / "c.pem", "-subj", "/CN=cam.test", "-days", "2"};
    o.timeout = std::chrono::seconds(60);
    if (!base::RunProcess(base::Context(), o).Success()) throw std::runtime_error("openssl req");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (dir_ / "c.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "k.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("certificate");
    }
    NetnsPair::In(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(443);
      ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
        throw std::runtime_error("listen 443");
      }
    });
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSPage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  testing::TempDir dir_;
  std::string page_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::thread thread_;
};

class Namespaced : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testing::NetnsUnavailable();
    if (!skip_.empty()) return;
    ns_ = new NetnsPair({4, 10, 20, 21, 30});
    testing::CameraOptions o;
    o.netns = ns_->B();
    o.address = ns_->Addr(20);
    o.port = 8554;
    o.path = "/live/main";
    o.also_paths = {"/live/sub"};
    o.user = "admin";
    o.password = "p@ss:1";
    cam_ = new testing::TestCamera(o);
  }
  static void TearDownTestSuite() {
    delete cam_;
    delete ns_;
    cam_ = nullptr;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no network namespaces here: " << skip_;
  }
  static testing::DeviceOptions device(int host, int port, bool wsd = false) {
    testing::DeviceOptions o;
    o.netns = ns_->B();
    o.address = ns_->Addr(host);
    o.port = port;
    o.wsd = wsd;
    o.user = "admin";
    o.password = "p@ss:1";
    o.rtspMain = "rtsp://" + ns_->Addr(20) + ":8554/live/main";
    return o;
  }
  // Runs the coroutine from namespace A.
  template <class T>
  static T fromA(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    NetnsPair::In(ns_->A(), [&] { out.emplace(base::RunSync(std::move(aw))); });
    return std::move(*out);
  }
  static Connected connect(std::string addr, std::string password = "p@ss:1", std::string mode = "",
                           std::string second = "") {
    return fromA(Connect(base::Context().WithTimeout(90s), addr, "admin", password, mode, second));
  }
  static std::string message(const Connected& c) { return c.Err ? base::message(c.Err) : "(no error)"; }

  static inline std::string skip_;
  static inline NetnsPair* ns_ = nullptr;
  static inline testing::TestCamera* cam_ = nullptr;
};

TEST_F(Namespaced, ProbeSeenThriceAndTheLaterAnswerStays) {
  testing::TestDevice dev(device(2, 0, true));
  nlohmann::json answers = nlohmann::json::array();
  answers.push_back({{"xaddrs", "http://" + ns_->Addr(2) + ":1/first"},
                     {"scopes", "onvif://www.onvif.org/name/First"}});
  answers.push_back({{"xaddrs", "http://" + ns_->Addr(2) + ":8080/onvif/device_service http://other/x"},
                     {"scopes", "onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/HW "
                                "onvif://www.onvif.org/location/MfrHikvision"}});
  dev.Control("config", nlohmann::json{{"wsd_answers", answers}}.dump());
  auto found = fromA(wsDiscover(base::Context()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Host, ns_->Addr(2));
  EXPECT_EQ(found[0].XAddr, "http://" + ns_->Addr(2) + ":8080/onvif/device_service");
  EXPECT_EQ(found[0].Ports, std::vector<int>{8080});
  EXPECT_EQ(found[0].Model, "Front Door");
  EXPECT_EQ(found[0].VendorID, "hikvision");

  auto probes = nlohmann::json::parse(dev.Get("probes"));
  ASSERT_EQ(probes.size(), 3u) << probes.dump();
  std::set<std::string> ids;
  for (const auto& p : probes) {
    EXPECT_EQ(p["from"], ns_->Addr(1));
    const std::string body = p["body"];
    const auto at = body.find("<w:MessageID>uuid:");
    ASSERT_NE(at, std::string::npos) << body;
    const std::string id = body.substr(at + 13, 41);
    ids.insert(id);
    EXPECT_EQ(body, probeMessage(id));
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(Namespaced, DiscoverMergesTheSearchesAndStaysInside) {
  testing::TestDevice onvif(device(2, 80, true));
  onvif.Control("config", R"({"page": {"title": "Dahua web"}})");
  testing::TestDevice titled(device(4, 8000));
  titled.Control("config", R"({"page": {"title": "Hikvision login", "server": "App-webs/"}})");
  testing::TestDevice bare(device(10, 554));
  Capture cap(ns_->B(), ns_->IfaceB());
  // No subnet given: namespace A's own /24.
  Discovered got = fromA(Discover(base::Context(), {}, 20s, false, false));
  EXPECT_FALSE(got.Err);
  // The suite's camera at .20 answers too.
  ASSERT_EQ(got.Devices.size(), 4u) << nlohmann::ordered_json(got.Devices).dump();
  const Device &d10 = got.Devices[0], &d2 = got.Devices[1], &d20 = got.Devices[2], &d4 = got.Devices[3];
  EXPECT_EQ(d20.Ports, std::vector<int>{8554});
  EXPECT_EQ(d10.Host, ns_->Addr(10));  // as text: ".10" before ".2"
  EXPECT_EQ(d10.Ports, std::vector<int>{554});
  EXPECT_EQ(d10.Vendor, "неизвестен");
  EXPECT_EQ(d10.VendorID, "generic-onvif");
  EXPECT_EQ(d10.Found, std::vector<std::string>{"скан подсети"});
  EXPECT_EQ(d10.Confidence, "порт");
  EXPECT_EQ(d2.Ports, std::vector<int>{80});
  EXPECT_EQ(d2.Vendor, "ONVIF-устройство");  // the probe's record beats the page
  EXPECT_EQ(d2.Model, "TD-1");
  EXPECT_EQ(d2.Confidence, "onvif");
  EXPECT_EQ(d2.Found, (std::vector<std::string>{"скан подсети", "WS-Discovery"}));
  EXPECT_EQ(d4.Ports, std::vector<int>{8000});
  EXPECT_EQ(d4.VendorID, "hikvision");
  EXPECT_EQ(d4.Confidence, "http");

  const std::string net = ns_->Subnet().substr(0, ns_->Subnet().size() - 4);
  for (const std::string& dst : cap.Destinations()) {
    EXPECT_TRUE(dst == kWSDGroup || dst.starts_with(net)) << dst;
  }
}

TEST_F(Namespaced, FingerprintFollowsHTTPAndHTTPSRedirectsOnly) {
  testing::TestDevice target(device(2, 80));
  target.Control("config", R"({"page": {"title": "Dahua web"}})");
  testing::TestDevice mover(device(4, 8000));
  TLSPage secure(ns_->B(), ns_->Addr(30), "<html><title>Axis secure</title></html>");
  struct Case {
    std::string location, want;  // want: a part of the fingerprint
  } cases[] = {
      {"http://" + ns_->Addr(2) + "/", "Dahua web"},
      {"/elsewhere", "not found"},  // relative, on the same host
      {"https://" + ns_->Addr(30) + "/", "Axis secure"},  // self-signed, as cameras are
      {"ftp://" + ns_->Addr(2) + "/", "moved"},  // the redirect itself answers
      {"file:///etc/passwd", "moved"},
  };
  for (const auto& c : cases) {
    mover.Control("config", nlohmann::json{{"page", {{"redirect", c.location}}}}.dump());
    const std::string fp = fromA(httpFingerprint(base::Context(), ns_->Addr(4), {554, 8000}));
    EXPECT_NE(fp.find(c.want), std::string::npos) << c.location << " → " << fp;
  }
  EXPECT_EQ(fromA(httpFingerprint(base::Context(), ns_->Addr(21), {80, 8000})), "");
}

TEST_F(Namespaced, ConnectByTemplates) {
  Connected c = connect(ns_->Addr(20));
  EXPECT_EQ(message(c), "(no error)");
  const ConnectResult& r = c.Result;
  EXPECT_EQ(r.Host, ns_->Addr(20));
  EXPECT_EQ(r.Ports, std::vector<int>{8554});
  ASSERT_EQ(r.Streams.size(), 2u) << nlohmann::ordered_json(r).dump();
  const std::string base = "rtsp://admin:p%40ss%3A1@" + ns_->Addr(20) + ":8554/live/";
  EXPECT_EQ(r.Streams[0].URI, base + "main");
  EXPECT_EQ(r.Streams[0].Role, "main");
  EXPECT_EQ(r.Streams[0].Source, "шаблон TRASSIR");
  EXPECT_EQ(r.Streams[0].Width, 640);
  EXPECT_EQ(r.Streams[1].URI, base + "sub");
  EXPECT_EQ(r.Streams[1].Role, "sub");
  int shared = 0;
  for (const Attempt& a : r.Attempts) {
    EXPECT_NE(a.URI.find("admin:•••@"), std::string::npos) << a.URI;
    EXPECT_EQ(a.URI.find("p%40ss"), std::string::npos);
    shared += a.URI.find("/cam/realmonitor") != std::string::npos;
  }
  EXPECT_EQ(shared, 1);
  EXPECT_EQ(r.Attempts.back().Source, "шаблон TRASSIR, второй поток");

  Connected wrong = connect(ns_->Addr(20), "wrong");
  EXPECT_EQ(message(wrong), "неверный логин или пароль") << nlohmann::ordered_json(wrong.Result).dump();
  EXPECT_EQ(message(connect(ns_->Addr(21))), ns_->Addr(21) + " не отвечает");
  Connected refused = connect(ns_->Addr(21) + ":554");
  EXPECT_EQ(message(refused), "камера не отвечает");
  EXPECT_EQ(refused.Result.Ports, std::vector<int>{554});
  EXPECT_EQ(message(connect(ns_->Addr(20), "p@ss:1", "manual")), "нужен адрес целиком, начиная с rtsp://");
  Connected blank = connect("  ");
  EXPECT_EQ(message(blank), "не указан адрес");
  EXPECT_EQ(nlohmann::ordered_json(blank.Result).dump(), R"({"host":"","ptz":false,"streams":[],"attempts":[]})");
}

TEST_F(Namespaced, ConnectDirect) {
  const std::string main = "rtsp://" + ns_->Addr(20) + ":8554/live/main";
  Connected c = connect(main, "p@ss:1", "", "http://" + ns_->Addr(20) + "/sub");
  EXPECT_EQ(message(c), "второй поток: нужен адрес, начиная с rtsp://");
  ASSERT_EQ(c.Result.Streams.size(), 1u);
  EXPECT_EQ(c.Result.Streams[0].Source, "задан вручную");

  c = connect(main, "p@ss:1", "", "rtsp://" + ns_->Addr(20) + ":8554/live/sub");
  EXPECT_EQ(message(c), "(no error)");
  ASSERT_EQ(c.Result.Streams.size(), 2u);
  EXPECT_EQ(c.Result.Streams[0].Role, "main");
  EXPECT_EQ(c.Result.Streams[1].Role, "sub");
  EXPECT_TRUE(c.Result.Ports.empty());

  c = connect(main, "p@ss:1", "", "rtsp://" + ns_->Addr(20) + ":8554/none");
  EXPECT_EQ(message(c), "второй поток не отвечает");
  EXPECT_EQ(c.Result.Streams.size(), 1u);
  EXPECT_EQ(message(connect("http://" + ns_->Addr(20) + "/")), "нужен rtsp://, а не http://");
}

TEST_F(Namespaced, ConnectByONVIF) {
  testing::TestDevice dev(device(30, 80));
  const std::string uri = "rtsp://" + ns_->Addr(20) + ":8554/live/main";
  nlohmann::json profiles = nlohmann::json::array();
  profiles.push_back({{"token", "p1"}, {"name", "Full"}, {"width", 1920}, {"height", 1080}, {"uri", uri}});
  profiles.push_back({{"token", "p2"}, {"name", "Mid"}, {"width", 1280}, {"height", 720}, {"uri", uri}});
  profiles.push_back({{"token", "p3"}, {"name", ""}, {"width", 1280}, {"height", 960}, {"uri", uri}});
  dev.Control("config", nlohmann::json{{"profiles", profiles}}.dump());
  Connected c = connect(ns_->Addr(30), "p@ss:1", "onvif");
  EXPECT_EQ(message(c), "(no error)");
  const ConnectResult& r = c.Result;
  EXPECT_EQ(r.Vendor, "Testmaker");
  EXPECT_EQ(r.Model, "TD-1");
  EXPECT_TRUE(r.PTZ);
  ASSERT_EQ(r.Streams.size(), 3u) << nlohmann::ordered_json(r).dump();
  std::vector<std::string> roles;
  for (const auto& s : r.Streams) {
    roles.push_back(s.Role);
    EXPECT_EQ(s.Source, "onvif");
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"main", "", "sub"}));
  ASSERT_EQ(r.Attempts.size(), 3u);
  EXPECT_EQ(r.Attempts[0].Source, "ONVIF: Full");
  for (const auto& req : dev.Requests()) EXPECT_EQ(req.auth, "ok") << req.action;

  // No ONVIF there: the short reason, and no template is tried.
  Connected none = connect(ns_->Addr(20), "p@ss:1", "onvif");
  EXPECT_TRUE(none.Err);
  EXPECT_TRUE(none.Result.Attempts.empty());
}

}  // namespace
}  // namespace korvanta::discovery
