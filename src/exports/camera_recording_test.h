// One recording of the real test camera shared by the cases of a test
// program, and its segments as export sources.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "exports/builder.h"
#include "ingest/client.h"
#include "media/mp4_reader.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recorder/writer.h"
#include "support/testcamera.h"
#include "volume/volume.h"

namespace korvanta::exports {

using namespace std::chrono_literals;
namespace rt = recorder::testing;

struct Recording {
  rt::TempDir pool;
  std::string volume;
  std::vector<recorder::Segment> closed;
};

// One recording shared by the cases: the camera runs once.
inline Recording& recording() {
  static Recording* rec = [] {
    auto* r = new Recording;
    korvanta::testing::CameraOptions co;
    co.fps = 25;
    co.gop = 25;
    co.audio = true;
    korvanta::testing::TestCamera cam(co);
    r->volume = volume::Bind(r->pool.path());
    std::mutex mu;
    recorder::Config c;
    c.Root = r->pool.path();
    c.PoolID = "pool-1";
    c.CameraID = "cam-3";
    c.MaxDuration = 3s;
    auto seg = std::make_unique<recorder::Segmenter>(
        [&](const recorder::Segment& s) {
          std::lock_guard lk(mu);
          r->closed.push_back(s);
        },
        c);
    recorder::Writer w(std::move(seg), recorder::WriterOptions{4096, 256 << 20, {}});
    ingest::Options o;
    o.URL = cam.Url();
    o.EnableAudio = true;
    ingest::Client client(o);
    client.Run(base::Context().WithTimeout(12s), [&](ingest::Frame f) { w.Push(std::move(f)); });
    w.Close();
    return r;
  }();
  return *rec;
}

inline Segment source(const Recording& r, const recorder::Segment& s) {
  Segment seg;
  seg.Root = r.pool.path();
  seg.VolumeID = r.volume;
  seg.Bytes = s.Bytes;
  seg.Path = r.pool.path() + "/" + s.Path;
  seg.LegacyInitPath = r.pool.path() + "/cam-3/main/init.mp4";
  seg.InitPath = seg.Path;
  seg.Start = s.Start;
  seg.End = s.End;
  return seg;
}

inline std::size_t tracks(const Segment& s) {
  auto [init, scale] = segmentDescription("", s);
  return media::ParseInit(init).tracks.size();
}

// The segments with sound (the first ones may have none yet).
inline std::vector<Segment> withSound(const Recording& r) {
  std::vector<Segment> out;
  for (const auto& s : r.closed) {
    Segment seg = source(r, s);
    if (tracks(seg) == 2) out.push_back(seg);
  }
  return out;
}

}  // namespace korvanta::exports
