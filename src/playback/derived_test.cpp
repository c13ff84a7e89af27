// Tables of the derived views' building blocks that need no decoder: the
// Exp-Golomb reader of slice headers, the encoder's argument list, the
// retiming of its output and the sampled input for 8 and 16 times.
#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <tuple>

#include "base/eof.h"
#include "media/mp4.h"
#include "media/mp4_reader.h"
#include "media/mp4_writer.h"
#include "playback/exact.h"
#include "playback/preview.h"
#include "playback/proxy.h"
#include "support/check.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace korvanta::playback {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;

// Bytes of a text of '0' and '1' (other characters skipped), zero padded.
media::Bytes bits(std::string_view text) {
  media::Bytes out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A fragment's decode time and duration come from the file; an instant
// past the range of times is refused, not summed out of range.
TEST(PreviewFragment, TimesThatDoNotFitAreRefused) {
  media::Bytes video(100, 0);
  video[3] = 96;
  video[4] = 0x65;  // one IDR unit of 96 bytes
  const base::Time ordinary = base::Time::FromUnix(1'700'000'000);
  const base::Time late = base::Time::FromUnixNano(INT64_MAX - 1'000'000'000);
  const struct {
    const char* name;
    base::Time start;
    std::uint64_t decode_time;
    std::uint32_t duration;
    std::string error;
  } cases[] = {
      {"ordinary", ordinary, 90000, 3600, "(no error)"},
      {"start plus decode time", late, 3600ULL * 90000, 3600, "preview time overflow"},
      {"the frame's end", late, 0, 0xffffffffu, "preview time overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media::TrackRun run{1, c.decode_time, {{c.duration, 0, 0, media::ByteView(video)}}};
    const media::Bytes frag = media::BuildFragment(1, std::span(&run, 1));
    base::UniqueFd fd(::memfd_create("fragment", MFD_CLOEXEC));
    ASSERT_EQ(::write(fd.Get(), frag.data(), frag.size()), static_cast<ssize_t>(frag.size()));
    EXPECT_EQ(ErrorOf([&] {
                previewFragment(fd.Get(), 0, static_cast<std::int64_t>(frag.size()), 90000,
                                c.start);
              }),
              c.error);
  }
}

TEST(ExactUE, Table) {
  const std::string zeros31(31, '0');
  struct Case {
    const char* name;
    std::string bits;
    std::vector<std::uint32_t> values;  // read in turn
    std::string error;                  // after them
  };
  const Case cases[] = {
      {"one bit", "1", {0}, ""},
      {"in turn", "1 010 011 00100 00111 0001000", {0, 1, 2, 3, 6, 7}, ""},
      {"the largest code", zeros31 + "1" + std::string(31, '1'), {4294967294u}, ""},
      {"32 zeros", std::string(32, '0') + "1", {}, "exact frame is unavailable: slice header overflow"},
      {"runs out in the value", "00001 111", {}, "exact frame is unavailable: truncated slice header"},
      {"runs out in the zeros", "00000000", {}, "exact frame is unavailable: truncated slice header"},
      {"nothing", "", {}, "exact frame is unavailable: truncated slice header"},
      {"one then nothing", "1 0000000", {0}, "exact frame is unavailable: truncated slice header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media::Bytes b = bits(c.bits);
    std::size_t pos = 0;
    for (std::uint32_t want : c.values) EXPECT_EQ(exactUE(b, &pos), want);
    if (c.error.empty()) continue;
    EXPECT_EQ(ErrorOf([&] { exactUE(b, &pos); }), c.error);
    try {
      exactUE(b, &pos);
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::is(e, ErrExactFrameUnavailable));
    }
  }
}

TEST(ProxyArgs, SixtyOneArgumentsAndTheFilterPerSpeed) {
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-max_alloc", "67108864", "-threads", "2",
      "-skip_loop_filter", "all", "-max_pixels", "9000000", "-probesize", "32768",
      "-analyzeduration", "1", "-fpsprobesize", "0", "-f", "mp4", "-i", "pipe:0", "-an",
      "-filter_threads", "1", "-vf",
      "setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=12.500000000,trim=start=0.333000000,"
      "setpts=(PTS-STARTPTS)/4,fps=12:round=up,scale=w='min(1280,iw)':h='min(720,ih)':"
      "force_original_aspect_ratio=decrease:force_divisible_by=2",
      "-threads", "1", "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency",
      "-profile:v", "high", "-bf", "0", "-pix_fmt", "yuv420p", "-t", "3.041750000", "-crf", "24",
      "-maxrate", "800k", "-bufsize", "800k", "-g", "36", "-keyint_min", "36", "-sc_threshold", "0",
      "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-video_track_timescale", "10000",
      "-f", "mp4", "pipe:1"};
  EXPECT_EQ(want.size(), 61u);
  EXPECT_EQ(proxyArgs(encoding("720"), 4, 2, 1, 12.5, 0.333, 12.167 / 4), want);

  struct Case {
    const char* name;
    ProxyQuality quality;
    int speed;
    double trim;
    std::string filter;
    std::string rate;
  };
  const Case cases[] = {
      {"2 times keeps the trim", "1080", 2, 0.333,
       "setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=6.000000000,trim=start=0.333000000,"
       "setpts=(PTS-STARTPTS)/2,fps=12:round=up,scale=w='min(1920,iw)':h='min(1080,ih)':"
       "force_original_aspect_ratio=decrease:force_divisible_by=2",
       "1600k"},
      {"8 times samples and rounds the trim down to 1/20 s", "source", 8, 0.333,
       "setpts=PTS-STARTPTS,fps=20:round=up,settb=1/90000,tpad=stop_mode=clone:stop_duration="
       "6.000000000,trim=start=0.300000000,setpts=(PTS-STARTPTS)/8,fps=12:round=up,"
       "scale=w='min(3840,iw)':h='min(2160,ih)':force_original_aspect_ratio=decrease:"
       "force_divisible_by=2",
       "2400k"},
      {"16 times: a whole twentieth stays", "1080", 16, 0.35,
       "setpts=PTS-STARTPTS,fps=20:round=up,settb=1/90000,tpad=stop_mode=clone:stop_duration="
       "6.000000000,trim=start=0.350000000,setpts=(PTS-STARTPTS)/16,fps=12:round=up,"
       "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:"
       "force_divisible_by=2",
       "1600k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = proxyArgs(encoding(c.quality), c.speed, 1, 1, 6, c.trim, 0.25);
    ASSERT_EQ(args.size(), 61u);
    EXPECT_EQ(args[25], c.filter);
    EXPECT_EQ(args[41], "0.250000000");
    EXPECT_EQ(args[45], c.rate);
    EXPECT_EQ(args[47], c.rate);
  }
  EXPECT_EQ(ErrorOf([] { encoding("4k"); }), "unsupported proxy quality");
}

// --- the encoder's output, retimed ---

// AVCC samples: one NAL unit each, an IDR picture or another slice.
const media::Bytes kIDR = testing::Hex("00000005 6588840010");
const media::Bytes kSlice = testing::Hex("00000005 419a000010");

media::TrackConfig video(std::uint32_t timescale) {
  media::TrackConfig t = media::VideoTrackConfig(testing::kRealSps, testing::kRealPps);
  t.timescale = timescale;
  return t;
}

// An encoder's output: its init and fragments of the given sample counts.
media::Bytes output(const std::vector<std::size_t>& fragments, std::uint32_t timescale = 10000,
                    std::int32_t composition = 0, std::uint32_t track = 1) {
  std::vector<media::TrackConfig> tracks{video(timescale)};
  media::Bytes out = media::BuildInit(tracks);
  std::uint64_t base = 0;
  std::uint32_t seq = 1;
  for (std::size_t n : fragments) {
    media::TrackRun r{track, base, {}};
    for (std::size_t i = 0; i < n; ++i) {
      r.samples.push_back({833, i == 0 ? 0u : media::kSampleNonSync, composition,
                           i == 0 ? kIDR : kSlice});
    }
    base += 833 * n;
    const media::Bytes f = media::BuildFragment(seq++, std::span(&r, 1));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

media::Bytes appended(media::Bytes b, std::string_view type, std::size_t size = 8) {
  const std::size_t at = b.size();
  b.resize(at + size);
  media::SetU32(b.data() + at, static_cast<std::uint32_t>(size));
  std::memcpy(b.data() + at + 4, type.data(), 4);
  return b;
}

TEST(NormalizeProxy, SpreadsThePicturesOverTheSpan) {
  // 4 s at 4 times: 12 pictures over 40000 ticks, fragments of 5 and 7.
  const media::Bytes out = normalizeProxy(appended(output({5, 7}), "mfra", 16), 4s, 4);
  const auto top = media::ReadBoxes(out);
  ASSERT_EQ(top.size(), 6u) << "ftyp, moov and two fragments; the mfra is not kept";
  const media::InitSegment init = media::ParseInit(media::ByteView(out).first(top[2].offset));
  std::vector<std::uint64_t> ends;
  std::uint64_t expectBase = 0;
  for (std::size_t i = 2; i < top.size(); i += 2) {
    const media::Fragment f = media::ParseFragment(
        media::ByteView(out).subspan(top[i].offset, top[i].size + top[i + 1].size), init.trex);
    ASSERT_EQ(f.tracks.size(), 1u);
    EXPECT_EQ(f.sequence_number, i / 2);
    EXPECT_EQ(f.tracks[0].base_decode_time, expectBase);
    for (const auto& s : f.tracks[0].samples) {
      ends.push_back(s.decode_time + s.duration);
      EXPECT_EQ(s.payload.size(), kSlice.size());
    }
    expectBase = ends.back();
  }
  ASSERT_EQ(ends.size(), 12u);
  for (std::size_t k = 0; k < ends.size(); ++k) EXPECT_EQ(ends[k], 40000 * (k + 1) / 12) << k;
  // One picture off the expected count is the encoder's rounding.
  for (std::size_t n : {11, 13}) EXPECT_EQ(ErrorOf([&] { normalizeProxy(output({n}), 4s, 4); }), "(no error)");
}

TEST(NormalizeProxy, RefusesWhatTheEncoderMustNotWrite) {
  media::Bytes twoTracks;
  {
    std::vector<media::TrackConfig> t{video(10000), video(10000)};
    t[1].track_id = 2;
    twoTracks = media::BuildInit(t);
  }
  media::Bytes tiny = output({12});
  const auto top = media::ReadBoxes(tiny);
  media::SetU32(tiny.data() + top[1].offset + top[1].size, 4);
  media::Bytes beyond = output({12});
  media::SetU32(beyond.data(), static_cast<std::uint32_t>(beyond.size() + 1));
  struct Case {
    const char* name;
    media::Bytes data;
    base::Duration span;
    int speed;
    std::string error;
  };
  const Case cases[] = {
      {"two too many", output({14}), 4s, 4, "proxy frame count 14 for 12.00 expected"},
      {"two too few", output({10}), 4s, 4, "proxy frame count 10 for 12.00 expected"},
      {"363 pictures", output({200, 163}), 121s, 4, "proxy frame count 363 for 363.00 expected"},
      {"no pictures", output({}), 4s, 4, "proxy frame count 0 for 12.00 expected"},
      {"timescale 90000", output({12}, 90000), 4s, 4, "proxy timescale"},
      {"two tracks", twoTracks, 4s, 4, "proxy timescale"},
      {"a box other than ftyp and moov first", appended(media::Bytes{}, "free"), 4s, 4,
       "proxy metadata"},
      {"a box between the fragments", appended(output({12}), "free"), 4s, 4, "proxy metadata"},
      {"a size beyond the end", beyond, 4s, 4, "proxy MP4 bounds"},
      {"a size below 8", tiny, 4s, 4, "proxy MP4 bounds"},
      {"a reordered picture", output({12}, 10000, 833), 4s, 4, "proxy reordered frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { normalizeProxy(c.data, c.span, c.speed); }), c.error);
  }
}

// --- the sampled input for 8 and 16 times ---

// A segment file of groups of pictures (90 kHz, 25 pictures a second).
class SampledInput : public ::testing::Test {
 protected:
  struct Group {
    std::uint64_t base;
    std::size_t pictures;
    std::uint32_t duration = 3600;
    bool idr = true;
    std::int32_t composition = 0;
  };
  void write(const std::vector<Group>& groups) {
    std::vector<media::TrackConfig> tracks{video(90000)};
    init_ = media::BuildInit(tracks);
    media::Bytes file = init_;
    std::uint32_t seq = 0;
    for (const Group& g : groups) {
      media::TrackRun r{1, g.base, {}};
      for (std::size_t i = 0; i < g.pictures; ++i) {
        const bool key = i == 0 && g.idr;
        r.samples.push_back({g.duration, key ? 0u : media::kSampleNonSync,
                             i == 0 ? 0 : g.composition, key ? kIDR : kSlice});
      }
      const media::Bytes f = media::BuildFragment(seq++, std::span(&r, 1));
      file.insert(file.end(), f.begin(), f.end());
    }
    path_ = dir_.path() + "/segment.m4s";
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    size_ = static_cast<std::int64_t>(file.size());
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::int64_t start() const { return static_cast<std::int64_t>(init_.size()); }
  // Everything the input gives, in reads of an awkward size.
  media::Bytes readAll(int speed, std::int64_t length = -1) {
    auto in = newProxyInput(base::Context(), init_, fd_, speed, start(),
                            length < 0 ? size_ - start() : length);
    media::Bytes out;
    std::uint8_t buf[1000];
    for (;;) {
      const std::size_t n = in->Read(buf, sizeof buf);
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    EXPECT_EQ(in->Read(buf, 0), 0u);
    return out;
  }
  // Per produced fragment: sequence number, base time and sample durations.
  struct Produced {
    std::uint32_t sequence;
    std::uint64_t base;
    std::vector<std::uint32_t> durations;
    std::vector<bool> sync;
  };
  std::vector<Produced> parse(const media::Bytes& out) {
    std::vector<Produced> got;
    const auto top = media::ReadBoxes(out);
    for (std::size_t i = 0; i + 1 < top.size(); i += 2) {
      const media::Fragment f = media::ParseFragment(
          media::ByteView(out).subspan(top[i].offset, top[i].size + top[i + 1].size));
      Produced p{f.sequence_number, f.tracks.at(0).base_decode_time, {}, {}};
      EXPECT_EQ(f.tracks.size(), 1u);
      EXPECT_EQ(f.tracks[0].track_id(), 1u);
      for (const auto& s : f.tracks[0].samples) {
        p.durations.push_back(s.duration);
        p.sync.push_back(!s.NonSync());
      }
      got.push_back(std::move(p));
    }
    return got;
  }

  korvanta::testing::TempDir dir_;
  media::Bytes init_;
  std::string path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

TEST_F(SampledInput, KeepsTheKeyframeOrTheFirstSecondStretchedToTheGroupsEnd) {
  // Two groups of 2 s and one of 1.2 s.
  write({{90000, 50}, {270000, 50}, {450000, 30}});
  {
    const auto got = parse(readAll(16));
    ASSERT_EQ(got.size(), 3u);
    const std::uint64_t bases[] = {90000, 270000, 450000};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sequence, i + 1);
      EXPECT_EQ(got[i].base, bases[i]);
      EXPECT_EQ(got[i].durations, std::vector<std::uint32_t>{i < 2 ? 180000u : 108000u});
      EXPECT_EQ(got[i].sync, std::vector<bool>{true});
    }
  }
  {
    const auto got = parse(readAll(8));
    ASSERT_EQ(got.size(), 3u);
    // The pictures beginning within the first second, one second included.
    std::vector<std::uint32_t> two(26, 3600);
    two.back() = 3600 + 24 * 3600;
    std::vector<std::uint32_t> short_(26, 3600);
    short_.back() = 3600 + 4 * 3600;
    EXPECT_EQ(got[0].durations, two);
    EXPECT_EQ(got[1].durations, two);
    EXPECT_EQ(got[2].durations, short_);
    EXPECT_EQ(got[0].sync.front(), true);
    EXPECT_EQ(got[0].sync[1], false);
  }
}

TEST_F(SampledInput, RefusesWhatItCannotSample) {
  struct Case {
    const char* name;
    std::vector<Group> groups;
    int speed = 16;
    std::int64_t cut = 0;  // bytes taken off the end of the range
    std::string error;
  };
  const Case cases[] = {
      {"no IDR first", {{0, 10, 3600, false}}, 16, 0, "proxy GOP has no IDR"},
      {"a group not after the last", {{90000, 10}, {90000, 10}}, 16, 0, "proxy GOP discontinuity"},
      {"a group over 60 s", {{0, 61, 90000}}, 16, 0, "proxy GOP duration limit"},
      {"groups over 60 s in all", {{0, 31, 90000}, {31 * 90000, 31, 90000}}, 8, 0,
       "proxy source duration limit"},
      {"a reordered picture", {{0, 10, 3600, true, 3600}}, 8, 0, "proxy sample bounds/timing"},
      {"a cut in the payload", {{0, 10}}, 16, 3, "proxy mdat bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fd_ >= 0) ::close(fd_);
    write(c.groups);
    EXPECT_EQ(ErrorOf([&] { readAll(c.speed, size_ - start() - c.cut); }), c.error);
  }
  // Fewer than 16 bytes left: the unexpected end of the file.
  if (fd_ >= 0) ::close(fd_);
  write({{0, 10}});
  EXPECT_EQ(ErrorOf([&] {
              auto in = newProxyInput(base::Context(), init_, fd_, 16, size_ - 15, 15);
              std::uint8_t b[64];
              in->Read(b, sizeof b);
            }),
            "unexpected EOF");
  // Not at a fragment.
  EXPECT_EQ(ErrorOf([&] {
              auto in = newProxyInput(base::Context(), init_, fd_, 16, 0, size_);
              std::uint8_t b[64];
              in->Read(b, sizeof b);
            }),
            "proxy moof bounds");
  // The range and the speed.
  for (auto [speed, offset, length] : {std::tuple{4, start(), std::int64_t{100}},
                                       std::tuple{16, std::int64_t{-1}, std::int64_t{100}},
                                       std::tuple{8, start(), std::int64_t{0}},
                                       std::tuple{8, start(), (std::int64_t{64} << 20) + 1}}) {
    EXPECT_EQ(ErrorOf([&] { newProxyInput(base::Context(), init_, fd_, speed, offset, length); }),
              "proxy input range")
        << speed << " " << offset << " " << length;
  }
  // A cancelled job reads nothing.
  const base::Context done = base::Context().WithCancel();
  done.Cancel();
  auto in = newProxyInput(done, init_, fd_, 16, start(), size_ - start());
  std::uint8_t b[64];
  EXPECT_NE(ErrorOf([&] { in->Read(b, sizeof b); }), "");
}

}  // namespace
}  // namespace korvanta::playback
