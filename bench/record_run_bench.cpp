// The recording run: one test camera (1920x1080, 25 fps, 2 s groups,
// 4 Mbit/s H.264 and AAC) serves 16 sessions, recorded first by a
// korvanta-server child (server-side analytics off, sound on, so that the
// work is what a stream copy does) and then by 16 ffmpeg processes copying
// the same stream into segment files. Both are measured over the same
// window once they run steadily: CPU seconds of the server against those of
// the ffmpeg processes (the anchor), and the server's resident memory per
// stream against the ring of a stream plus 2 MiB. ffmpeg's whole runs
// (start-up probing and the files written out at the end included; its
// segment files fill only when they close) are given as a second anchor.
//
//   KORVANTA_BENCH_DSN=... build/bench/record_run_bench [seconds=60] [streams=16]
//
// KORVANTA_BENCH_PERF=FILE also records `perf record -g` of the server for
// 20 s in the middle of its window into FILE.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include <thread>

#include <nlohmann/json.hpp>

#include "cost.h"
#include "server_bench.h"
#include "store/cameras.h"
#include "store/settings.h"
#include "support/testcamera.h"

using namespace korvanta;
using namespace korvanta::bench;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 25, kGop = 50, kKbps = 4000;
constexpr double kWarmup = 10;  // seconds before a window starts

// Bytes of the files under dir.
double bytesUnder(const std::string& dir) {
  double n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) n += static_cast<double>(it->file_size(ec));
  }
  return n;
}

// MiB received so far over the established TCP connections to a local
// port: what the recorders of one camera have read of its streams.
double receivedFrom(int port) {
  const std::string cmd =
      "ss -tinH state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  double bytes = 0;
  char word[256];
  while (std::fscanf(f, "%255s", word) == 1) {
    if (std::strncmp(word, "bytes_received:", 15) == 0) bytes += std::strtod(word + 15, nullptr);
  }
  ::pclose(f);
  return bytes / 1048576;
}

double cpuOfAll(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += CPUOf(p);
  return s;
}

struct Run {
  double cpu = 0;     // CPU seconds over the window
  double rss = 0;     // MiB at the end of the window
  double frames = 0;  // recorded frames, where known
  double mib = 0;     // written over the window
  int alive = 0;      // recorders still running at its end
  double life = 0;    // ffmpeg: CPU seconds of the whole runs, start-up included
  double got = 0;     // MiB received from the camera over the window
  double rings = 0;   // server: MiB its rings held at the end of the window
  // server: MiB of its samples every second of the window's second half
  // (the end figure alone moves with where the window ends against the
  // 30 s heap trim)
  double rssMean = 0, rssMax = 0;
  double faults = 0;  // server: minor page faults over the window
};

// Sleeps secs, sampling the resident memory of pid every second of the
// second half into r.
void sampleRSS(pid_t pid, int secs, Run& r) {
  int n = 0;
  double sum = 0;
  for (int i = 0; i < secs; ++i) {
    std::this_thread::sleep_for(1s);
    if (2 * (i + 1) <= secs) continue;
    const double m = RSSOf(pid);
    sum += m;
    r.rssMax = std::max(r.rssMax, m);
    ++n;
  }
  r.rssMean = n > 0 ? sum / n : 0;
}

// Sets the system settings of the run.
void settings(testing::StoreDatabase& db) {
  auto set = [&](const char* key, config::Value v) {
    base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", key, v, std::nullopt));
  };
  set("detect.enabled", config::Value(false));
  set("recording.audio_enabled", config::Value(true));
}

// What the rings of all channels hold now, by the status document.
double ringMiB(Server& srv) {
  const std::string body = server::looptest::sh("curl -s -H 'Cookie: korvanta_session=" +
                                                srv.Token() + "' " + srv.Base() + "/api/v1/system/status");
  try {
    return nlohmann::json::parse(body).at("resources").at("rings").at("bytes").get<double>() /
           1048576;
  } catch (const std::exception& e) {
    srv.Fail(std::string("status document without the rings' bytes: ") + e.what() + "\n" + body);
  }
}

double idleServerRSS() {
  Server srv("record_run_bench");
  settings(srv.DB());
  srv.Start();
  std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(kWarmup)));
  return RSSOf(srv.Pid());
}

Run server(const testing::TestCamera& camera, int streams, int secs) {
  const std::string url = camera.Url();
  Server srv("record_run_bench");
  auto& db = srv.DB();
  settings(db);
  for (int i = 0; i < streams; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Поток %02d", i);
    base::RunSync(store::AddCamera(db.Ctx(), db.DB(), name, "127.0.0.1", {{"main", url}}));
  }
  srv.Start();
  srv.Await("the streams never all recorded",
            "SELECT count(DISTINCT camera_id) = " + std::to_string(streams) +
                " FROM segments WHERE frame_count > 0",
            180s);
  std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(kWarmup)));
  Run r;
  const std::string frames0 =
      db.SQL().Value("SELECT coalesce(sum(frame_count), 0) FROM segments").value_or("0");
  const double c0 = CPUOf(srv.Pid());
  const double f0 = MinorFaultsOf(srv.Pid());
  const double g0 = receivedFrom(camera.Port());
  const double b0 = bytesUnder(srv.Archive());
  std::unique_ptr<base::Child> perf;
  if (const char* out = std::getenv("KORVANTA_BENCH_PERF"); out != nullptr && secs > 30) {
    std::this_thread::sleep_for(std::chrono::seconds(secs / 2 - 10));
    base::ChildOptions po;
    po.argv = {"perf", "record", "-g", "-o", out, "-p", std::to_string(srv.Pid()), "--",
               "sleep", "20"};
    po.in = base::Stdio::Null;
    po.out = base::Stdio::Null;
    perf = base::Child::Start(po);
    perf->Wait();
    std::this_thread::sleep_for(std::chrono::seconds(secs - (secs / 2 - 10) - 20));
  } else {
    sampleRSS(srv.Pid(), secs, r);
  }
  r.cpu = CPUOf(srv.Pid()) - c0;
  r.faults = MinorFaultsOf(srv.Pid()) - f0;
  r.got = receivedFrom(camera.Port()) - g0;
  r.rss = RSSOf(srv.Pid());
  r.rings = ringMiB(srv);
  r.mib = (bytesUnder(srv.Archive()) - b0) / 1048576;
  r.alive = ::kill(srv.Pid(), 0) == 0 ? streams : 0;
  // Frames reach the catalogue at commits: a rough count, for the log only.
  const std::string frames1 =
      db.SQL().Value("SELECT coalesce(sum(frame_count), 0) FROM segments").value_or("0");
  r.frames = std::stod(frames1) - std::stod(frames0);
  return r;
}

Run ffmpegs(const testing::TestCamera& camera, int streams, int secs) {
  const std::string url = camera.Url();
  const double life0 = cpu(RUSAGE_CHILDREN);
  testing::TempDir out;
  std::vector<std::unique_ptr<base::Child>> kids;
  std::vector<pid_t> pids;
  for (int i = 0; i < streams; ++i) {
    const std::string dir = out.path() + "/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    base::ChildOptions o;
    o.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
              "-i", url, "-c", "copy", "-f", "segment", "-segment_time", "60",
              dir + "/%05d.mp4"};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Null;
    kids.push_back(base::Child::Start(o));
    pids.push_back(kids.back()->Pid());
    // Sixteen sessions asking the camera's shared stream at once may find
    // it never sending; the server's channels do not start in one instant
    // either.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(kWarmup)));
  Run r;
  const double c0 = cpuOfAll(pids);
  const double g0 = receivedFrom(camera.Port());
  const double b0 = bytesUnder(out.path());
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  r.cpu = cpuOfAll(pids) - c0;
  r.got = receivedFrom(camera.Port()) - g0;
  r.mib = (bytesUnder(out.path()) - b0) / 1048576;
  for (auto& k : kids) r.alive += k->TryWait() ? 0 : 1;
  for (pid_t p : pids) r.rss = std::max(r.rss, RSSOf(p));
  for (auto& k : kids) ::kill(k->Pid(), SIGINT);
  for (auto& k : kids) k->Wait();
  r.life = cpu(RUSAGE_CHILDREN) - life0;
  return r;
}

testing::CameraOptions cameraOptions() {
  testing::CameraOptions co;
  co.width = kWidth;
  co.height = kHeight;
  co.fps = kFps;
  co.gop = kGop;
  co.bitrate_kbps = kKbps;
  co.audio = true;
  co.pattern = "noise";  // keeps the stream at its bit rate
  co.ready_timeout = 60s;
  return co;
}

int run(int argc, char** argv) {
  const int secs = argc > 1 ? std::max(std::atoi(argv[1]), 5) : 60;
  const int streams = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 16;

  const double idle = idleServerRSS();
  // A camera of its own for each recorder: the shared pictures of one
  // whose sessions were all torn down may never flow again.
  Run ours, theirs;
  {
    testing::TestCamera camera(cameraOptions());
    ours = server(camera, streams, secs);
  }
  // The camera's sessions now and then never start sending: an anchor that
  // received far less than the server did measures nothing, so it is run
  // again on a new camera, and given up with an error after three tries.
  constexpr int kTries = 3;
  for (int i = 1;; ++i) {
    {
      testing::TestCamera camera(cameraOptions());
      theirs = ffmpegs(camera, streams, secs);
    }
    if (theirs.got >= 0.8 * ours.got) break;
    std::fprintf(stderr, "record_run_bench: ffmpeg read %.1f MiB against the server's %.1f (try %d)\n",
                 theirs.got, ours.got, i);
    if (i == kTries) {
      std::fprintf(stderr, "record_run_bench: the ffmpeg anchor never received the streams\n");
      return 1;
    }
  }

  // What one stream's ring holds: as its channel counts it at the end of
  // the window (10 s behind the newest frame from a keyframe on, and the
  // group in progress); the estimate from the rate the server wrote is
  // shown beside it.
  const double nominal = static_cast<double>(kKbps) * 1000 / 8 / 1048576;
  const double rate = ours.mib > 0 ? ours.mib / streams / secs : nominal;
  const double estimate = std::min(32.0, (10.0 + static_cast<double>(kGop) / kFps) * rate);
  const double ring = ours.rings / streams;
  const double perStream = (ours.rss - idle) / streams;
  const double bound = ring + 2;

  std::printf("%d streams of %dx%d %d fps %d kbit/s H.264 + AAC, %d s window\n", streams, kWidth,
              kHeight, kFps, kKbps, secs);
  std::printf("%-10s %12s %12s %14s %12s %14s %8s\n", "recorder", "cpu s", "rss MiB", "frames",
              "MiB read", "MiB written", "running");
  std::printf("%-10s %12.2f %12.1f %14.0f %12.1f %14.1f %8d\n", "server", ours.cpu, ours.rss,
              ours.frames, ours.got, ours.mib, ours.alive);
  std::printf("%-10s %12.2f %12.1f %14s %12.1f %14.1f %8d\n", "ffmpeg", theirs.cpu, theirs.rss, "-",
              theirs.got, theirs.mib, theirs.alive);
  std::printf("server rss: idle %.1f MiB, %.2f MiB per stream (ring %.2f MiB + 2; estimated "
              "%.2f from %.2f MiB/s per stream written, %.2f nominal)\n",
              idle, perStream, ring, estimate, rate, nominal);
  std::printf("server minor page faults: %.0f a second\n", ours.faults / secs);
  std::printf("figure\trecord_%d_streams_cpu\t%.2f\tcpu-s\tffmpeg_%d_streams_cpu\t%.2f\t%.3f\t<= 0.1\n",
              streams, ours.cpu, streams, theirs.cpu, theirs.cpu > 0 ? ours.cpu / theirs.cpu : 0);
  // ffmpeg's whole runs (probing the stream at start, the files written out
  // at the end) over the same window of steady recording: the server's
  // window CPU against it.
  std::printf("ffmpeg whole runs (%.0f s each, start-up and end included): %.2f cpu s\n",
              kWarmup + secs, theirs.life);
  std::printf("figure\trecord_%d_streams_cpu_vs_ffmpeg_runs\t%.2f\tcpu-s\tffmpeg_%d_runs_cpu\t%.2f\t%.3f\t-\n",
              streams, ours.cpu, streams, theirs.life, theirs.life > 0 ? ours.cpu / theirs.life : 0);
  std::printf("figure\trecord_rss_per_stream\t%.2f\tMiB\tring_plus_2MiB\t%.2f\t%.3f\t<= 1\n",
              perStream, bound, perStream / bound);
  if (ours.rssMean > 0) {
    const double meanPer = (ours.rssMean - idle) / streams;
    std::printf("server rss over the window's second half: mean %.1f MiB, most %.1f MiB; per "
                "stream mean %.2f, most %.2f\n",
                ours.rssMean, ours.rssMax, meanPer, (ours.rssMax - idle) / streams);
    std::printf("figure\trecord_rss_per_stream_mean\t%.2f\tMiB\tring_plus_2MiB\t%.2f\t%.3f\t<= 1\n",
                meanPer, bound, meanPer / bound);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return Main("record_run_bench", [&] { return run(argc, argv); });
}
