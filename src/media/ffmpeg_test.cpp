// The primitives against real streams: ffmpeg makes them, ffprobe judges
// what we read and what we write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "media/aac.h"
#include "media/h264.h"
#include "media/mp4_reader.h"
#include "media/mp4_writer.h"

extern char** environ;

namespace korvanta::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes readBytes(const fs::path& p) {
  const std::string s = readFile(p);
  return Bytes(s.begin(), s.end());
}

void writeBytes(const fs::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      if (run({tool, "-version"}).status != 0) GTEST_SKIP() << tool << " is not available";
    }
    std::string tmpl = (fs::temp_directory_path() / "korvanta-media-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs a program with the given arguments (no shell), output collected in
  // files of the scratch directory.
  Output run(const std::vector<std::string>& argv) {
    const fs::path base = dir_.empty() ? fs::temp_directory_path() : dir_;
    const fs::path out = base / ("out." + std::to_string(::getpid()) + "." + std::to_string(seq_));
    const fs::path err = base / ("err." + std::to_string(::getpid()) + "." + std::to_string(seq_));
    ++seq_;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    Output o;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    o.out = readFile(out);
    o.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return o;
  }

  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    const Output o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  json probe(const fs::path& file, std::vector<std::string> args) {
    args.insert(args.begin(), {"ffprobe", "-v", "error", "-of", "json"});
    args.push_back(file.string());
    const Output o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return json::parse(o.out.empty() ? "{}" : o.out);
  }

  // A short H.264 elementary stream with an access unit delimiter in front of
  // every picture.
  void makeVideo(const fs::path& out, const std::string& size, const std::string& rate, int frames,
                 std::vector<std::string> codec) {
    std::vector<std::string> args = {"-f",        "lavfi",
                                     "-i",        "testsrc=size=" + size + ":rate=" + rate,
                                     "-frames:v", std::to_string(frames),
                                     "-c:v",      "libx264"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out.string()});
    ffmpeg(args);
  }

  fs::path dir_;
  int seq_ = 0;
};

double rational(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return std::stod(s);
  const double den = std::stod(s.substr(slash + 1));
  return den == 0 ? 0 : std::stod(s.substr(0, slash)) / den;
}

struct AccessUnits {
  Bytes sps, pps;
  std::vector<std::vector<ByteView>> units;  // without delimiters
};

AccessUnits splitPictures(const Bytes& stream) {
  AccessUnits au;
  for (ByteView n : SplitAnnexB(stream)) {
    const auto type = NaluType(n);
    if (type == kNalAUD) {
      au.units.emplace_back();
      continue;
    }
    if (type == kNalSPS && au.sps.empty()) au.sps.assign(n.begin(), n.end());
    if (type == kNalPPS && au.pps.empty()) au.pps.assign(n.begin(), n.end());
    if (au.units.empty()) au.units.emplace_back();
    au.units.back().push_back(n);
  }
  return au;
}

using SpsMatchesFfprobe = Scratch;

TEST_F(SpsMatchesFfprobe, GeneratedStreams) {
  struct Case {
    const char* size;
    const char* rate;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"1920x1080", "25", {"-profile:v", "high", "-pix_fmt", "yuv420p"}},
      {"642x362", "30", {"-profile:v", "main", "-pix_fmt", "yuv420p"}},
      {"320x240", "15", {"-profile:v", "baseline", "-pix_fmt", "yuv420p"}},
      {"1280x720", "24000/1001", {"-profile:v", "main", "-pix_fmt", "yuv420p"}},
      {"642x362", "25", {"-profile:v", "high444", "-pix_fmt", "yuv444p"}},
      {"642x362", "25", {"-profile:v", "high422", "-pix_fmt", "yuv422p"}},
      {"646x366", "50", {"-profile:v", "high10", "-pix_fmt", "yuv420p10le"}},
      {"720x576", "25", {"-profile:v", "high", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme"}},
      {"1918x1078",
       "60",
       {"-profile:v", "high", "-pix_fmt", "yuv420p", "-x264-params",
        "cqm=jvt"}},  // with scaling matrices
  };
  const std::map<std::string, int> profiles = {{"Baseline", 66},
                                               {"Constrained Baseline", 66},
                                               {"Main", 77},
                                               {"High", 100},
                                               {"High 10", 110},
                                               {"High 4:2:2", 122},
                                               {"High 4:4:4 Predictive", 244}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.size) + " " + c.codec[1] + " " + c.rate);
    const fs::path file = path("s" + std::to_string(i) + ".h264");
    makeVideo(file, c.size, c.rate, 3, c.codec);
    const AccessUnits au = splitPictures(readBytes(file));
    ASSERT_FALSE(au.sps.empty());
    const SPS sps = ParseSPS(au.sps);

    const json streams = probe(file, {"-show_streams"})["streams"];
    ASSERT_EQ(streams.size(), 1u);
    const json& s = streams[0];
    EXPECT_EQ(sps.width, s["width"].get<std::uint32_t>());
    EXPECT_EQ(sps.height, s["height"].get<std::uint32_t>());
    EXPECT_EQ(sps.level_idc, s["level"].get<int>());
    const std::string profile = s["profile"].get<std::string>();
    ASSERT_TRUE(profiles.count(profile)) << profile;
    EXPECT_EQ(sps.profile_idc, profiles.at(profile));
    EXPECT_NEAR(sps.FrameRate(), rational(s["r_frame_rate"].get<std::string>()), 1e-6);
    EXPECT_EQ(ParsePPSIds(au.pps).sps_id, sps.id);
  }
}

using FragmentAcceptedByFfprobe = Scratch;

TEST_F(FragmentAcceptedByFfprobe, VideoAndAudio) {
  const fs::path h264 = path("in.h264");
  makeVideo(h264, "320x240", "25", 25,
            {"-profile:v", "main", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25"});
  const Bytes stream = readBytes(h264);
  const AccessUnits au = splitPictures(stream);
  ASSERT_EQ(au.units.size(), 25u);

  const fs::path adts = path("in.aac");
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-ac", "1",
          "-c:a", "aac", "-f", "adts", adts.string()});
  const Bytes aac = readBytes(adts);
  std::vector<ByteView> audio;
  AudioSpecificConfig asc;
  for (std::size_t pos = 0; pos < aac.size();) {
    const AdtsFrame f = ParseAdts(ByteView(aac).subspan(pos));
    asc = f.config;
    audio.push_back(f.payload);
    pos += f.frame_size;
  }
  ASSERT_GT(audio.size(), 40u);

  std::vector<Bytes> samples;
  for (const auto& unit : au.units) {
    samples.emplace_back();
    AppendLengthPrefixed(samples.back(), unit);
  }

  for (bool with_audio : {false, true}) {
    SCOPED_TRACE(with_audio ? "with audio" : "video only");
    std::vector<TrackConfig> tracks = {VideoTrackConfig(au.sps, au.pps)};
    std::vector<TrackRun> runs(1);
    runs[0].track_id = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      runs[0].samples.push_back({3600, i == 0 ? 0 : kSampleNonSync, 0, samples[i]});
    }
    if (with_audio) {
      tracks.push_back(AudioTrackConfig(EncodeAudioSpecificConfig(asc)));
      runs.emplace_back();
      runs[1].track_id = 2;
      for (ByteView a : audio) runs[1].samples.push_back({1024, 0, 0, a});
    }
    Bytes file = BuildInit(tracks);
    AppendFragment(file, 0, runs);
    const fs::path mp4 = path(with_audio ? "av.mp4" : "v.mp4");
    writeBytes(mp4, file);

    const json streams = probe(mp4, {"-count_frames", "-show_streams"})["streams"];
    ASSERT_EQ(streams.size(), with_audio ? 2u : 1u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], 320);
    EXPECT_EQ(streams[0]["height"], 240);
    EXPECT_EQ(streams[0]["nb_read_frames"], "25");
    EXPECT_EQ(streams[0]["avg_frame_rate"], "25/1");
    if (with_audio) {
      EXPECT_EQ(streams[1]["codec_name"], "aac");
      EXPECT_EQ(streams[1]["sample_rate"], "48000");
      EXPECT_EQ(streams[1]["channels"], 1);
      EXPECT_EQ(streams[1]["nb_read_frames"], std::to_string(audio.size()));
    }
    // Every picture and audio frame decodes without complaint.
    const Output decode =
        run({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
  }
}

using WalkerMatchesFfprobe = Scratch;

// Fragmented files written by ffmpeg with each way of stating data offsets;
// every sample's position, size, timing and sync flag must match what
// ffprobe reads from the same file.
TEST_F(WalkerMatchesFfprobe, FragmentedFilesOfAnotherWriter) {
  const std::vector<std::string> flags = {
      "frag_keyframe+empty_moov+default_base_moof",
      "frag_keyframe+empty_moov",
      "frag_keyframe+empty_moov+omit_tfhd_offset",
  };
  for (std::size_t k = 0; k < flags.size(); ++k) {
    SCOPED_TRACE(flags[k]);
    const fs::path mp4 = path("f" + std::to_string(k) + ".mp4");
    ffmpeg({"-f",        "lavfi",   "-i",        "testsrc=size=320x240:rate=25",
            "-f",        "lavfi",   "-i",        "sine=frequency=300:sample_rate=44100",
            "-t",        "2",       "-c:v",      "libx264",
            "-g",        "10",      "-bf",       "2",
            "-pix_fmt",  "yuv420p", "-c:a",      "aac",
            "-movflags", flags[k],  mp4.string()});
    const Bytes data = readBytes(mp4);

    const InitSegment init = ParseInit(data);
    ASSERT_EQ(init.tracks.size(), 2u);
    std::map<std::uint32_t, int> stream_of;  // ffmpeg numbers streams in track order
    for (std::size_t i = 0; i < init.tracks.size(); ++i) {
      stream_of[init.tracks[i].track_id] = static_cast<int>(i);
    }
    ASSERT_TRUE(init.tracks[0].avc.has_value());
    ASSERT_TRUE(init.tracks[1].aac.has_value());
    EXPECT_EQ(init.tracks[1].aac->sample_rate, 44100u);
    const SPS sps = ParseSPS(init.tracks[0].avc->sps.at(0));
    EXPECT_EQ(sps.width, 320u);

    struct Packet {
      std::uint64_t pos, size;
      std::int64_t dts, pts;
      bool key;
    };
    std::map<int, std::vector<Packet>> ours;
    const auto top = ReadBoxes(data);
    for (std::size_t i = 0; i < top.size(); ++i) {
      if (top[i].type != FourCC("moof")) continue;
      ASSERT_LT(i + 1, top.size());
      ASSERT_EQ(top[i + 1].type, FourCC("mdat"));
      const ByteView frag = ByteView(data).subspan(top[i].offset, top[i].size + top[i + 1].size);
      const Fragment f = ParseFragment(frag, init.trex, top[i].offset);
      for (const auto& tf : f.tracks) {
        for (const auto& s : tf.samples) {
          ours[stream_of.at(tf.track_id())].push_back(
              {top[i].offset + s.offset, s.size, static_cast<std::int64_t>(s.decode_time),
               static_cast<std::int64_t>(s.decode_time) + s.composition_offset, !s.NonSync()});
        }
      }
    }

    const json packets =
        probe(mp4, {"-show_entries", "packet=stream_index,pts,dts,size,pos,flags"})["packets"];
    std::map<int, std::vector<Packet>> theirs;
    for (const auto& p : packets) {
      theirs[p["stream_index"].get<int>()].push_back(
          {std::stoull(p["pos"].get<std::string>()), std::stoull(p["size"].get<std::string>()),
           p["dts"].get<std::int64_t>(), p["pts"].get<std::int64_t>(),
           p["flags"].get<std::string>()[0] == 'K'});
    }
    ASSERT_EQ(ours.size(), 2u);
    for (const auto& [stream, list] : theirs) {
      SCOPED_TRACE(stream);
      const auto& mine = ours[stream];
      ASSERT_EQ(mine.size(), list.size());
      bool reordered = false;
      for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mine[i].pos, list[i].pos);
        EXPECT_EQ(mine[i].size, list[i].size);
        // ffprobe applies the edit list: compare times relative to the first.
        EXPECT_EQ(mine[i].dts - mine[0].dts, list[i].dts - list[0].dts);
        EXPECT_EQ(mine[i].pts - mine[i].dts, list[i].pts - list[i].dts);
        EXPECT_EQ(mine[i].key, list[i].key);
        reordered = reordered || mine[i].pts != mine[i].dts;
      }
      if (stream == 0) {
        EXPECT_TRUE(reordered) << "B-frames should give composition offsets";
      }
    }
  }
}

}  // namespace
}  // namespace korvanta::media
