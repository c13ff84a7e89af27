// One hour of a 4 Mbit/s recording (H.264 + AAC, 60 s segments) exported:
// the file build alone and the whole job (digest, manifest, signature),
// beside ffmpeg's concat copy of the same segment files. CPU and wall per
// run, three rounds alternating so that both read from a warm page cache.
//
//   build/bin/export_bench [minutes]     (60 by default)
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "cost.h"
#include "exports/manager.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recording.h"
#include "volume/volume.h"

using namespace korvanta;
using namespace std::chrono_literals;
namespace rt = recorder::testing;

namespace {

using bench::Cost;

template <class F>
Cost measure(int who, F f) {
  return bench::measureWith([who] { return bench::cpu(who); }, f);
}

rt::Clip clip4M(const std::string& dir) {
  const std::string out = dir + "/clip.h264";
  auto r = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25", "-frames:v", "500", "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                    "-pix_fmt", "yuv420p", "-bf", "0", "-g", "50", "-keyint_min", "50",
                    "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out});
  if (!r.Success()) throw std::runtime_error("ffmpeg: " + r.err);
  return rt::ReadClip(out);
}

void print(const char* what, const Cost& c) {
  std::printf("%-34s wall %7.3f s  cpu %7.3f s\n", what, c.wall, c.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  rt::TempDir dir;
  const std::string pool = dir.path() + "/pool";
  base::MkdirAll(pool, 0755);
  const std::string volumeID = volume::Bind(pool);

  // The recording: the clip repeated, sound throughout.
  rt::Clip clip = clip4M(dir.path());
  rt::Aac aac = rt::MakeAac(dir.path(), 30);
  recorder::Config cfg;
  cfg.Root = pool;
  cfg.PoolID = "pool";
  cfg.CameraID = "0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70";
  cfg.MaxDuration = 60s;
  const base::Time t0 = base::Time::Now().Add(-std::chrono::minutes(minutes + 1)).Truncate(1s);
  std::vector<recorder::Segment> closed = bench::RecordRepeated(cfg, clip, t0, minutes, &aac);
  std::int64_t bytes = 0;
  std::vector<exports::Segment> segs;
  std::ofstream list(dir.path() + "/list.txt");
  for (const recorder::Segment& s : closed) {
    exports::Segment e;
    e.Root = pool;
    e.VolumeID = volumeID;
    e.Bytes = s.Bytes;
    e.Path = pool + "/" + s.Path;
    e.InitPath = e.Path;
    e.LegacyInitPath = pool + "/" + cfg.CameraID + "/main/init.mp4";
    e.Start = s.Start;
    e.End = s.End;
    segs.push_back(e);
    list << "file '" << e.Path << "'\n";
    bytes += s.Bytes;
  }
  list.close();
  const base::Time from = segs.front().Start, to = segs.back().End;
  std::printf("recording: %zu segments, %.1f MiB, %.0f s\n", segs.size(),
              static_cast<double>(bytes) / (1 << 20), std::chrono::duration<double>(to - from).count());

  auto key = base::GenerateEd25519().private_key;
  exports::Options o;
  o.limits = exports::DefaultLimits();
  o.limits.MaxBytes = 16LL << 30;
  o.limits.QuotaBytes = 64LL << 30;
  auto m = exports::Manager::NewManager(dir.path() + "/exports", key, o);
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d\n", round);
    const std::string copy = dir.path() + "/concat.mp4";
    Cost ff = measure(RUSAGE_CHILDREN, [&] {
      auto r = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0",
                        "-i", dir.path() + "/list.txt", "-c", "copy", copy});
      if (!r.Success()) std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
    });
    print("ffmpeg -f concat -c copy", ff);
    std::remove(copy.c_str());
    const std::string out = dir.path() + "/build.mp4";
    Cost build = measure(RUSAGE_SELF, [&] {
      exports::buildLimited(base::Context(), segs.front().InitPath, segs, out, from, to, 16LL << 30);
    });
    print("build", build);
    std::remove(out.c_str());
    std::printf("%-34s %.2f (goal at most 0.50)\n", "build cpu / ffmpeg cpu", build.cpu / ff.cpu);
    exports::Request req;
    req.OwnerID = "bench";
    req.CameraID = cfg.CameraID;
    req.CameraName = "Стенд";
    req.From = exports::Stamp::Of(from);
    req.To = exports::Stamp::Of(to);
    req.ExportedBy = "bench";
    req.InitPath = segs.front().InitPath;
    req.Segments = segs;
    const std::string id = base::UUID::NewV4().ToString();
    std::string state;
    Cost job = measure(RUSAGE_SELF, [&] {
      m->Start(id, o.limits, req);
      for (;;) {
        state = m->Get(id)->State;
        if (state != "queued" && state != "running") break;
        std::this_thread::sleep_for(2ms);
      }
    });
    print(("whole job (" + state + ")").c_str(), job);
    m->Delete(id);
  }
  m->Close();
  return 0;
}
