// Keyframe previews of one recorded hour (1280x720, 4 Mbit/s, 2 s groups,
// 64 s segments), one pick every 16 s, as the archive route makes them:
// planned per segment and each picked keyframe copied into its fragment.
// Beside ffmpeg decoding only the keyframes of the same files and writing
// every eighth (the same picks) as images, and beside the still images
// (one JPEG per pick) of the same keyframes as the archive route makes
// them (through the cache, one decoder run a burst) and, in the first
// round, with one decoder run per picture. CPU and wall per run, three
// rounds alternating, so each reads from a warm page cache.
//
//   build/bin/preview_bench [minutes]     (60 by default)
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cost.h"
#include "playback/init.h"
#include "playback/open.h"
#include "playback/preview.h"
#include "playback/stills.h"
#include "playback/thumbnail.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recording.h"

using namespace korvanta;
using namespace std::chrono_literals;
namespace rt = recorder::testing;

namespace {

using bench::Cost;

// Own CPU and that of the children waited for meanwhile.
template <class F>
Cost measure(F f) {
  return bench::measureWith([] { return bench::cpu(RUSAGE_SELF) + bench::cpu(RUSAGE_CHILDREN); }, f);
}

void print(const char* what, const Cost& c, std::size_t pictures) {
  std::printf("  %-40s wall %7.3f s  cpu %7.3f s  (%zu pictures)\n", what, c.wall, c.cpu, pictures);
}


// Still images of every pick of every segment, made by make (the JPEG sizes
// of one segment's picks); a failed segment is counted, not fatal.
struct StillRun {
  Cost cost;
  std::size_t pictures = 0, failed = 0;
  std::int64_t bytes = 0;
  std::string failure;
  void report() const {
    if (failed > 0) std::printf("  %zu segments' still images failed: %s\n", failed, failure.c_str());
  }
  double kib() const {
    return static_cast<double>(bytes) / 1024 / static_cast<double>(std::max<std::size_t>(pictures, 1));
  }
};

// The kept decoder's time counts once it is ended and reaped: it is ended
// within the measure.
template <class Plan, class Make>
StillRun stillsOf(const std::vector<recorder::Segment>& segs, const std::string& pool,
                  const Plan& planOf, const Make& make) {
  StillRun r;
  playback::SharedStillDecoder().Stop();
  r.cost = measure([&] {
    for (const auto& s : segs) {
      const std::string path = pool + "/" + s.Path;
      // A still has a budget of its own; on a loaded machine one may miss it.
      try {
        auto plan = planOf(s);
        base::UniqueFd fd = playback::PlainOpen()(path);
        for (std::int64_t n : make(s, path, plan, fd.Get())) {
          r.bytes += n;
          ++r.pictures;
        }
      } catch (const std::exception& e) {
        ++r.failed;
        r.failure = e.what();
      }
    }
    playback::SharedStillDecoder().Stop();
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  rt::TempDir dir;
  const std::string pool = dir.path() + "/pool";
  base::MkdirAll(pool, 0755);

  const std::string clipFile = dir.path() + "/clip.h264";
  auto made = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=1280x720:rate=25", "-frames:v", "500", "-c:v", "libx264",
                       "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                       "-pix_fmt", "yuv420p", "-bf", "0", "-g", "50", "-keyint_min", "50",
                       "-sc_threshold", "0", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264",
                       clipFile});
  if (!made.Success()) {
    std::fprintf(stderr, "ffmpeg: %s\n", made.err.c_str());
    return 1;
  }
  rt::Clip clip = rt::ReadClip(clipFile);
  recorder::Config cfg;
  cfg.Root = pool;
  cfg.PoolID = "pool";
  cfg.CameraID = "0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f71";
  // 32 groups a segment: a pick every 16 s of each segment is every eighth
  // keyframe of the whole hour, as ffmpeg's selection below takes them.
  cfg.MaxDuration = 64s;
  const base::Time t0 = base::Time::Now().Add(-std::chrono::minutes(minutes + 1)).Truncate(1s);
  std::vector<recorder::Segment> segs = bench::RecordRepeated(cfg, clip, t0, minutes);
  std::int64_t bytes = 0, keyframes = 0;
  std::ofstream list(dir.path() + "/list.txt");
  for (const auto& s : segs) {
    bytes += s.Bytes;
    keyframes += s.Keyframes;
    list << "file '" << pool << "/" << s.Path << "'\n";
  }
  list.close();
  std::printf("recording: %zu segments, %.1f MiB, %lld keyframes\n", segs.size(),
              static_cast<double>(bytes) / (1 << 20), static_cast<long long>(keyframes));

  const playback::OpenFunc open = playback::PlainOpen();
  const base::Context ctx;
  auto planOf = [&](const recorder::Segment& s) {
    const std::string path = pool + "/" + s.Path;
    return playback::PreviewPlan(ctx, open, path, s.Start, 90000, s.Start, s.End - s.Start, 16s,
                                 s.Bytes);
  };
  auto stills = [&](const std::vector<recorder::Segment>& list, const auto& make) {
    return stillsOf(list, pool, planOf, make);
  };
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d\n", round);
    const std::string out = dir.path() + "/frames";
    std::filesystem::create_directories(out);
    Cost ff = measure([&] {
      auto r = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-skip_frame", "nokey", "-f",
                        "concat", "-safe", "0", "-i", dir.path() + "/list.txt", "-vf",
                        "select=not(mod(n\\,8))", "-fps_mode", "vfr", "-f", "image2",
                        out + "/%05d.jpg"});
      if (!r.Success()) std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
    });
    std::size_t ffPictures = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      (void)e;
      ++ffPictures;
    }
    std::filesystem::remove_all(out);
    print("ffmpeg -skip_frame nokey ... -f image2", ff, ffPictures);

    std::size_t picks = 0;
    std::int64_t sent = 0;
    Cost pv = measure([&] {
      for (const auto& s : segs) {
        auto plan = planOf(s);
        base::UniqueFd fd = open(pool + "/" + s.Path);
        for (std::size_t i = 0; i < plan.size(); ++i) {
          const media::Bytes b =
              playback::previewBytes(fd.Get(), plan[i], static_cast<std::uint32_t>(i + 1));
          sent += static_cast<std::int64_t>(b.size());
        }
        picks += plan.size();
      }
    });
    print("preview streams (plan + fragments)", pv, picks);
    std::printf("  %-40s %.4f (goal at most 0.10); %.1f MiB sent\n", "preview cpu / ffmpeg cpu",
                pv.cpu / ff.cpu, static_cast<double>(sent) / (1 << 20));

    // Still images as the archive route makes them: through the cache, a
    // miss decoding the keyframes that follow at the step, with the kept
    // decoder.
    StillRun cached = stills(segs, [&](const recorder::Segment& s, const std::string& path,
                                        const std::vector<playback::PreviewFrame>& plan, int fd) {
      playback::ThumbnailCache cache;
      const playback::StillSegment seg{open,  path,    path, s.Start, s.End,
                                       s.Bytes, 90000, fd};
      std::vector<std::int64_t> sizes;
      for (const auto& f : plan) {
        sizes.push_back(static_cast<std::int64_t>(
            playback::CachedStill(ctx, cache, [](std::uint64_t t) { return std::to_string(t); },
                                  seg, f, 16s)
                .size()));
      }
      return sizes;
    });
    print("still images (cached, kept decoder)", cached.cost, cached.pictures);
    cached.report();
    std::printf("  %-40s %.3f (goal at most 1); %.1f KiB a picture\n", "stills cpu / ffmpeg cpu",
                cached.cost.cpu / ff.cpu, cached.kib());
    std::printf("figure\tstill images cpu (%zu pictures)\t%.3f\ts\tffmpeg keyframes to images cpu\t%.3f\t%.3f\t<= 1\n",
                cached.pictures, cached.cost.cpu, ff.cpu, cached.cost.cpu / ff.cpu);
    std::printf("figure\tkeyframe preview cpu (%zu picks)\t%.4f\ts\tffmpeg keyframes to images cpu\t%.3f\t%.4f\t<= 0.10\n",
                picks, pv.cpu, ff.cpu, pv.cpu / ff.cpu);

    if (round == 1) {
      // The same pictures with one decoder run a burst of the step's
      // keyframes, as before the kept decoder.
      StillRun bursts = stills(segs, [&](const recorder::Segment&, const std::string& path,
                                          const std::vector<playback::PreviewFrame>& plan, int fd) {
        const media::Bytes init = playback::InitBytesWith(open, path);
        std::vector<std::int64_t> sizes;
        for (std::size_t i = 0; i < plan.size(); i += playback::kStillBurst) {
          const std::size_t n = std::min(playback::kStillBurst, plan.size() - i);
          for (const auto& p : playback::JPEGFrames(ctx, init, fd, 90000,
                                                    std::span(plan).subspan(i, n))) {
            sizes.push_back(static_cast<std::int64_t>(p.size()));
          }
        }
        return sizes;
      });
      print("still images (one ffmpeg a burst)", bursts.cost, bursts.pictures);
      bursts.report();
      std::printf("  %-40s %.3f\n", "stills cpu / ffmpeg cpu", bursts.cost.cpu / ff.cpu);
      std::printf("figure\tstill images cpu, one run a burst\t%.3f\ts\tffmpeg keyframes to images cpu\t%.3f\t%.3f\t-\n",
                  bursts.cost.cpu, ff.cpu, bursts.cost.cpu / ff.cpu);

      // The same pictures with one decoder run each, as before the bursts.
      StillRun each = stills(segs, [&](const recorder::Segment&, const std::string& path,
                                        const std::vector<playback::PreviewFrame>& plan, int fd) {
        const media::Bytes init = playback::InitBytesWith(open, path);
        std::vector<std::int64_t> sizes;
        for (const auto& f : plan) {
          sizes.push_back(static_cast<std::int64_t>(
              playback::JPEGFrame(ctx, init, fd, 90000, f).size()));
        }
        return sizes;
      });
      print("still images (one ffmpeg per pick)", each.cost, each.pictures);
      each.report();
      std::printf("  %-40s %.3f\n", "stills cpu / ffmpeg cpu", each.cost.cpu / ff.cpu);
      std::printf("figure\tstill images cpu, one run a picture\t%.3f\ts\tffmpeg keyframes to images cpu\t%.3f\t%.3f\t-\n",
                  each.cost.cpu, ff.cpu, each.cost.cpu / ff.cpu);
    }
  }
  return 0;
}
