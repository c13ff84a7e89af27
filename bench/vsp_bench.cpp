// The stream protocol of a korvanta-server child recording the test camera:
//  - archive players at 16x (1, 16 and 64 at once, each on a connection of
//    its own) over a recorded quarter hour (25 fps, written beside the
//    camera's own recording and entered in the catalogue): frames per
//    second each player receives against its pace, and the server's CPU
//    per 1,000 frames delivered (above the recording alone; for one player
//    the median of windows, each between two of it paused), beside
//    ffmpeg -c copy -f null of the same segment files (its CPU per 1,000
//    frames) in the same run;
//  - the server's resident memory and descriptors over 1,000 connections,
//    each with a live stream and a player, dropped without a close.
//
//   KORVANTA_BENCH_DSN=... build/bin/vsp_bench [minutes of archive, 15 by default]
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "figure_line.h"
#include "base/time.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recording.h"
#include "server_bench.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace korvanta::bench;
using server::looptest::dial;
using korvanta::testing::sendAll;
using korvanta::testing::wsText;
namespace rt = recorder::testing;

namespace {

const int kWindow = 10;  // seconds of each measurement
// One player's frames are few against the recording's own noise (its CPU
// varies by some tens of ms from one 10 s window to the next, and a window
// now and then takes a burst: a segment's commit, the database's own
// work): the recording alone is measured longer, and one player over this
// many shorter windows between windows of it paused, its figure the median
// window's. Its rounds end before the archive does at 16x.
const int kLongWindow = 30;
const int kPlayerRounds = 5;
const int kPlayerWindow = 8;

// A WebSocket upgrade of /stream/vsp; -1 when refused.
int connectVSP(int port, const std::string& token) {
  const int fd = dial(port);
  if (fd < 0) return -1;
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, "GET /stream/vsp?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
  if (head.find(" 101 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Server messages of one connection, counted without keeping them:
// binary messages of kind 1 are frames, text ones replies and reports.
struct Counter {
  std::int64_t frames = 0, texts = 0;
  std::string text;  // the text message being read
  std::string head;  // header bytes of the frame being read
  std::uint64_t left = 0;
  bool inPayload = false, first = false, isText = false;

  void feed(const char* p, std::size_t n, std::vector<std::string>* done) {
    while (n > 0) {
      if (!inPayload) {
        head += *p++;
        --n;
        if (head.size() < 2) continue;
        const std::size_t need = (head[1] & 0x7f) == 126 ? 4 : (head[1] & 0x7f) == 127 ? 10 : 2;
        if (head.size() < need) continue;
        std::uint64_t len = head[1] & 0x7f;
        if (len >= 126) {
          len = 0;
          for (std::size_t i = 2; i < need; ++i) len = (len << 8) | static_cast<std::uint8_t>(head[i]);
        }
        isText = (head[0] & 0x0f) == 1;
        head.clear();
        left = len;
        inPayload = true;
        first = true;
        if (isText) text.clear();
        if (left == 0) inPayload = false;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
      if (first && !isText && p[0] == 1) ++frames;
      first = false;
      if (isText) text.append(p, take);
      p += take;
      n -= take;
      left -= take;
      if (left == 0) {
        inPayload = false;
        if (isText) {
          ++texts;
          if (done) done->push_back(text);
        }
      }
    }
  }
};

// Readers of many connections on one thread.
class Sink {
 public:
  Sink() : ep_(::epoll_create1(0)) { th_ = std::thread([this] { loop(); }); }
  ~Sink() {
    stop_ = true;
    th_.join();
    CloseAll();
    ::close(ep_);
  }
  void Add(int fd) {
    {
      std::lock_guard<std::mutex> l(mu_);
      conns_[fd];
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void CloseAll() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [fd, c] : conns_) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
    }
    conns_.clear();
  }
  std::vector<std::int64_t> Frames() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::int64_t> v;
    for (auto& [fd, c] : conns_) v.push_back(c.frames);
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
        auto it = conns_.find(evs[i].data.fd);
        if (it == conns_.end()) continue;
        const ssize_t r = ::recv(it->first, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          it->second.feed(buf.data(), static_cast<std::size_t>(r), nullptr);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
        }
      }
    }
  }

  int ep_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, Counter> conns_;
  std::thread th_;
};

// Reads the connection until n text messages have come (15 s at most).
std::vector<std::string> texts(int fd, std::size_t n) {
  Counter c;
  std::vector<std::string> got;
  char buf[65536];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    c.feed(buf, static_cast<std::size_t>(r), &got);
  }
  return got;
}

double cpuSelfChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 15;
  Server srv("vsp_bench");
  korvanta::testing::CameraOptions co;
  co.fps = 25;
  co.gop = 50;
  korvanta::testing::TestCamera camera(co);
  auto& db = srv.DB();
  const std::string id = base::RunSync(
      store::AddCamera(db.Ctx(), db.DB(), "Стенд", "127.0.0.1", {{"main", camera.Url()}}));
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "resources.sockets",
                                   config::Value(std::int64_t{2048}), std::nullopt));
  // The recording without server-side analytics, as in the recording
  // bench: the analysis's CPU moves from one window to the next by more
  // than one player costs, and the players are measured above it.
  base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "detect.enabled",
                                   config::Value(false), std::nullopt));
  srv.Start();
  srv.Await("recording never started", "SELECT count(*) > 0 FROM segments WHERE frame_count > 0");

  // The archive to play: 640x360 at 25 fps, 2 s groups, 60 s files, ending
  // an hour ago, in the server's pool.
  auto pools = db.SQL().Rows("SELECT id, path FROM storage_pools ORDER BY priority DESC LIMIT 1");
  if (pools.empty()) srv.Fail("no storage pool");
  const std::string poolID = *pools[0][0], root = *pools[0][1];
  rt::Clip clip = rt::MakeClip(srv.Dir(), "640x360", 500, 50);
  recorder::Config cfg;
  cfg.Root = root;
  cfg.PoolID = poolID;
  cfg.CameraID = id;
  cfg.MaxDuration = 60s;
  const base::Time t0 =
      base::Time::Now().Add(-std::chrono::minutes(minutes + 60)).Truncate(std::chrono::seconds(1));
  std::vector<recorder::Segment> segs = bench::RecordRepeated(cfg, clip, t0, minutes);
  std::int64_t archiveFrames = 0;
  std::ofstream list(srv.Dir() + "/list.txt");
  for (const auto& s : segs) {
    db.SQL().Exec(
        "INSERT INTO segments (camera_id, pool_id, role, ts_start, ts_end, path, size_bytes, "
        "frame_count, keyframes) VALUES ($1, $2, 'main', $3, $4, $5, $6, $7, $8)",
        {id, poolID, base::FormatRFC3339Nano(s.Start), base::FormatRFC3339Nano(s.End), s.Path,
         std::to_string(s.Bytes), std::to_string(s.Frames), std::to_string(s.Keyframes)});
    archiveFrames += s.Frames;
    list << "file '" << root << "/" << s.Path << "'\n";
  }
  list.close();
  std::printf("archive: %zu segments, %lld frames\n", segs.size(),
              static_cast<long long>(archiveFrames));

  // The anchor: ffmpeg's whole run over every file, and its cost per frame
  // beyond its start (the whole run less a run over the first file).
  std::ofstream(srv.Dir() + "/first.txt") << "file '" << root << "/" << segs.front().Path << "'\n";
  auto ffmpegCPU = [&](const std::string& listFile) {
    const double c0 = cpuSelfChildren();
    auto r = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                      listFile, "-c", "copy", "-f", "null", "-"});
    if (!r.Success()) srv.Fail("ffmpeg: " + r.err);
    return cpuSelfChildren() - c0;
  };
  double ffPerK = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double whole = ffmpegCPU(srv.Dir() + "/list.txt");
    const double one = ffmpegCPU(srv.Dir() + "/first.txt");
    const double perK = (whole - one) / static_cast<double>(archiveFrames - segs.front().Frames) * 1000;
    std::printf("ffmpeg -c copy -f null: cpu %.3f s for all %lld frames (%.2f ms per 1,000), "
                "%.2f ms per 1,000 beyond its start\n",
                whole, static_cast<long long>(archiveFrames),
                whole / static_cast<double>(archiveFrames) * 1e6, perK * 1000);
    ffPerK = std::min(ffPerK, whole / static_cast<double>(archiveFrames) * 1000);
  }
  std::printf("anchor: ffmpeg's whole run, %.2f ms per 1,000 frames\n", ffPerK * 1000);

  double lastSystem = 0;
  // The window's CPU from the threads' run times; the kernel's share of it
  // from the process's (coarser) user and system times.
  auto serverCPU = [&](double seconds) {
    const auto [u0, s0] = UserSystemCPUOf(srv.Pid());
    const double r0 = RunTimeOf(srv.Pid());
    const double w0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double r1 = RunTimeOf(srv.Pid());
    const auto [u1, s1] = UserSystemCPUOf(srv.Pid());
    const double cpu = r1 - r0;
    lastSystem = u1 + s1 > u0 + s0 ? cpu * (s1 - s0) / (u1 + s1 - u0 - s0) : 0;
    return std::pair{cpu, Now() - w0};
  };
  const auto [idleCPU, idleWall] = serverCPU(kLongWindow);
  const double idle = idleCPU / idleWall;
  std::printf("recording alone: %.2f %% of a core\n", idle * 100);

  const std::string play = R"({"cmd":"play","stream_id":2,"generation":1,"speed":16,"camera":")" +
                           id + R"(","at":")" + base::FormatRFC3339Nano(segs.front().Start) + "\"}";
  const double pace = 16 * 25;
  for (int n : {1, 16, 64}) {
    Sink sink;
    int lastFd = -1;
    for (int i = 0; i < n; ++i) {
      const int fd = connectVSP(srv.Port(), srv.Token());
      lastFd = fd;
      if (fd < 0) srv.Fail("upgrade refused");
      sendAll(fd, wsText(play));
      auto r = texts(fd, 1);
      if (r.empty() || r[0].find("\"ok\":true") == std::string::npos) {
        srv.Fail("play refused: " + (r.empty() ? std::string("no reply") : r[0]));
      }
      sink.Add(fd);
    }
    std::this_thread::sleep_for(2s);
    double cpu = 0, wall = 0, alone = idle;
    std::int64_t total = 0;
    double least = 1e18;
    double perK = 0;
    if (n > 1) {
      const auto before = sink.Frames();
      std::tie(cpu, wall) = serverCPU(kWindow);
      const auto after = sink.Frames();
      for (std::size_t i = 0; i < after.size(); ++i) {
        total += after[i] - before[i];
        least = std::min(least, static_cast<double>(after[i] - before[i]) / wall);
      }
    } else {
      // One player costs about as much as the recording drifts over a
      // minute: its windows alternate with windows of it paused, and each
      // is set against the recording alone in the paused windows on either
      // side of it.
      double aloneCPU = 0, aloneWall = 0, system = 0;
      std::vector<double> paused;  // the recording alone, CPU per second
      std::vector<std::tuple<double, double, std::int64_t>> playing;  // cpu, wall, frames
      for (int k = 0;; ++k) {
        sendAll(lastFd, wsText(R"({"cmd":"pause","stream_id":2,"paused":true})"));
        std::this_thread::sleep_for(1s);
        const auto [ac, aw] = serverCPU(kPlayerWindow);
        aloneCPU += ac;
        aloneWall += aw;
        paused.push_back(ac / aw);
        if (k == kPlayerRounds) break;
        sendAll(lastFd, wsText(R"({"cmd":"pause","stream_id":2,"paused":false})"));
        std::this_thread::sleep_for(1s);
        const auto before = sink.Frames();
        const auto [c, w] = serverCPU(kPlayerWindow);
        const auto after = sink.Frames();
        cpu += c;
        wall += w;
        system += lastSystem;
        total += after[0] - before[0];
        least = std::min(least, static_cast<double>(after[0] - before[0]) / w);
        playing.emplace_back(c, w, after[0] - before[0]);
      }
      std::vector<double> rounds;  // CPU per frame of each playing window
      for (std::size_t k = 0; k < playing.size(); ++k) {
        const auto [c, w, frames] = playing[k];
        const double base = (paused[k] + paused[k + 1]) / 2;
        rounds.push_back((c - base * w) / static_cast<double>(std::max<std::int64_t>(frames, 1)) *
                         1000);
      }
      alone = aloneCPU / aloneWall;
      lastSystem = system;
      std::printf("recording alone around the player's windows: %.2f %% of a core\n",
                  alone * 100);
      std::printf("one player, ms per 1,000 frames in each of its windows:");
      for (double r : rounds) std::printf(" %.2f", r * 1000);
      std::printf("; the recording alone in the paused windows, %% of a core:");
      for (double p : paused) std::printf(" %.2f", p * 100);
      std::sort(rounds.begin(), rounds.end());
      perK = rounds[rounds.size() / 2];
    }
    const double overall =
        (cpu - alone * wall) / static_cast<double>(std::max<std::int64_t>(total, 1)) * 1000;
    if (n > 1) {
      perK = overall;
    } else {
      std::printf("; over all windows %.2f\n", overall * 1000);
    }
    std::printf("%2d players at 16x: %.0f frames/s in all, slowest player %.1f frames/s = %.1f %% "
                "of its pace (goal >= 95 %%); server cpu %.2f %% of a core, %.2f ms per 1,000 "
                "frames above the recording = %.2f x ffmpeg's copy (goal <= 1); kernel %.0f %% "
                "of the server's cpu\n",
                n, static_cast<double>(total) / wall, least, least / pace * 100, cpu / wall * 100,
                perK * 1000, perK / ffPerK, lastSystem / cpu * 100);
    const std::string tag = "vsp_playback_" + std::to_string(n) + "_players";
    PrintFigure(tag + "_cpu_per_1000_frames", perK * 1000, "ms", "ffmpeg_copy_per_1000_frames",
                ffPerK * 1000, "<= 1");
    PrintFigure(tag + "_slowest_pace", least / pace * 100, "%", "", 0, ">= 95");
    sink.CloseAll();
    std::this_thread::sleep_for(2s);
  }

  // 1,000 connections, each with a live stream and a player, dropped.
  const std::string subscribe = R"({"cmd":"subscribe","stream_id":1,"camera":")" + id + "\"}";
  const double rss0 = RSSOf(srv.Pid());
  const int files0 = FilesOf(srv.Pid());
  std::printf("connections dropped without a close: RSS before %.1f MiB, %d descriptors\n", rss0,
              files0);
  for (int done = 0; done < 1000;) {
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
      const int fd = connectVSP(srv.Port(), srv.Token());
      if (fd < 0) srv.Fail("upgrade refused after " + std::to_string(done) + " connections");
      sendAll(fd, wsText(subscribe) + wsText(play));
      fds.push_back(fd);
    }
    for (int fd : fds) {
      if (texts(fd, 2).size() < 2) srv.Fail("no replies");
      // A reset, no close handshake.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
    done += 20;
    if (done % 200 == 0) {
      std::this_thread::sleep_for(1s);
      std::printf("  after %4d: RSS %.1f MiB, %d descriptors\n", done, RSSOf(srv.Pid()),
                  FilesOf(srv.Pid()));
    }
  }
  std::this_thread::sleep_for(3s);
  std::printf("  3 s later: RSS %.1f MiB (%+.1f MiB over 1,000 connections), %d descriptors "
              "(%+d)\n",
              RSSOf(srv.Pid()), RSSOf(srv.Pid()) - rss0, FilesOf(srv.Pid()),
              FilesOf(srv.Pid()) - files0);
  return 0;
}

int main(int argc, char** argv) {
  return Main("vsp_bench", [&] { return run(argc, argv); });
}
