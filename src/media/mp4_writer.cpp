#include "media/mp4_writer.h"

#include <limits>

#include "base/error.h"
#include "base/format.h"
#include "media/aac.h"
#include "media/h264.h"

namespace korvanta::media {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// "und" packed as three 5-bit letters.
constexpr std::uint16_t kLanguageUnd = ((('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60));

std::size_t descriptorLengthSize(std::size_t len) {
  std::size_t n = 1;
  while (len >= 0x80) {
    len >>= 7;
    ++n;
  }
  return n;
}

std::size_t descriptorSize(std::size_t len) { return 1 + descriptorLengthSize(len) + len; }

void putDescriptor(BoxWriter& w, std::uint8_t tag, std::size_t len) {
  w.U8(tag);
  const std::size_t n = descriptorLengthSize(len);
  for (std::size_t i = n; i-- > 0;) {
    const auto part = static_cast<std::uint8_t>((len >> (7 * i)) & 0x7f);
    w.U8(i > 0 ? static_cast<std::uint8_t>(part | 0x80) : part);
  }
}

void writeEsds(BoxWriter& w, const TrackConfig& t) {
  const std::size_t dsi = t.audio_config.size();
  const std::size_t dcd = 13 + descriptorSize(dsi);
  const std::size_t es = 3 + descriptorSize(dcd) + descriptorSize(1);
  w.BeginFull("esds", 0, 0);
  putDescriptor(w, 0x03, es);
  w.U16(0);  // ES_ID: 0 inside a file
  w.U8(0);   // no dependence, URL or OCR stream
  putDescriptor(w, 0x04, dcd);
  w.U8(0x40);           // MPEG-4 audio
  w.U8(0x05 << 2 | 1);  // audio stream, reserved bit
  w.U24(0);             // bufferSizeDB
  w.U32(t.bitrate);
  w.U32(t.bitrate);
  putDescriptor(w, 0x05, dsi);
  w.Raw(t.audio_config);
  putDescriptor(w, 0x06, 1);
  w.U8(0x02);  // SL config predefined for MP4 files
  w.End();
}

void writeBitrate(BoxWriter& w, std::uint32_t bitrate) {
  w.Begin("btrt");
  w.U32(0);  // bufferSizeDB
  w.U32(bitrate);
  w.U32(bitrate);
  w.End();
}

void writeSampleEntry(BoxWriter& w, const TrackConfig& t) {
  if (t.kind == TrackConfig::Kind::kVideo) {
    w.Begin("avc1");
    w.Zeros(6);
    w.U16(1);  // data_reference_index
    w.U16(0);
    w.U16(0);
    w.Zeros(12);
    w.U16(t.width);
    w.U16(t.height);
    w.U32(0x00480000);  // 72 dpi
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);     // frame_count
    w.Zeros(32);  // compressorname
    w.U16(0x0018);
    w.I16(-1);
    w.Begin("avcC");
    w.Raw(t.avcc);
    w.End();
    writeBitrate(w, t.bitrate);
    w.End();
    return;
  }
  w.Begin("mp4a");
  w.Zeros(6);
  w.U16(1);  // data_reference_index
  w.Zeros(8);
  w.U16(t.channel_count);
  w.U16(16);  // samplesize
  w.U16(0);
  w.U16(0);
  // 16.16 rate; rates above 65535 do not fit and are left to the esds.
  w.U32(t.sample_rate <= 0xffff ? t.sample_rate << 16 : 0);
  writeEsds(w, t);
  writeBitrate(w, t.bitrate);
  w.End();
}

void writeTrack(BoxWriter& w, const TrackConfig& t) {
  const bool video = t.kind == TrackConfig::Kind::kVideo;
  w.Begin("trak");

  w.BeginFull("tkhd", 0, 3);  // enabled, in movie
  w.U32(0);
  w.U32(0);
  w.U32(t.track_id);
  w.U32(0);
  w.U32(0);  // duration
  w.Zeros(8);
  w.I16(0);                   // layer
  w.I16(video ? 0 : 1);       // alternate_group
  w.U16(video ? 0 : 0x0100);  // volume
  w.U16(0);
  w.IdentityMatrix();
  w.U32(video ? std::uint32_t{t.width} << 16 : 0);
  w.U32(video ? std::uint32_t{t.height} << 16 : 0);
  w.End();

  w.Begin("mdia");
  w.BeginFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.timescale);
  w.U32(0);
  w.U16(kLanguageUnd);
  w.U16(0);
  w.End();

  w.BeginFull("hdlr", 0, 0);
  w.U32(0);
  w.Type(video ? FourCC("vide") : FourCC("soun"));
  w.Zeros(12);
  w.CString(video ? "VideoHandler" : "SoundHandler");
  w.End();

  w.Begin("minf");
  if (video) {
    w.BeginFull("vmhd", 0, 1);
    w.U16(0);    // graphicsmode
    w.Zeros(6);  // opcolor
    w.End();
  } else {
    w.BeginFull("smhd", 0, 0);
    w.I16(0);  // balance
    w.U16(0);
    w.End();
  }
  w.Begin("dinf");
  w.BeginFull("dref", 0, 0);
  w.U32(1);
  w.BeginFull("url ", 0, 1);  // media in this file
  w.End();
  w.End();
  w.End();

  w.Begin("stbl");
  w.BeginFull("stsd", 0, 0);
  w.U32(1);
  writeSampleEntry(w, t);
  w.End();
  for (FourCC empty : {FourCC("stts"), FourCC("stsc")}) {
    w.BeginFull(empty, 0, 0);
    w.U32(0);
    w.End();
  }
  w.BeginFull("stsz", 0, 0);
  w.U32(0);  // sample_size
  w.U32(0);  // sample_count
  w.End();
  w.BeginFull("stco", 0, 0);
  w.U32(0);
  w.End();
  w.End();  // stbl

  w.End();  // minf
  w.End();  // mdia
  w.End();  // trak
}

void checkTrack(const TrackConfig& t) {
  if (t.track_id == 0) throw base::Error("mp4: track id 0");
  if (t.timescale == 0) {
    throw base::Error(base::sprintf("mp4: track %d has timescale 0", t.track_id));
  }
  if (t.kind == TrackConfig::Kind::kVideo && t.avcc.empty()) {
    throw base::Error(base::sprintf("mp4: video track %d has no avcC", t.track_id));
  }
  if (t.kind == TrackConfig::Kind::kAudio && t.audio_config.empty()) {
    throw base::Error(base::sprintf("mp4: audio track %d has no audio config", t.track_id));
  }
}

}  // namespace

void BoxWriter::Begin(FourCC type) {
  open_.push_back(out_.size());
  PutU32(out_, 0);
  PutFourCC(out_, type);
}

void BoxWriter::BeginFull(FourCC type, std::uint8_t version, std::uint32_t flags) {
  Begin(type);
  PutU8(out_, version);
  PutU24(out_, flags);
}

void BoxWriter::End() {
  if (open_.empty()) throw base::Error("mp4: box end without a begin");
  const std::size_t start = open_.back();
  open_.pop_back();
  const std::uint64_t size = out_.size() - start;
  if (size <= kMax32) {
    SetU32(out_.data() + start, static_cast<std::uint32_t>(size));
    return;
  }
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start + 8), 8, 0);
  SetU32(out_.data() + start, 1);
  SetU64(out_.data() + start + 8, size + 8);
}

void BoxWriter::IdentityMatrix() {
  static constexpr std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0,         0x00010000,
                                               0,          0, 0, 0x40000000};
  for (std::uint32_t v : kMatrix) U32(v);
}

void BoxWriter::CString(std::string_view s) {
  Raw(AsBytes(s));
  U8(0);
}

std::size_t BoxHeaderSize(std::uint64_t payload_size) { return payload_size + 8 > kMax32 ? 16 : 8; }

void AppendBoxHeader(Bytes& out, FourCC type, std::uint64_t payload_size) {
  if (BoxHeaderSize(payload_size) == 8) {
    PutU32(out, static_cast<std::uint32_t>(payload_size + 8));
    PutFourCC(out, type);
  } else {
    PutU32(out, 1);
    PutFourCC(out, type);
    PutU64(out, payload_size + 16);
  }
}

TrackConfig VideoTrackConfig(ByteView sps, ByteView pps) {
  const SPS info = ParseSPS(sps);
  if (info.width > 0xffff || info.height > 0xffff) {
    throw base::Error(
        base::sprintf("mp4: picture %dx%d too large for a track", info.width, info.height));
  }
  TrackConfig t;
  t.kind = TrackConfig::Kind::kVideo;
  t.track_id = 1;
  t.timescale = 90000;
  t.width = static_cast<std::uint16_t>(info.width);
  t.height = static_cast<std::uint16_t>(info.height);
  const ByteView s[] = {sps};
  const ByteView p[] = {pps};
  t.avcc = BuildAvcC(s, pps.empty() ? std::span<const ByteView>() : std::span<const ByteView>(p));
  t.bitrate = 1'000'000;
  return t;
}

TrackConfig AudioTrackConfig(ByteView audio_specific_config) {
  const AudioSpecificConfig c = ParseAudioSpecificConfig(audio_specific_config);
  TrackConfig t;
  t.kind = TrackConfig::Kind::kAudio;
  t.track_id = 2;
  t.timescale = c.sample_rate;
  t.audio_config.assign(audio_specific_config.begin(), audio_specific_config.end());
  t.channel_count = static_cast<std::uint16_t>(c.channel_count > 0 ? c.channel_count : 2);
  t.sample_rate = c.sample_rate;
  t.bitrate = 128'825;
  return t;
}

void AppendInit(Bytes& out, std::span<const TrackConfig> tracks,
                std::span<const ByteView> user_data) {
  if (tracks.empty()) throw base::Error("mp4: initialisation without tracks");
  for (const auto& t : tracks) checkTrack(t);
  BoxWriter w(out);
  w.Begin("ftyp");
  w.Type("mp42");
  w.U32(1);
  for (FourCC brand : {FourCC("mp41"), FourCC("mp42"), FourCC("isom"), FourCC("hlsf")}) {
    w.Type(brand);
  }
  w.End();

  w.Begin("moov");
  w.BeginFull("mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(10);
  w.IdentityMatrix();
  w.Zeros(24);
  w.U32(0xffffffff);  // next_track_ID
  w.End();
  for (const auto& t : tracks) writeTrack(w, t);
  w.Begin("mvex");
  for (const auto& t : tracks) {
    w.BeginFull("trex", 0, 0);
    w.U32(t.track_id);
    w.U32(1);  // default_sample_description_index
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.End();
  }
  w.End();
  for (const auto& u : user_data) w.Raw(u);
  w.End();  // moov
}

Bytes BuildInit(std::span<const TrackConfig> tracks, std::span<const ByteView> user_data) {
  Bytes out;
  AppendInit(out, tracks, user_data);
  return out;
}

void AppendFragmentHeader(Bytes& out, std::uint32_t sequence, std::span<const TrackRun> runs) {
  if (runs.empty()) throw base::Error("mp4: fragment without runs");
  std::uint64_t payload = 0;
  std::vector<std::uint64_t> run_bytes;
  run_bytes.reserve(runs.size());
  for (const auto& r : runs) {
    if (r.samples.empty()) {
      throw base::Error(base::sprintf("mp4: run of track %d has no samples", r.track_id));
    }
    std::uint64_t bytes = 0;
    for (const auto& s : r.samples) {
      if (s.PayloadSize() > kMax32) {
        throw base::Error(base::sprintf("mp4: sample of %d bytes is too large", s.PayloadSize()));
      }
      bytes += s.PayloadSize();
    }
    run_bytes.push_back(bytes);
    payload += bytes;
  }

  const std::size_t moof_start = out.size();
  std::vector<std::size_t> offset_fields;
  offset_fields.reserve(runs.size());
  BoxWriter w(out);
  w.Begin("moof");
  w.BeginFull("mfhd", 0, 0);
  w.U32(sequence);
  w.End();
  for (const auto& r : runs) {
    bool any_flags = false, any_offset = false;
    for (const auto& s : r.samples) {
      any_flags = any_flags || s.flags != 0;
      any_offset = any_offset || s.composition_offset != 0;
    }
    std::uint32_t flags = kTrunDataOffset | kTrunSampleDuration | kTrunSampleSize;
    if (any_flags) flags |= kTrunSampleFlags;
    if (any_offset) flags |= kTrunCompositionOffset;

    w.Begin("traf");
    w.BeginFull("tfhd", 0, kTfhdDefaultBaseIsMoof);
    w.U32(r.track_id);
    w.End();
    w.BeginFull("tfdt", 1, 0);
    w.U64(r.base_decode_time);
    w.End();
    w.BeginFull("trun", 1, flags);
    w.U32(static_cast<std::uint32_t>(r.samples.size()));
    offset_fields.push_back(w.Position());
    w.U32(0);
    for (const auto& s : r.samples) {
      w.U32(s.duration);
      w.U32(static_cast<std::uint32_t>(s.PayloadSize()));
      if (any_flags) w.U32(s.flags);
      if (any_offset) w.I32(s.composition_offset);
    }
    w.End();
    w.End();
  }
  w.End();

  std::uint64_t offset = (out.size() - moof_start) + BoxHeaderSize(payload);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      out.resize(moof_start);
      throw base::Error(base::sprintf("mp4: data offset %d beyond the reach of trun", offset));
    }
    w.PatchU32(offset_fields[i], static_cast<std::uint32_t>(offset));
    offset += run_bytes[i];
  }
  AppendBoxHeader(out, "mdat", payload);
}

void AppendFragment(Bytes& out, std::uint32_t sequence, std::span<const TrackRun> runs) {
  for (const auto& r : runs) {
    for (const auto& s : r.samples) {
      if (s.payload.empty() && s.size > 0) {
        throw base::Error(base::sprintf("mp4: sample of track %d without its payload", r.track_id));
      }
    }
  }
  AppendFragmentHeader(out, sequence, runs);
  for (const auto& r : runs) {
    for (const auto& s : r.samples) PutBytes(out, s.payload);
  }
}

Bytes BuildFragment(std::uint32_t sequence, std::span<const TrackRun> runs) {
  Bytes out;
  AppendFragment(out, sequence, runs);
  return out;
}

}  // namespace korvanta::media
