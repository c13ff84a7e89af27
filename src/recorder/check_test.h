// Test helpers of the recorder: real H.264 and AAC made by ffmpeg, frames
// built from them, and the full check of a written segment file against
// its index, its marker, our box reader and ffmpeg/ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "ingest/frame.h"
#include "media/aac.h"
#include "media/h264.h"
#include "media/mp4.h"
#include "media/mp4_reader.h"
#include "recorder/commit.h"
#include "recorder/index.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::recorder::testing {

namespace fs = std::filesystem;
using korvanta::testing::ErrorOf;
using korvanta::testing::FailureOf;

inline bool HaveTools() {
  return base::LookPath("ffmpeg").has_value() && base::LookPath("ffprobe").has_value();
}

inline base::ProcessResult Run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  return base::RunProcess(base::Context(), o);
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


using TempDir = korvanta::testing::TempDir;

// Access units of an encoded clip; slices share the stream's buffer.
struct Clip {
  std::vector<std::vector<ingest::Slice>> units;
};

// The access units of an Annex B file whose pictures each begin with an
// access unit delimiter.
inline Clip ReadClip(const std::string& path) {
  const std::string data = ReadWhole(path);
  auto buf = std::make_shared<const media::Bytes>(data.begin(), data.end());
  Clip c;
  for (media::ByteView n : media::SplitAnnexB(*buf)) {
    if (media::NaluType(n) == media::kNalAUD) {
      c.units.emplace_back();
      continue;
    }
    if (c.units.empty()) c.units.emplace_back();
    c.units.back().emplace_back(buf, static_cast<std::size_t>(n.data() - buf->data()), n.size());
  }
  return c;
}

// Encoded media of a test run are made once and shared by every test
// process: encoding is the slowest part of many suites. The file is written
// beside its final name and renamed, so a concurrent maker or reader never
// sees half of one. dir is used where the build names no shared place.
inline std::string Encoded(const std::string& dir, const std::string& name,
                           std::vector<std::string> argv) {
  std::error_code ec;
#ifdef KORVANTA_TEST_MEDIA_DIR
  const std::string shared = KORVANTA_TEST_MEDIA_DIR;
  std::filesystem::create_directories(shared, ec);
  const std::string out = (ec ? dir : shared) + "/" + name;
#else
  const std::string out = dir + "/" + name;
#endif
  if (std::filesystem::exists(out)) return out;
  const std::string part = out + ".part" + std::to_string(::getpid());
  argv.push_back(part);
  const auto r = Run(argv);
  if (!r.Success()) {
    std::filesystem::remove(part, ec);
    throw std::runtime_error("ffmpeg: " + r.err);
  }
  std::filesystem::rename(part, out);
  return out;
}

// x264 at the size given, no B-frames (or up to bframes of them between
// references, in decode order), an IDR (with SPS and PPS) every gop pictures.
inline Clip MakeClip(const std::string& dir, const std::string& size, int frames, int gop,
                     int bframes = 0) {
  const std::string name = "clip-" + size + "-" + std::to_string(frames) + "-" +
                           std::to_string(gop) + "-" + std::to_string(bframes) + ".h264";
  return ReadClip(Encoded(
      dir, name,
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-c:v", "libx264",
       "-profile:v", "main", "-pix_fmt", "yuv420p", "-bf", std::to_string(bframes), "-g",
       std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-bsf:v",
       "h264_metadata=aud=insert", "-f", "h264"}));
}

struct Aac {
  ingest::AudioConfigPtr config;
  std::vector<ingest::Slice> units;
  std::uint32_t rate = 0;
};

inline Aac MakeAac(const std::string& dir, int seconds) {
  const std::string out = Encoded(dir, "sound-" + std::to_string(seconds) + ".aac",
                                  {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t",
                                   std::to_string(seconds), "-ac", "1", "-c:a", "aac", "-f",
                                   "adts"});
  const std::string data = ReadWhole(out);
  auto buf = std::make_shared<const media::Bytes>(data.begin(), data.end());
  Aac a;
  for (std::size_t pos = 0; pos < buf->size();) {
    const media::AdtsFrame f = media::ParseAdts(media::ByteView(*buf).subspan(pos));
    if (!a.config) {
      auto cfg = std::make_shared<ingest::AudioConfig>();
      cfg->AAC = f.config;
      a.config = cfg;
      a.rate = f.config.sample_rate;
    }
    a.units.emplace_back(buf, static_cast<std::size_t>(f.payload.data() - buf->data()),
                         f.payload.size());
    pos += f.frame_size;
  }
  return a;
}

inline ingest::Frame VideoFrame(const std::vector<ingest::Slice>& unit, base::Time pts) {
  ingest::Frame f;
  f.PTS = pts;
  f.NALUs = unit;
  f.Keyframe = ingest::hasKeyframe(f.NALUs);
  for (const auto& n : f.NALUs) f.Bytes += static_cast<std::int64_t>(n.size());
  return f;
}

// Frames of units [from, to) of the clip at a fixed spacing from t0; with
// audio, each frame carries the AAC units stamped up to its own time.
inline std::vector<ingest::Frame> Frames(const Clip& clip, std::size_t from, std::size_t to,
                                         base::Time t0, base::Duration spacing,
                                         const Aac* audio = nullptr) {
  std::vector<ingest::Frame> out;
  std::size_t next_audio = 0;
  for (std::size_t i = from; i < to; ++i) {
    ingest::Frame f =
        VideoFrame(clip.units[i], t0 + spacing * static_cast<std::int64_t>(i - from));
    if (audio) {
      f.AudioConfig = audio->config;
      for (;;) {
        const base::Time at =
            t0 + ingest::RTPDuration(static_cast<std::int64_t>(next_audio) * 1024, audio->rate);
        if (at > f.PTS || next_audio >= audio->units.size()) break;
        f.Audio.push_back({at, audio->units[next_audio], 1024});
        f.Bytes += static_cast<std::int64_t>(audio->units[next_audio].size());
        ++next_audio;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

struct Expect {
  bool audio = false;
  std::uint32_t width = 0, height = 0;
  bool closed = true;  // the file ends at the marker's Bytes
};

struct FileFacts {
  std::vector<std::uint64_t> video_decode_times;  // per video sample, ticks
  std::vector<std::uint64_t> fragment_ends;        // per fragment: tfdt + durations
  std::vector<std::uint64_t> fragment_starts;      // per fragment: the video tfdt
  std::size_t audio_samples = 0;
};

// Everything a written segment must satisfy, in the file up to seg.Bytes.
inline FileFacts CheckSegment(const std::string& pool, const Segment& seg, const Expect& want) {
  FileFacts facts;
  const std::string path = pool + "/" + seg.Path;
  SCOPED_TRACE(path);
  std::string data = ReadWhole(path);
  if (want.closed) {
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), seg.Bytes);
  }
  EXPECT_LE(seg.Bytes, static_cast<std::int64_t>(data.size()));
  data.resize(std::min<std::size_t>(data.size(), static_cast<std::size_t>(seg.Bytes)));
  const media::ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());

  const auto top = media::ReadBoxes(bytes);
  EXPECT_GE(top.size(), 4u);
  if (top.size() < 4) return facts;
  EXPECT_EQ(top[0].type, media::FourCC("ftyp"));
  EXPECT_EQ(top[1].type, media::FourCC("moov"));
  const media::FileType ft = media::ParseFtyp(top[0]);
  EXPECT_EQ(ft.major_brand, media::FourCC("mp42"));
  EXPECT_EQ(ft.minor_version, 1u);
  const std::vector<media::FourCC> brands = {"mp41", "mp42", "isom", "hlsf"};
  EXPECT_EQ(ft.compatible_brands, brands);

  const media::InitSegment init = media::ParseInit(bytes.first(top[1].offset + top[1].size));
  EXPECT_EQ(init.tracks.size(), want.audio ? 2u : 1u);
  EXPECT_TRUE(init.user_data.empty());
  if (!init.tracks.empty()) {
    EXPECT_EQ(init.tracks[0].track_id, 1u);
    EXPECT_EQ(init.tracks[0].timescale, 90000u);
    EXPECT_EQ(init.tracks[0].codec, media::FourCC("avc1"));
    if (want.width) {
      EXPECT_EQ(init.tracks[0].width, want.width);
    }
    if (want.height) {
      EXPECT_EQ(init.tracks[0].height, want.height);
    }
  }
  if (want.audio && init.tracks.size() > 1) {
    EXPECT_EQ(init.tracks[1].track_id, 2u);
    EXPECT_EQ(init.tracks[1].codec, media::FourCC("mp4a"));
    EXPECT_EQ(init.tracks[1].handler, media::FourCC("soun"));
  }

  // moov, then (moof mdat)+ with sequence numbers from 0.
  std::vector<IndexEntry> from_boxes;
  std::int64_t frames = 0;
  std::uint32_t seq = 0;
  for (std::size_t i = 2; i < top.size(); i += 2) {
    EXPECT_EQ(top[i].type, media::FourCC("moof")) << i;
    if (i + 1 >= top.size()) {
      ADD_FAILURE() << "moof without mdat";
      break;
    }
    EXPECT_EQ(top[i + 1].type, media::FourCC("mdat")) << i;
    const media::ByteView frag = bytes.subspan(top[i].offset, top[i].size + top[i + 1].size);
    EXPECT_LE(frag.size(), 64u << 20);
    const media::Fragment f = media::ParseFragment(frag, init.trex, top[i].offset);
    EXPECT_EQ(f.sequence_number, seq++);
    EXPECT_FALSE(f.tracks.empty());
    if (f.tracks.empty()) continue;
    EXPECT_EQ(f.tracks[0].track_id(), 1u);
    for (std::size_t t = 0; t < f.tracks.size(); ++t) {
      const auto& tf = f.tracks[t];
      if (t > 0) {
        EXPECT_EQ(tf.track_id(), 2u);
      }
      EXPECT_EQ(tf.header.flags, media::kTfhdDefaultBaseIsMoof);
      EXPECT_TRUE(tf.has_decode_time);
    }
    // trun flags from the raw boxes.
    const auto truns = media::FindBoxes(top[i], "traf/trun");
    EXPECT_EQ(truns.size(), f.tracks.size());
    for (std::size_t t = 0; t < truns.size() && t < f.tracks.size(); ++t) {
      const media::TrackRunBox run = media::ParseTrun(truns[t]);
      EXPECT_EQ(run.version, 1);
      const bool non_sync = t == 0 && f.tracks[t].samples.size() > 1;
      EXPECT_EQ(run.flags, 0x000301u | (non_sync ? 0x000400u : 0u)) << "traf " << t;
    }
    const auto& video = f.tracks[0];
    for (std::size_t s = 0; s < video.samples.size(); ++s) {
      EXPECT_EQ(video.samples[s].NonSync(), s > 0) << "sample " << s;
      EXPECT_EQ(video.samples[s].composition_offset, 0);
      facts.video_decode_times.push_back(video.samples[s].decode_time);
    }
    facts.fragment_starts.push_back(video.base_decode_time);
    facts.fragment_ends.push_back(video.samples.empty() ? 0
                                                        : video.samples.back().decode_time +
                                                              video.samples.back().duration);
    for (std::size_t t = 1; t < f.tracks.size(); ++t) {
      facts.audio_samples += f.tracks[t].samples.size();
    }
    frames += static_cast<std::int64_t>(video.samples.size());
    IndexEntry e;
    e.Offset = top[i].offset;
    e.Size = static_cast<std::uint32_t>(top[i].size + top[i + 1].size);
    from_boxes.push_back(e);
  }
  EXPECT_EQ(static_cast<std::int64_t>(from_boxes.size()), seg.Keyframes);
  EXPECT_EQ(frames, seg.Frames);

  // The index: 16 + 24 per fragment, entries tiling the file up to Bytes.
  const std::string index = ReadWhole(pool + "/" + seg.IndexPath);
  EXPECT_EQ(index.size(), 16 + 24 * static_cast<std::size_t>(seg.Keyframes));
  const std::vector<IndexEntry> entries = ReadIndex(index);
  EXPECT_EQ(entries.size(), from_boxes.size());
  std::uint64_t at = top[1].offset + top[1].size;
  for (std::size_t i = 0; i < entries.size() && i < from_boxes.size(); ++i) {
    EXPECT_EQ(entries[i].Offset, at) << i;
    EXPECT_EQ(entries[i].Offset, from_boxes[i].Offset) << i;
    EXPECT_EQ(entries[i].Size, from_boxes[i].Size) << i;
    EXPECT_GT(entries[i].Duration.count(), 0) << i;
    if (i > 0) {
      EXPECT_GE(entries[i].PTS, entries[i - 1].PTS + entries[i - 1].Duration) << i;
    }
    at = entries[i].Offset + entries[i].Size;
  }
  EXPECT_EQ(static_cast<std::int64_t>(at), seg.Bytes);
  if (!entries.empty()) {
    EXPECT_EQ(entries.front().PTS, seg.Start.TruncateMicro());
    EXPECT_NEAR(static_cast<double>((entries.back().PTS + entries.back().Duration).UnixMicro()),
                static_cast<double>(seg.End.UnixMicro()), 2);
  }

  // ffmpeg decodes the committed part without a word; ffprobe counts the
  // marker's frames and finds the sound.
  const std::string copy = path + ".prefix.mp4";
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const auto dec = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-f", "null", "-"});
  EXPECT_TRUE(dec.Success());
  EXPECT_EQ(dec.err, "");
  const auto probe = Run({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of",
                          "json", copy});
  EXPECT_TRUE(probe.Success()) << probe.err;
  const auto streams = nlohmann::json::parse(probe.out.empty() ? "{}" : probe.out)["streams"];
  EXPECT_EQ(streams.size(), want.audio ? 2u : 1u);
  for (const auto& s : streams) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["nb_read_frames"], std::to_string(seg.Frames));
    } else {
      EXPECT_EQ(s["codec_name"], "aac");
    }
  }
  std::error_code ec;
  fs::remove(copy, ec);
  return facts;
}

// Names of files in a directory tree, relative to it, sorted.
inline std::vector<std::string> TreeFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvanta::recorder::testing
