// Recording cost per stream: N channels (N = 1, 8, 32 by default) record
// the test camera through the channel and the segmenter for a while, then N
// ffmpeg processes copy the same stream into segment files for as long.
// Prints CPU seconds per stream-minute and resident memory per stream.
//
//   channel_bench [seconds=60] [streams=1,8,32] [WIDTHxHEIGHT=640x360] [kbit/s=2000]
//
// The figure lines give each count's CPU against ffmpeg's in the same run.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "camera/manager.h"
#include "support/testcamera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double cpuOf(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Resident set of this process, in MiB.
double rssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::string scratch(const std::string& what) {
  std::string tmpl = (fs::temp_directory_path() / ("korvanta-bench-" + what + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

struct Figures {
  double cpuPerStreamMinute = 0;
  double rssPerStream = 0;
  std::uint64_t dropped = 0;
  std::int64_t segments = 0;
};

Figures channels(const std::string& url, int n, int secs) {
  const std::string pool = scratch("pool");
  korvanta::camera::Manager m(korvanta::base::Context(), nullptr, nullptr);
  const double rss0 = rssMiB();
  const double cpu0 = cpuOf(RUSAGE_SELF);
  std::vector<std::shared_ptr<korvanta::camera::Channel>> chans;
  for (int i = 0; i < n; ++i) {
    korvanta::camera::Options o;
    o.ID = "bench-" + std::to_string(i);
    o.URL = url;
    o.EnableAudio = true;
    o.RingWindowSec = 10;
    korvanta::recorder::Config rc;
    rc.Root = pool;
    rc.PoolID = "bench";
    rc.CameraID = o.ID;
    rc.MaxDuration = 60s;
    o.Record = rc;
    chans.push_back(m.Start(o));
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double rss = rssMiB();
  Figures f;
  for (auto& ch : chans) {
    f.dropped += ch->RecordingQueueStats().Dropped;
  }
  for (auto& ch : chans) m.Stop(ch->ID());
  for (auto& ch : chans) f.segments += ch->SegmentCount();
  const double cpu = cpuOf(RUSAGE_SELF) - cpu0;
  f.cpuPerStreamMinute = cpu / n / (secs / 60.0);
  f.rssPerStream = (rss - rss0) / n;
  fs::remove_all(pool);
  return f;
}

Figures ffmpegs(const std::string& url, int n, int secs) {
  const std::string out = scratch("ffmpeg");
  const double cpu0 = cpuOf(RUSAGE_CHILDREN);
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    runs.emplace_back([&, i] {
      const std::string dir = out + "/" + std::to_string(i);
      fs::create_directories(dir);
      korvanta::base::ProcessOptions o;
      o.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
                "-t", std::to_string(secs), "-c", "copy", "-f", "segment", "-segment_time",
                "60", dir + "/%05d.mp4"};
      o.timeout = std::chrono::seconds(secs + 30);
      korvanta::base::RunProcess(korvanta::base::Context(), o);
    });
  }
  for (auto& t : runs) t.join();
  Figures f;
  f.cpuPerStreamMinute = (cpuOf(RUSAGE_CHILDREN) - cpu0) / n / (secs / 60.0);
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  f.rssPerStream = static_cast<double>(ru.ru_maxrss) / 1024.0;  // the largest child
  fs::remove_all(out);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<int> counts = {1, 8, 32};
  if (argc > 2) {
    counts.clear();
    std::stringstream s(argv[2]);
    for (std::string item; std::getline(s, item, ',');) counts.push_back(std::atoi(item.c_str()));
  }
  korvanta::base::log::SetMinLevel(korvanta::base::log::Level::Error);

  korvanta::testing::CameraOptions co;
  co.fps = 25;
  co.gop = 25;
  co.audio = true;
  co.bitrate_kbps = argc > 4 ? std::atoi(argv[4]) : 2000;
  if (argc > 3) std::sscanf(argv[3], "%dx%d", &co.width, &co.height);
  korvanta::testing::TestCamera cam(co);

  std::printf("%-8s %-8s %14s %14s %10s %10s\n", "streams", "recorder", "cpu s/str-min",
              "rss MiB/str", "dropped", "segments");
  for (int n : counts) {
    const Figures ours = channels(cam.Url(), n, secs);
    std::printf("%-8d %-8s %14.3f %14.2f %10llu %10lld\n", n, "channel", ours.cpuPerStreamMinute,
                ours.rssPerStream, static_cast<unsigned long long>(ours.dropped),
                static_cast<long long>(ours.segments));
    const Figures theirs = ffmpegs(cam.Url(), n, secs);
    std::printf("%-8d %-8s %14.3f %14.2f %10s %10s\n", n, "ffmpeg", theirs.cpuPerStreamMinute,
                theirs.rssPerStream, "-", "-");
    std::printf("figure\tchannel_%d_streams_cpu_per_stream_min\t%.3f\tcpu-s\tffmpeg_%d_streams\t%.3f\t%.3f\t-\n",
                n, ours.cpuPerStreamMinute, n, theirs.cpuPerStreamMinute,
                theirs.cpuPerStreamMinute > 0 ? ours.cpuPerStreamMinute / theirs.cpuPerStreamMinute : 0);
    std::fflush(stdout);
  }
  return 0;
}
