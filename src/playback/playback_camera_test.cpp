// Reading back what the recorder wrote from the real test camera (H.264
// with AAC over loopback), checked against ffprobe and the commit markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "ingest/client.h"
#include "playback/fragment.h"
#include "playback/init.h"
#include "playback/preview.h"
#include "playback/stills.h"
#include "playback/decoder.h"
#include "playback/thumbnail.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recorder/writer.h"
#include "support/testcamera.h"

namespace korvanta::playback {
namespace {

// On a loaded machine the decoders' lower priority starves them past their
// budgets: here they run at the test's priority with twice the time, as
// what these tests check is the pictures, not the time.
[[maybe_unused]] const bool decoderTimeForTests =
    (korvanta::playback::detail::SetDecodersForTests(false, 2), true);

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;
namespace rt = recorder::testing;

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The closed segments of recording url for a while.
std::vector<recorder::Segment> record(const std::string& url, const std::string& pool,
                                      base::Duration for_) {
  std::mutex mu;
  std::vector<recorder::Segment> closed;
  recorder::Config c;
  c.Root = pool;
  c.PoolID = "pool-1";
  c.CameraID = "cam-3";
  c.MaxDuration = 3s;
  auto seg = std::make_unique<recorder::Segmenter>(
      [&](const recorder::Segment& s) {
        std::lock_guard lk(mu);
        closed.push_back(s);
      },
      c);
  recorder::Writer w(std::move(seg), recorder::WriterOptions{4096, 256 << 20, {}});
  ingest::Options o;
  o.URL = url;
  o.EnableAudio = true;
  ingest::Client client(o);
  client.Run(base::Context().WithTimeout(for_), [&](ingest::Frame f) { w.Push(std::move(f)); });
  w.Close();
  std::lock_guard lk(mu);
  return closed;
}

struct Probe {
  std::int64_t frames = 0, keyframes = 0, audio = 0;
};
// Packets of a file as ffprobe counts them.
Probe probe(const std::string& path) {
  const auto r = rt::Run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,flags",
                          "-of", "json", path});
  Probe p;
  if (!r.Success()) {
    ADD_FAILURE() << r.err;
    return p;
  }
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& pk : doc["packets"]) {
    if (pk["codec_type"] == "audio") {
      ++p.audio;
      continue;
    }
    ++p.frames;
    if (pk["flags"].get<std::string>().starts_with("K")) ++p.keyframes;
  }
  return p;
}

TEST(PlaybackCamera, RecordedSegmentsReadBackAsFfprobeAndTheMarkersSay) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  korvanta::testing::CameraOptions co;
  co.fps = 25;
  co.gop = 25;
  co.audio = true;
  korvanta::testing::TestCamera cam(co);
  rt::TempDir pool;
  const auto closed = record(cam.Url(), pool.path(), 9s);
  ASSERT_GE(closed.size(), 2u);

  int with_sound = 0;
  for (const recorder::Segment& s : closed) {
    SCOPED_TRACE(s.Path);
    const std::string path = pool.path() + "/" + s.Path;
    ASSERT_EQ(recorder::ReadCommit(path), s);

    const std::string init_path = SegmentInitPath(path, "cam-3/main/init.mp4");
    const media::Bytes init = InitBytesWith(PlainOpen(), init_path);
    const media::InitSegment parsed = media::ParseInit(init);
    ASSERT_FALSE(parsed.tracks.empty());
    FragmentReader r =
        OpenSegmentLimit(base::Context(), path, s.Start, TimeScale(init_path), s.Bytes);
    // Sound joins after the first pictures: the first file may have none.
    if (parsed.tracks.size() == 2) {
      r.AudioScale = parsed.tracks[1].timescale;
      ++with_sound;
    }
    Probe got;
    base::Time end;
    for (;;) {
      std::vector<Frame> frames;
      const std::string err = ErrorOf([&] { frames = r.Next(); });
      if (err != "(no error)") {
        EXPECT_EQ(err, "EOF");
        break;
      }
      for (const Frame& f : frames) {
        ++got.frames;
        got.keyframes += f.Keyframe ? 1 : 0;
        got.audio += static_cast<std::int64_t>(f.Audio.size());
        end = f.At + f.Duration;
      }
    }
    r.Close();
    const Probe want = probe(path);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.keyframes, want.keyframes);
    EXPECT_EQ(got.audio, want.audio);
    EXPECT_EQ(got.frames, s.Frames);
    EXPECT_EQ(got.keyframes, s.Keyframes);
    EXPECT_LE(std::chrono::abs(end - s.End), 1us);

    // Ranges by the index and by scanning with the index zeroed: windows
    // inside fragments, so that a microsecond never decides.
    const auto entries = recorder::ReadIndex(rt::ReadWhole(pool.path() + "/" + s.IndexPath));
    const std::string zeroed = pool.path() + "/zeroed.m4s";
    std::filesystem::copy_file(path, zeroed, std::filesystem::copy_options::overwrite_existing);
    writeFile(recorder::IndexPath(zeroed),
              std::string(rt::ReadWhole(pool.path() + "/" + s.IndexPath).size(), '\0'));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (const base::Duration span : {base::Duration(100ms), entries[i].Duration, base::Duration(1h)}) {
        const base::Time from = entries[i].PTS + 20ms;
        SCOPED_TRACE(::testing::Message() << "fragment " << i << " span " << span.count());
        const FragmentRange a = SelectRangeWith(base::Context(), PlainOpen(), path, s.Start,
                                                90000, from, span, s.Bytes);
        const FragmentRange b = SelectRangeWith(base::Context(), PlainOpen(), zeroed, s.Start,
                                                90000, from, span, s.Bytes);
        EXPECT_EQ(a.Offset, static_cast<std::int64_t>(entries[i].Offset));
        EXPECT_EQ(a.Offset, b.Offset);
        EXPECT_EQ(a.Length, b.Length);
        EXPECT_LE(std::chrono::abs(a.Start - b.Start), 1us);
        EXPECT_LE(std::chrono::abs(a.End - b.End), 1us);
      }
    }
  }

  EXPECT_GE(with_sound, 1);

  // Damaged copies of the first file.
  const recorder::Segment& s = closed.front();
  const std::string data = rt::ReadWhole(pool.path() + "/" + s.Path);
  const auto entries = recorder::ReadIndex(rt::ReadWhole(pool.path() + "/" + s.IndexPath));
  ASSERT_GE(entries.size(), 2u);
  const std::size_t last = entries.back().Offset;
  const std::size_t moof = media::ReadBoxes(media::AsBytes(std::string_view(data).substr(last)))[0].size;
  struct Case {
    const char* name;
    std::size_t file_size;
    std::int64_t limit;
    std::size_t good;
    std::string error;
  };
  const Case cases[] = {
      {"file shorter than the confirmed size", data.size() - 1, s.Bytes, 0, "unexpected EOF"},
      {"size inside the last fragment", data.size(), static_cast<std::int64_t>(last + moof + 50),
       entries.size() - 1, "повреждённая граница MP4"},
      {"size between moof and mdat", data.size(), static_cast<std::int64_t>(last + moof),
       entries.size() - 1, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = pool.path() + "/damaged.m4s";
    writeFile(p, std::string_view(data).substr(0, c.file_size));
    std::size_t good = 0;
    const std::string err = ErrorOf([&] {
      FragmentReader r = OpenSegmentLimit(base::Context(), p, s.Start, 90000, c.limit);
      for (;; ++good) r.Next();
    });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(good, c.good);
  }
}

// Still images of ffmpeg's test source, a keyframe each second, with and
// without B-frames (a stream whose decoder holds pictures back).
class Stills : public ::testing::TestWithParam<int> {};

TEST_P(Stills, OneDecoderRunForABurstMakesWhatARunPerPictureMakes) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  rt::TempDir dir;
  const std::string pool = dir.path() + "/pool";
  std::filesystem::create_directories(pool);
  const rt::Clip clip = rt::MakeClip(dir.path(), "320x180", 250, 25, GetParam());
  recorder::Config cfg;
  cfg.Root = pool;
  cfg.PoolID = "pool-1";
  cfg.CameraID = "cam-3";
  cfg.MaxDuration = 60s;
  std::vector<recorder::Segment> segs;
  {
    recorder::Segmenter sg([&](const recorder::Segment& s) { segs.push_back(s); }, cfg);
    for (const auto& f : rt::Frames(clip, 0, clip.units.size(), base::Time::Now() - 1h, 40ms)) {
      sg.Write(f);
    }
    sg.Close();
  }
  ASSERT_EQ(segs.size(), 1u);
  const recorder::Segment& s = segs[0];
  const std::string path = pool + "/" + s.Path;
  const OpenFunc open = PlainOpen();
  const base::Context ctx;
  const std::vector<PreviewFrame> plan =
      PreviewPlan(ctx, open, path, s.Start, 90000, s.Start, 10s, 2s, s.Bytes);
  ASSERT_GE(plan.size(), 4u);
  base::UniqueFd fd = open(path);
  const media::Bytes init = InitBytesWith(open, path);

  const std::vector<media::Bytes> burst = JPEGFrames(ctx, init, fd.Get(), 90000, plan);
  ASSERT_EQ(burst.size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(burst[i], JPEGFrame(ctx, init, fd.Get(), 90000, plan[i]));
    if (i > 0) {
      EXPECT_NE(burst[i], burst[i - 1]);
    }
  }
  EXPECT_EQ(StillBurst(ctx, open, path, s.Start, 90000, plan[1], 2s, s.End, s.Bytes).size(),
            plan.size() - 1);

  // Through the cache: the first still brings the following ones along,
  // which are then served without a decoder.
  ThumbnailCache cache;
  const StillSegment seg{open, path, path, s.Start, s.End, s.Bytes, 90000, fd.Get()};
  auto keyOf = [](std::uint64_t t) { return "k/" + std::to_string(t); };
  EXPECT_EQ(CachedStill(ctx, cache, keyOf, seg, plan[0], 2s), burst[0]);
  for (const PreviewFrame& f : plan) EXPECT_TRUE(cache.Fresh(keyOf(f.BaseTime)));
  const std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + "/nothing").c_str(), 1);
  std::string later;
  try {
    later = std::to_string(CachedStill(ctx, cache, keyOf, seg, plan[3], 2s) == burst[3]);
  } catch (const std::exception& e) {
    later = e.what();
  }
  ::setenv("PATH", path_was.c_str(), 1);
  EXPECT_EQ(later, "1");

  // A keyframe further on that cannot be decoded leaves the one asked for.
  std::string damaged = rt::ReadWhole(path);
  std::fill_n(damaged.begin() + plan[2].Offset, plan[2].Size, '\0');
  const std::string copy = pool + "/damaged.m4s";
  writeFile(copy, damaged);
  base::UniqueFd cfd = open(copy);
  ThumbnailCache fresh;
  const StillSegment bad{open, copy, copy, s.Start, s.End, s.Bytes, 90000, cfd.Get()};
  EXPECT_EQ(CachedStill(ctx, fresh, keyOf, bad, plan[0], 2s), burst[0]);
  EXPECT_FALSE(fresh.Fresh(keyOf(plan[2].BaseTime)));
  EXPECT_NE(ErrorOf([&] { JPEGFrame(ctx, init, cfd.Get(), 90000, plan[2]); }), "");
}

// Decoder priority and budget scale for a scope; then the test priority and
// the scale from before.
struct DecoderBudgets {
  DecoderBudgets(bool lowPriority, int scale)
      : before(static_cast<int>(detail::DecoderBudget(std::chrono::nanoseconds(1)).count())) {
    detail::SetDecodersForTests(lowPriority, scale);
  }
  ~DecoderBudgets() { detail::SetDecodersForTests(false, before); }
  const int before;
};

// One recorded segment of a test clip, its still-image plan at 2 s and the
// pictures one decoder run each makes of it.
struct StillClip {
  std::string path;
  recorder::Segment seg;
  std::vector<PreviewFrame> plan;
  media::Bytes init;
  std::vector<media::Bytes> each;

  StillClip(const std::string& dir, const std::string& size, int bframes) {
    const std::string pool = dir + "/pool-" + size;
    std::filesystem::create_directories(pool);
    const rt::Clip clip = rt::MakeClip(dir, size, 250, 25, bframes);
    recorder::Config cfg;
    cfg.Root = pool;
    cfg.PoolID = "pool-1";
    cfg.CameraID = "cam-" + size;
    cfg.MaxDuration = 60s;
    std::vector<recorder::Segment> segs;
    {
      recorder::Segmenter sg([&](const recorder::Segment& s) { segs.push_back(s); }, cfg);
      for (const auto& f : rt::Frames(clip, 0, clip.units.size(), base::Time::Now() - 1h, 40ms)) {
        sg.Write(f);
      }
      sg.Close();
    }
    if (segs.size() != 1) throw std::runtime_error("one segment expected");
    seg = segs[0];
    path = pool + "/" + seg.Path;
    const base::Context ctx;
    plan = PreviewPlan(ctx, PlainOpen(), path, seg.Start, 90000, seg.Start, 10s, 2s, seg.Bytes);
    init = InitBytesWith(PlainOpen(), path);
    base::UniqueFd fd = PlainOpen()(path);
    // The reference pictures are the fixture, not what is tested: a run's
    // opening burst must not fail them on time.
    const DecoderBudgets generous(false, 20);
    for (const PreviewFrame& f : plan) each.push_back(JPEGFrame(ctx, init, fd.Get(), 90000, f));
  }
};

bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Fields of /proc/<pid>/stat after the command, from the state on; empty
// when the process is gone.
std::vector<std::string> statOf(pid_t pid) {
  const std::string stat = rt::ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Running, not gone and not a zombie left for another to reap.
bool processAlive(pid_t pid) {
  const auto f = statOf(pid);
  return !f.empty() && f[0] != "Z";
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  const std::string raw = rt::ReadWhole("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < raw.size();) {
    const auto end = raw.find('\0', i);
    argv.push_back(raw.substr(i, end - i));
    i = end == std::string::npos ? raw.size() : end + 1;
  }
  return argv;
}

// Living children of this process.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto f = statOf(pid);
    if (f.size() > 1 && f[1] == std::to_string(parent) && f[0] != "Z") out.push_back(pid);
  }
  return out;
}

TEST_P(Stills, KeptDecoderMakesWhatARunPerPictureMakesAndEndsWhenItShould) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  rt::TempDir dir;
  const StillClip a(dir.path(), "320x180", GetParam());
  ASSERT_GE(a.plan.size(), 4u);
  const base::Context ctx;
  base::UniqueFd fd = PlainOpen()(a.path);
  // This decoder starts at the lowered priority it has in service; once that
  // is checked it gets the test's priority back where the system allows, so
  // that a loaded machine does not starve the rest of the test. Its first
  // pictures, made at that priority beside a full run's opening burst, get
  // twenty times the budgets.
  const DecoderBudgets low(true, 20);
  StillDecoder d;
  auto decode = [&](const StillClip& c, int cfd, std::size_t from, std::size_t n) {
    return d.Decode(ctx, c.init, cfd, 90000, std::span(c.plan).subspan(from, n));
  };

  // Calls of several pictures and of one, all from one process.
  std::vector<media::Bytes> got = decode(a, fd.Get(), 0, 2);
  const pid_t pid = d.Pid();
  EXPECT_NE(pid, 0);
  // At lowered priority and within ffmpeg's own bounds, as a run of its own.
  {
    const auto st = statOf(pid);
    ASSERT_GT(st.size(), 16u);
    EXPECT_EQ(std::stoi(st[16]), std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10));
    const auto argv = cmdlineOf(pid);
    auto has = [&](const std::string& flag, const std::string& value) {
      for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == flag && argv[i + 1] == value) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("-max_alloc", "67108864"));
    EXPECT_TRUE(has("-max_pixels", "9000000"));
    EXPECT_TRUE(has("-threads", "1"));
    EXPECT_TRUE(has("-filter_threads", "1"));
  }
  detail::SetDecodersForTests(false, 5);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), ::getpriority(PRIO_PROCESS, 0));
  for (const auto& p : decode(a, fd.Get(), 2, 1)) got.push_back(p);
  for (const auto& p : decode(a, fd.Get(), 3, a.plan.size() - 3)) got.push_back(p);
  for (const auto& p : decode(a, fd.Get(), 1, 1)) got.push_back(p);
  EXPECT_EQ(d.Pid(), pid);
  ASSERT_EQ(got.size(), a.plan.size() + 1);
  for (std::size_t i = 0; i < a.plan.size(); ++i) EXPECT_TRUE(got[i] == a.each[i]) << i;
  EXPECT_TRUE(got.back() == a.each[1]);

  // A keyframe that cannot be fed fails before the decoder sees it.
  std::string zeroed = rt::ReadWhole(a.path);
  std::fill_n(zeroed.begin() + a.plan[2].Offset, a.plan[2].Size, '\0');
  writeFile(dir.path() + "/zeroed.m4s", zeroed);
  base::UniqueFd zfd = PlainOpen()(dir.path() + "/zeroed.m4s");
  EXPECT_EQ(ErrorOf([&] { decode(a, zfd.Get(), 1, 2); }), "preview sample is not an H264 IDR");
  EXPECT_EQ(d.Pid(), pid);
  EXPECT_TRUE(decode(a, fd.Get(), 2, 1).front() == a.each[2]);

  // Another stream: another process, its own pictures.
  const StillClip b(dir.path(), "160x90", GetParam());
  base::UniqueFd bfd = PlainOpen()(b.path);
  const std::vector<media::Bytes> other = decode(b, bfd.Get(), 0, 2);
  EXPECT_NE(d.Pid(), pid);
  EXPECT_FALSE(processExists(pid));
  EXPECT_TRUE(other[0] == b.each[0]);
  EXPECT_TRUE(other[1] == b.each[1]);

  // A keyframe the decoder fails on ends it; the still asked for is made
  // all the same, and that stream goes the plain way for a while.
  std::string damaged = rt::ReadWhole(a.path);
  for (std::uint32_t i = a.plan[1].Size / 2; i < a.plan[1].Size / 2 + 64; ++i) {
    damaged[a.plan[1].Offset + i] = static_cast<char>(damaged[a.plan[1].Offset + i] ^ 0x55);
  }
  writeFile(dir.path() + "/damaged.m4s", damaged);
  base::UniqueFd dfd = PlainOpen()(dir.path() + "/damaged.m4s");
  EXPECT_THAT(ErrorOf([&] { decode(a, dfd.Get(), 0, 3); }), ::testing::StartsWith("still decoder: "));
  EXPECT_EQ(d.Pid(), 0);
  ThumbnailCache cache;
  const StillSegment seg{PlainOpen(), a.path, a.path, a.seg.Start, a.seg.End, a.seg.Bytes, 90000,
                         dfd.Get()};
  auto keyOf = [](std::uint64_t t) { return "k/" + std::to_string(t); };
  EXPECT_TRUE(CachedStill(ctx, cache, keyOf, seg, a.plan[0], 2s, &d) == a.each[0]);
  EXPECT_TRUE(cache.Fresh(keyOf(a.plan[1].BaseTime)));
  EXPECT_EQ(ErrorOf([&] { decode(a, fd.Get(), 0, 1); }), "still decoder refused for this stream");
  EXPECT_EQ(d.Pid(), 0);

  // Stop, and an idle decoder, end the process.
  decode(b, bfd.Get(), 2, 1);
  const pid_t running = d.Pid();
  EXPECT_TRUE(processExists(running));
  d.Stop();
  EXPECT_EQ(d.Pid(), 0);
  EXPECT_FALSE(processExists(running));
  // Ending an idle decoder, or asking for its pid, is no call: a call
  // meanwhile waits for them rather than being refused busy.
  {
    StillDecoder eager(0ms);
    std::atomic<bool> asking{true};
    std::thread asker([&] {
      while (asking) eager.Pid();
    });
    for (std::size_t i = 0; i < b.plan.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ErrorOf([&] {
                  eager.Decode(ctx, b.init, bfd.Get(), 90000, std::span(b.plan).subspan(i, 1));
                }),
                "(no error)");
    }
    asking = false;
    asker.join();
  }
  StillDecoder brief(200ms);
  EXPECT_TRUE(brief.Decode(ctx, b.init, bfd.Get(), 90000, std::span(b.plan).subspan(0, 1)).front() ==
              b.each[0]);
  const pid_t idle = brief.Pid();
  EXPECT_TRUE(testing::Eventually([&] { return brief.Pid() == 0; }, 10s));
  EXPECT_FALSE(processExists(idle));
}

INSTANTIATE_TEST_SUITE_P(BFrames, Stills, ::testing::Values(0, 2));

// A stand-in for ffmpeg: a run of its own (one with a frame count) is the
// real one; as a kept decoder it starts a child of its own, leaves both
// pids for the test, and then burns CPU without a picture ("spin") or
// answers one picture and hangs ("stall").
constexpr const char* kFakeDecoder = R"sh(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do
  if [ "$a" = "-frames:v" ]; then exec "$(cat "$here/real")" "$@"; fi
done
mode=$(cat "$here/mode")
if [ "$mode" = stall ]; then
  head -c 1 >/dev/null
  printf '\377\330\377\331'
fi
sleep 60 &
echo "$$ $!" >"$here/pids.tmp"
mv "$here/pids.tmp" "$here/pids"
if [ "$mode" = spin ]; then
  while :; do :; done
fi
wait
)sh";

TEST(KeptStills, FaultsEndTheWholeProcessGroupAndTheStillKeepsOneBudget) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  rt::TempDir dir;
  const StillClip a(dir.path(), "320x180", 0);
  ASSERT_GE(a.plan.size(), 3u);
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  writeFile(bin + "/real", *base::LookPath("ffmpeg"));
  writeFile(bin + "/ffmpeg", kFakeDecoder);
  std::filesystem::permissions(bin + "/ffmpeg", std::filesystem::perms::owner_all);
  const std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + path_was).c_str(), 1);
  struct restore {
    std::string p;
    ~restore() { ::setenv("PATH", p.c_str(), 1); }
  } restore_path{path_was};

  const base::Context ctx;
  base::UniqueFd fd = PlainOpen()(a.path);
  StillDecoder d;
  auto decode = [&](std::size_t n) {
    return d.Decode(ctx, a.init, fd.Get(), 90000, std::span(a.plan).subspan(0, n));
  };
  // The fake's mode for its next start, and its pids once it runs.
  auto mode = [&](const std::string& m) {
    std::filesystem::remove(bin + "/pids");
    writeFile(bin + "/mode", m);
  };
  auto pids = [&] {
    std::pair<pid_t, pid_t> p{0, 0};
    EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(bin + "/pids"); }, 10s));
    std::istringstream(rt::ReadWhole(bin + "/pids")) >> p.first >> p.second;
    return p;
  };
  auto gone = [](std::pair<pid_t, pid_t> p) {
    return testing::Eventually([&] { return !processAlive(p.first) && !processAlive(p.second); },
                               10s);
  };

  // A decoder that never answers: a second call meanwhile is refused busy;
  // the first fails within the budget and its whole group ends.
  mode("spin");
  std::string first;
  std::thread t([&] { first = ErrorOf([&] { decode(2); }); });
  const auto spin = pids();
  EXPECT_EQ(ErrorOf([&] { decode(1); }), "still decoder busy");
  t.join();
  EXPECT_THAT(first, ::testing::StartsWith("still decoder: "));
  EXPECT_EQ(d.Pid(), 0);
  EXPECT_TRUE(gone(spin));

  // Through the cache the time it took is gone from the still's budget: the
  // run of its own gets none of its own.
  ThumbnailCache cache;
  const StillSegment seg{PlainOpen(), a.path, a.path, a.seg.Start, a.seg.End, a.seg.Bytes, 90000,
                         fd.Get()};
  auto keyOf = [](std::uint64_t t) { return "k/" + std::to_string(t); };
  mode("spin");
  EXPECT_THAT(ErrorOf([&] { CachedStill(ctx, cache, keyOf, seg, a.plan[0], 2s, &d); }),
              ::testing::StartsWith("thumbnail decoder: "));
  EXPECT_TRUE(gone(pids()));
  EXPECT_FALSE(cache.Fresh(keyOf(a.plan[0].BaseTime)));

  // One that stalls after a picture is ended as stuck; the still is then
  // made by a run of its own.
  mode("stall");
  EXPECT_EQ(ErrorOf([&] { decode(2); }), "still decoder: stalled");
  EXPECT_TRUE(gone(pids()));
  EXPECT_TRUE(CachedStill(ctx, cache, keyOf, seg, a.plan[0], 2s, &d) == a.each[0]);
  EXPECT_EQ(d.Pid(), 0);
  EXPECT_TRUE(testing::Eventually([] { return childrenOf(::getpid()).empty(); }, 10s));
}

}  // namespace
}  // namespace korvanta::playback
