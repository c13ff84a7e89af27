// Live view of the test camera (640x360, 25 fps, 2 s groups) recorded by a
// korvanta-server child:
//  (a) time from the request to the first byte and to the first media byte
//      (the first mdat) of /stream/live, 50 requests at random moments of
//      the group, beside ffmpeg remuxing the camera's RTSP to fragmented
//      MP4 (time to its first output byte and to its first mdat);
//  (b) 1, 50 and 200 viewers of the camera over HTTP and over the WebSocket
//      view: the server's CPU per viewer above the recording alone and its
//      resident memory, beside one ffmpeg RTSP-to-fMP4 copy per viewer;
//      for one viewer also the floor: a bare loopback send of each of its
//      pictures from a timer-paced thread.
//
//   KORVANTA_BENCH_DSN=... build/bin/live_bench [max ffmpeg copies, 50 by default]
//                                                [viewer counts, 1,50,200 by default]
//
// KORVANTA_BENCH_PERF=PREFIX records `perf record -g` of the server in
// every viewer window (PREFIX-http-1_viewer.data and so on).
//
// The ffmpeg anchor runs at most that many copies at once (each is an own
// process of some 20 MiB); its per-viewer CPU is flat in the count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "figure_line.h"
#include "server_bench.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace korvanta::bench;
using server::looptest::dial;
using korvanta::testing::sendAll;
using korvanta::testing::wsText;

namespace {

const int kWindow = 10;  // seconds of each CPU measurement
// One viewer costs little beside the recording's own drift: its windows,
// and the recording's just before, are longer.
const int kOneViewerWindow = 60;

std::string httpRequest(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::string wsUpgrade(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Seconds from start until the first byte and until the byte after the
// first "mdat" read from fd (-1 when it never came within 15 s).
std::pair<double, double> firstBytes(int fd, double start, std::size_t skipHead) {
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  double first = -1;
  char buf[65536];
  while (got.size() < (8u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (first < 0 && got.size() + static_cast<std::size_t>(n) > skipHead) first = Now() - start;
    got.append(buf, static_cast<std::size_t>(n));
    const auto head = skipHead > 0 ? got.find("\r\n\r\n") : 0;
    if (head == std::string::npos) continue;
    if (got.find("mdat", head) != std::string::npos) return {first, Now() - start};
  }
  return {first, -1};
}

// Readers of many connections on one thread, counting bytes per connection.
class Sink {
 public:
  Sink() : ep_(::epoll_create1(0)) {
    th_ = std::thread([this] { loop(); });
  }
  ~Sink() {
    stop_ = true;
    th_.join();
    for (auto& [fd, n] : bytes_) ::close(fd);
    ::close(ep_);
  }
  void Add(int fd) {
    {
      std::lock_guard<std::mutex> l(mu_);
      bytes_[fd] = 0;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void CloseAll() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [fd, n] : bytes_) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
    }
    bytes_.clear();
  }
  // Bytes per connection so far.
  std::vector<std::int64_t> Counts() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::int64_t> v;
    for (auto& [fd, n] : bytes_) v.push_back(n);
    return v;
  }

 private:
  void loop() {
    std::vector<char> buf(1 << 16);
    epoll_event evs[64];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs, 64, 100);
      std::lock_guard<std::mutex> l(mu_);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        auto it = bytes_.find(fd);
        if (it == bytes_.end()) continue;
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          it->second += r;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
  }

  int ep_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, std::int64_t> bytes_;
  std::thread th_;
};

struct FF {
  pid_t pid = 0;
  int out = -1;
};

// ffmpeg copying the camera's RTSP to fragmented MP4 on a pipe.
FF startFFmpeg(const std::string& rtsp, bool keepOutput) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  FF f;
  f.pid = ::fork();
  if (f.pid == 0) {
    ::dup2(p[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (!keepOutput) ::dup2(null, 1);
    ::close(p[0]);
    ::close(p[1]);
    ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
             rtsp.c_str(), "-c", "copy", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov",
             "pipe:1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  f.out = p[0];
  return f;
}

void stopFFmpeg(FF& f) {
  ::kill(f.pid, SIGKILL);
  ::waitpid(f.pid, nullptr, 0);
  ::close(f.out);
}

// The least a server pays per viewer here, whatever its design: one
// picture of pictureBytes sent every 40 ms over loopback TCP to a reader,
// from a thread its own timer wakes. Its CPU (a fraction of a core) above
// the same timer alone, each run for seconds; the receiver's side of the
// loopback runs in the sender's send, as it does in the server's.
double sendFloor(std::size_t pictureBytes, int seconds) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "live_bench: floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  };
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("listen");
  }
  const int client = dial(ntohs(a.sin_port));
  if (client < 0) fail("connect");
  const int server = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (server < 0) fail("accept");
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Sink sink;
  sink.Add(client);
  const std::vector<char> picture(std::max<std::size_t>(pictureBytes, 1), 'x');
  auto run = [&](bool send) {
    double cpu = 0;
    std::thread t([&] {
      timespec c0{}, c1{}, at{};
      ::clock_gettime(CLOCK_MONOTONIC, &at);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      for (int i = 0; i < seconds * 25; ++i) {
        at.tv_nsec += 40'000'000;
        if (at.tv_nsec >= 1'000'000'000) {
          at.tv_nsec -= 1'000'000'000;
          ++at.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (send) ::send(server, picture.data(), picture.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    });
    t.join();
    return cpu / seconds;
  };
  const double timer = run(false);
  const double sending = run(true);
  ::close(server);
  return sending - timer;
}

void printLatency(const char* what, const std::vector<double>& v) {
  std::printf("  %-44s n %3zu  median %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", what, v.size(),
              Percentile(v, 0.5) * 1e3, Percentile(v, 0.99) * 1e3,
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) * 1e3);
}

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int maxFF = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<int> counts = {1, 50, 200};
  if (argc > 2) {
    counts.clear();
    std::stringstream list(argv[2]);
    for (std::string n; std::getline(list, n, ',');) counts.push_back(std::max(1, std::atoi(n.c_str())));
  }
  Server srv("live_bench");
  testing::CameraOptions co;
  co.fps = 25;
  co.gop = 50;
  testing::TestCamera camera(co);
  auto& db = srv.DB();
  const std::string id = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Стенд", "127.0.0.1", {{"main", camera.Url()}}));
  for (auto [key, v] : {std::pair{"resources.sockets", 2048}, {"resources.subscriptions", 1024}}) {
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", key,
                                     config::Value(std::int64_t{v}), std::nullopt));
  }
  srv.Start();
  srv.Await("recording never started",
            "SELECT count(*) > 0 FROM segments WHERE frame_count > 0");
  std::this_thread::sleep_for(3s);
  const std::string live = "/stream/live/" + id + "?token=" + srv.Token();
  const std::string web = "/stream/web?token=" + srv.Token();
  const std::string subscribe = R"({"cmd":"subscribe","stream_id":1,"camera":")" + id + "\"}";

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pause(0, 2000);
  std::printf("(a) first bytes after the request, requests at random moments of a 2 s group\n");
  double serverMediaP99 = 0, ffMediaP99 = 0;
  {
    std::vector<double> first, media;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      const double t0 = Now();
      const int fd = dial(srv.Port());
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sendAll(fd, httpRequest(srv.Port(), live));
      auto [f, m] = firstBytes(fd, t0, 1);
      ::close(fd);
      if (f >= 0) first.push_back(f);
      if (m >= 0) media.push_back(m);
    }
    printLatency("server: first byte (headers)", first);
    printLatency("server: first media byte (after mdat)", media);
    serverMediaP99 = Percentile(media, 0.99) * 1e3;
  }
  {
    std::vector<double> first, media;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      const double t0 = Now();
      FF f = startFFmpeg(camera.Url(), true);
      auto [a, m] = firstBytes(f.out, t0, 0);
      stopFFmpeg(f);
      if (a >= 0) first.push_back(a);
      if (m >= 0) media.push_back(m);
    }
    printLatency("ffmpeg RTSP->fMP4: first output byte", first);
    printLatency("ffmpeg RTSP->fMP4: first media byte", media);
    ffMediaP99 = Percentile(media, 0.99) * 1e3;
  }
  std::printf("  goal: server first media byte p99 <= 100 ms\n");
  PrintFigure("live_first_media_byte_p99", serverMediaP99, "ms", "ffmpeg_first_media_byte_p99",
              ffMediaP99, "<= 100 ms");

  std::printf("(b) viewers: server CPU per viewer above the recording alone (%d s windows, "
              "%d s for one viewer beside the recording's own just before)\n",
              kWindow, kOneViewerWindow);
  // KORVANTA_BENCH_PERF=PREFIX profiles every viewer window and the
  // recording's own just before the one-viewer ones.
  // The server's thread switches per second in the last window.
  double switches = 0;
  auto serverCPU = [&](int seconds = kWindow, const std::string& profile = "") {
    std::unique_ptr<base::Child> perf;
    if (!profile.empty()) perf = StartPerf(srv.Pid(), seconds, profile);
    const double c0 = CPUOf(srv.Pid()), s0 = SwitchesOf(srv.Pid()), w0 = Now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double span = Now() - w0;
    const double cpu = (CPUOf(srv.Pid()) - c0) / span;
    switches = (SwitchesOf(srv.Pid()) - s0) / span;
    if (perf) perf->Wait();
    return cpu;
  };
  const double idle = serverCPU();
  const double idleSwitches = switches;
  std::printf("  recording alone: %.2f %% of a core, RSS %.1f MiB, %.0f thread switches/s\n",
              idle * 100, RSSOf(srv.Pid()), idleSwitches);
  std::map<int, double> ffPerViewer;
  for (int n : counts) {
    // The anchor: one ffmpeg per viewer, up to maxFF at once.
    const int m = std::min(n, maxFF);
    const int window = n == 1 ? kOneViewerWindow : kWindow;
    std::vector<FF> ffs;
    for (int i = 0; i < m; ++i) ffs.push_back(startFFmpeg(camera.Url(), false));
    std::this_thread::sleep_for(5s);
    double c0 = 0, rss = 0;
    for (auto& f : ffs) c0 += CPUOf(f.pid);
    const double w0 = Now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    double c1 = 0;
    for (auto& f : ffs) {
      c1 += CPUOf(f.pid);
      rss += RSSOf(f.pid);
    }
    const double per = (c1 - c0) / (Now() - w0) / m;
    ffPerViewer[n] = per;
    std::printf("  %3d viewers ffmpeg    (%d copies) cpu %.3f %% per viewer; RSS %.1f MiB per copy\n",
                n, m, per * 100, rss / m);
    for (auto& f : ffs) stopFFmpeg(f);
    std::this_thread::sleep_for(2s);
    for (bool ws : {false, true}) {
      // The recording alone right before, over as long a window.
      const std::string kind = ws ? "websocket" : "http";
      const std::string tag = std::to_string(n) + (n == 1 ? "_viewer" : "_viewers");
      const double base = n == 1 ? serverCPU(window, "alone-before-" + kind + "-" + tag) : idle;
      const double baseSwitches = n == 1 ? switches : idleSwitches;
      Sink sink;
      for (int i = 0; i < n; ++i) {
        const int fd = dial(srv.Port());
        if (fd < 0) srv.Fail("dial failed");
        if (ws) {
          sendAll(fd, wsUpgrade(srv.Port(), web));
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
          if (head.find(" 101 ") == std::string::npos) srv.Fail("upgrade refused: " + head);
          sendAll(fd, wsText(subscribe));
        } else {
          sendAll(fd, httpRequest(srv.Port(), live));
        }
        sink.Add(fd);
      }
      std::this_thread::sleep_for(3s);
      const auto before = sink.Counts();
      const double cpu = serverCPU(window, kind + "-" + tag);
      const auto after = sink.Counts();
      const double rss = RSSOf(srv.Pid());
      std::int64_t least = INT64_MAX, total = 0;
      for (std::size_t i = 0; i < after.size(); ++i) {
        least = std::min(least, after[i] - before[i]);
        total += after[i] - before[i];
      }
      std::printf("  %3d viewers %-9s cpu %6.2f %% total, %.3f %% per viewer; RSS %6.1f MiB; "
                  "kbit/s per viewer avg %.0f min %.0f; %.3f x ffmpeg; %.1f thread switches/s "
                  "per viewer\n",
                  n, ws ? "websocket" : "http", cpu * 100, (cpu - base) * 100 / n, rss,
                  static_cast<double>(total) * 8 / 1000 / window / n,
                  static_cast<double>(least) * 8 / 1000 / window, (cpu - base) / n / ffPerViewer[n],
                  (switches - baseSwitches) / n);
      PrintFigure(std::string("live_") + (ws ? "websocket" : "http") + "_cpu_per_viewer_" + tag,
                  (cpu - base) * 100 / n, "% of a core", "ffmpeg_copy_per_viewer_" + tag,
                  ffPerViewer[n] * 100, "<= 0.1");
      sink.CloseAll();
      std::this_thread::sleep_for(2s);
      if (n == 1 && !ws) {
        // Beside the one viewer's figure: what sending its pictures costs
        // by itself, so that a figure below the floor is not sought.
        const auto bytes = static_cast<std::size_t>(total / (window * 25));
        const double floor = sendFloor(bytes, 20);
        std::printf("    floor: a bare send of each picture (%zu bytes, 25 a second) over loopback "
                    "TCP from a timer-paced thread: %.3f %% of a core above the timer alone = "
                    "%.3f x ffmpeg\n",
                    bytes, floor * 100, floor / ffPerViewer[n]);
        PrintFigure("live_send_floor_per_viewer_1_viewer", floor * 100, "% of a core",
                    "ffmpeg_copy_per_viewer_1_viewer", ffPerViewer[n] * 100, "-");
      }
    }
  }
  std::printf("  goal: server CPU per viewer <= 0.1 x ffmpeg's per viewer\n");
  return 0;
}

int main(int argc, char** argv) {
  return Main("live_bench", [&] { return run(argc, argv); });
}
