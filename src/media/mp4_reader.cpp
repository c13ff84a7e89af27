#include "media/mp4_reader.h"

#include <limits>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::media {

namespace {

constexpr int kMaxDepth = 32;
// Samples of one track fragment; far above what any recorder writes and
// low enough that a hostile count cannot exhaust memory.
constexpr std::size_t kMaxSamples = 1 << 20;

// Bounds-checked reading of one box's payload.
class Cursor {
 public:
  Cursor(const Box& box) : type_(box.type), data_(box.Payload()) {}  // NOLINT

  void Need(std::size_t n) const {
    if (n > data_.size() - pos_) {
      throw base::Error(base::sprintf("mp4: %q box ends early", type_.String()));
    }
  }
  std::uint8_t U8() {
    Need(1);
    return data_[pos_++];
  }
  std::uint16_t U16() {
    Need(2);
    const auto v = GetU16(&data_[pos_]);
    pos_ += 2;
    return v;
  }
  std::uint32_t U24() {
    Need(3);
    const auto v = GetU24(&data_[pos_]);
    pos_ += 3;
    return v;
  }
  std::uint32_t U32() {
    Need(4);
    const auto v = GetU32(&data_[pos_]);
    pos_ += 4;
    return v;
  }
  std::uint64_t U64() {
    Need(8);
    const auto v = GetU64(&data_[pos_]);
    pos_ += 8;
    return v;
  }
  void Skip(std::size_t n) {
    Need(n);
    pos_ += n;
  }
  FullBoxHeader Full() {
    FullBoxHeader h;
    h.version = U8();
    h.flags = U24();
    return h;
  }
  ByteView Rest() const { return data_.subspan(pos_); }
  std::size_t Left() const { return data_.size() - pos_; }

 private:
  FourCC type_;
  ByteView data_;
  std::size_t pos_ = 0;
};

void expectType(const Box& box, FourCC want) {
  if (box.type != want) {
    throw base::Error(
        base::sprintf("mp4: %q box given where %q was expected", box.type.String(), want.String()));
  }
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void collect(ByteView range, std::uint64_t origin, const std::vector<std::string_view>& path,
             std::size_t level, bool first_only, std::vector<Box>& out) {
  const FourCC want = FourCC::From(path[level]);
  BoxIterator it(range, origin);
  Box b;
  while (it.Next(b)) {
    if (b.type != want) continue;
    if (level + 1 == path.size()) {
      out.push_back(b);
    } else {
      const std::size_t skip = ChildrenOffset(b.type);
      const ByteView children = Children(b);
      collect(children, b.offset + b.header_size + skip, path, level + 1, first_only, out);
    }
    if (first_only && !out.empty()) return;
  }
}

std::vector<Box> findBoxes(ByteView range, std::uint64_t origin, std::string_view path,
                           bool first_only) {
  std::vector<Box> out;
  const auto parts = splitPath(path);
  if (parts.empty()) return out;
  collect(range, origin, parts, 0, first_only, out);
  return out;
}

bool walk(ByteView range, std::uint64_t origin, int depth,
          const std::function<WalkAction(const Box&, int)>& visit) {
  if (depth > kMaxDepth) throw base::Error("mp4: boxes nested too deep");
  BoxIterator it(range, origin);
  Box b;
  while (it.Next(b)) {
    switch (visit(b, depth)) {
      case WalkAction::kStop:
        return false;
      case WalkAction::kSkip:
        break;
      case WalkAction::kDescend: {
        const ByteView children = Children(b);
        const std::uint64_t at = b.offset + b.header_size + ChildrenOffset(b.type);
        if (!walk(children, at, depth + 1, visit)) return false;
        break;
      }
    }
  }
  return true;
}

std::string language(std::uint16_t packed) {
  std::string s(3, ' ');
  for (int i = 0; i < 3; ++i) {
    s[i] = static_cast<char>(((packed >> (10 - 5 * i)) & 0x1f) + 0x60);
  }
  return s;
}

// An MPEG-4 descriptor header: tag and length (1 to 4 bytes of 7 bits).
struct Descriptor {
  std::uint8_t tag = 0;
  ByteView body;
};

Descriptor readDescriptor(ByteView data, std::size_t& pos) {
  auto fail = []() -> void { throw base::Error("mp4: esds descriptor ends early"); };
  if (pos >= data.size()) fail();
  Descriptor d;
  d.tag = data[pos++];
  std::size_t len = 0;
  for (int i = 0;; ++i) {
    if (i == 4) throw base::Error("mp4: esds descriptor length too long");
    if (pos >= data.size()) fail();
    const std::uint8_t b = data[pos++];
    len = (len << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  if (len > data.size() - pos) fail();
  d.body = data.subspan(pos, len);
  pos += len;
  return d;
}

void parseSampleEntry(const Box& entry, InitTrack& t) {
  t.codec = entry.type;
  const ByteView p = entry.Payload();
  const bool visual = entry.type == FourCC("avc1") || entry.type == FourCC("avc3");
  const bool audio = entry.type == FourCC("mp4a");
  if (!visual && !audio) return;
  if (visual) {
    if (p.size() < 78) throw base::Error("mp4: visual sample entry ends early");
    t.coded_width = GetU16(&p[24]);
    t.coded_height = GetU16(&p[26]);
  } else {
    if (p.size() < 28) throw base::Error("mp4: audio sample entry ends early");
    t.channel_count = GetU16(&p[16]);
    t.sample_size = GetU16(&p[18]);
    t.sample_rate = GetU32(&p[24]) >> 16;
  }
  for (const Box& child : ChildBoxes(entry)) {
    if (child.type == FourCC("avcC") && visual) {
      const ByteView body = child.Payload();
      t.avcc.assign(body.begin(), body.end());
      try {
        t.avc = ParseAvcC(body);
      } catch (...) {
        base::rethrow_wrapped("mp4");
      }
    } else if (child.type == FourCC("esds") && audio) {
      const EsDescriptor es = ParseEsds(child);
      t.audio_config = es.decoder_specific_info;
      if (t.max_bitrate == 0) t.max_bitrate = es.max_bitrate;
      if (t.avg_bitrate == 0) t.avg_bitrate = es.avg_bitrate;
      try {
        t.aac = ParseAudioSpecificConfig(t.audio_config);
      } catch (const base::Error&) {
        t.aac.reset();
      }
    } else if (child.type == FourCC("btrt")) {
      Cursor c(child);
      c.U32();
      t.max_bitrate = c.U32();
      t.avg_bitrate = c.U32();
    }
  }
}

InitTrack parseTrack(const Box& trak) {
  InitTrack t;
  const auto tkhd = FindBox(trak, "tkhd");
  if (!tkhd) throw base::Error("mp4: track without tkhd");
  const TrackHeader th = ParseTkhd(*tkhd);
  t.track_id = th.track_id;
  t.width = th.width >> 16;
  t.height = th.height >> 16;
  const auto mdhd = FindBox(trak, "mdia/mdhd");
  if (!mdhd) throw base::Error(base::sprintf("mp4: track %d without mdhd", t.track_id));
  const MediaHeader mh = ParseMdhd(*mdhd);
  t.timescale = mh.timescale;
  t.duration = mh.duration;
  t.language = mh.language;
  if (const auto hdlr = FindBox(trak, "mdia/hdlr")) t.handler = ParseHdlr(*hdlr).handler_type;
  if (const auto stsd = FindBox(trak, "mdia/minf/stbl/stsd")) {
    const auto entries = ChildBoxes(*stsd);
    if (!entries.empty()) parseSampleEntry(entries.front(), t);
  }
  return t;
}

const TrackExtends* findTrex(std::span<const TrackExtends> trex, std::uint32_t id) {
  for (const auto& t : trex) {
    if (t.track_id == id) return &t;
  }
  return nullptr;
}

}  // namespace

std::size_t ChildrenOffset(FourCC type) {
  switch (type.value) {
    case FourCC("stsd").value:
    case FourCC("dref").value:
      return 8;
    case FourCC("meta").value:
      return 4;
    case FourCC("avc1").value:
    case FourCC("avc3").value:
    case FourCC("encv").value:
      return 78;
    case FourCC("mp4a").value:
    case FourCC("enca").value:
      return 28;
    default:
      return 0;
  }
}

ByteView Children(const Box& box) {
  const ByteView p = box.Payload();
  const std::size_t skip = ChildrenOffset(box.type);
  if (p.size() < skip) {
    throw base::Error(base::sprintf("mp4: %q box at offset %d too short for its children",
                                    box.type.String(), box.offset));
  }
  return p.subspan(skip);
}

bool BoxIterator::Next(Box& out) {
  if (pos_ >= range_.size()) return false;
  const std::size_t left = range_.size() - pos_;
  const auto h = ParseBoxHeader(range_.subspan(pos_), left);
  if (!h) {
    throw base::Error(base::sprintf("mp4: box header cut short at offset %d", base_ + pos_));
  }
  out.type = h->type;
  out.offset = base_ + pos_;
  out.header_size = h->header_size;
  out.size = h->size;
  out.data = range_.subspan(pos_, static_cast<std::size_t>(h->size));
  pos_ += static_cast<std::size_t>(h->size);
  return true;
}

std::optional<BoxHeader> ParseBoxHeader(ByteView head, std::uint64_t available) {
  if (head.size() < 8) return std::nullopt;
  BoxHeader h;
  std::uint64_t size = GetU32(head.data());
  h.type = FourCC(GetU32(head.data() + 4));
  h.header_size = 8;
  if (size == 1) {
    if (head.size() < 16) return std::nullopt;
    size = GetU64(head.data() + 8);
    h.header_size = 16;
  } else if (size == 0) {
    size = available;
  }
  if (h.type == FourCC("uuid")) h.header_size += 16;
  if (size < h.header_size) {
    throw base::Error(base::sprintf("mp4: %q box has size %d, below its %d-byte header",
                                    h.type.String(), size, h.header_size));
  }
  if (size > available) {
    throw base::Error(base::sprintf("mp4: %q box of %d bytes exceeds the %d bytes left",
                                    h.type.String(), size, available));
  }
  h.size = size;
  return h;
}

std::vector<Box> ReadBoxes(ByteView range, std::uint64_t base_offset) {
  std::vector<Box> out;
  BoxIterator it(range, base_offset);
  Box b;
  while (it.Next(b)) out.push_back(b);
  return out;
}

std::vector<Box> ChildBoxes(const Box& box) {
  return ReadBoxes(Children(box), box.offset + box.header_size + ChildrenOffset(box.type));
}

bool Walk(ByteView range, const std::function<WalkAction(const Box&, int)>& visit) {
  return walk(range, 0, 0, visit);
}

std::optional<Box> FindBox(ByteView range, std::string_view path) {
  auto found = findBoxes(range, 0, path, true);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<Box> FindBox(const Box& parent, std::string_view path) {
  auto found =
      findBoxes(Children(parent), parent.offset + parent.header_size + ChildrenOffset(parent.type),
                path, true);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Box> FindBoxes(ByteView range, std::string_view path) {
  return findBoxes(range, 0, path, false);
}

std::vector<Box> FindBoxes(const Box& parent, std::string_view path) {
  return findBoxes(Children(parent),
                   parent.offset + parent.header_size + ChildrenOffset(parent.type), path, false);
}

// mvhd and mdhd share their layout up to the duration: creation and
// modification times, timescale, duration, 64-bit in version 1.
static void readTimes(Cursor& c, std::uint8_t version, std::uint32_t& timescale,
               std::uint64_t& duration) {
  c.Skip(version == 1 ? 16 : 8);
  timescale = c.U32();
  duration = version == 1 ? c.U64() : c.U32();
}

FileType ParseFtyp(const Box& box) {
  expectType(box, "ftyp");
  Cursor c(box);
  FileType f;
  f.major_brand = FourCC(c.U32());
  f.minor_version = c.U32();
  while (c.Left() >= 4) f.compatible_brands.emplace_back(c.U32());
  return f;
}

MovieHeader ParseMvhd(const Box& box) {
  expectType(box, "mvhd");
  Cursor c(box);
  MovieHeader m;
  m.version = c.Full().version;
  readTimes(c, m.version, m.timescale, m.duration);
  c.Skip(4 + 2 + 10 + 36 + 24);
  m.next_track_id = c.U32();
  return m;
}

TrackHeader ParseTkhd(const Box& box) {
  expectType(box, "tkhd");
  Cursor c(box);
  TrackHeader t;
  const FullBoxHeader fh = c.Full();
  t.version = fh.version;
  t.flags = fh.flags;
  if (t.version == 1) {
    c.Skip(16);
    t.track_id = c.U32();
    c.Skip(4);
    t.duration = c.U64();
  } else {
    c.Skip(8);
    t.track_id = c.U32();
    c.Skip(4);
    t.duration = c.U32();
  }
  c.Skip(8 + 2);
  t.alternate_group = static_cast<std::int16_t>(c.U16());
  t.volume = c.U16();
  c.Skip(2 + 36);
  t.width = c.U32();
  t.height = c.U32();
  return t;
}

MediaHeader ParseMdhd(const Box& box) {
  expectType(box, "mdhd");
  Cursor c(box);
  MediaHeader m;
  m.version = c.Full().version;
  readTimes(c, m.version, m.timescale, m.duration);
  m.language = language(c.U16());
  return m;
}

HandlerInfo ParseHdlr(const Box& box) {
  expectType(box, "hdlr");
  Cursor c(box);
  c.Full();
  c.Skip(4);
  HandlerInfo h;
  h.handler_type = FourCC(c.U32());
  c.Skip(12);
  const ByteView rest = c.Rest();
  std::size_t n = 0;
  while (n < rest.size() && rest[n] != 0) ++n;
  h.name.assign(reinterpret_cast<const char*>(rest.data()), n);
  return h;
}

EsDescriptor ParseEsds(const Box& box) {
  expectType(box, "esds");
  Cursor c(box);
  c.Full();
  const ByteView data = c.Rest();
  std::size_t pos = 0;
  const Descriptor es = readDescriptor(data, pos);
  if (es.tag != 0x03) throw base::Error("mp4: esds has no ES descriptor");
  EsDescriptor out;
  std::size_t p = 0;
  const ByteView b = es.body;
  auto need = [&](std::size_t n) {
    if (n > b.size() - p) throw base::Error("mp4: esds descriptor ends early");
  };
  need(3);
  out.es_id = GetU16(&b[p]);
  const std::uint8_t flags = b[p + 2];
  p += 3;
  if (flags & 0x80) {  // streamDependenceFlag
    need(2);
    p += 2;
  }
  if (flags & 0x40) {  // URL_Flag
    need(1);
    const std::size_t len = b[p];
    need(1 + len);
    p += 1 + len;
  }
  if (flags & 0x20) {  // OCRstreamFlag
    need(2);
    p += 2;
  }
  bool found = false;
  while (p < b.size()) {
    const Descriptor d = readDescriptor(b, p);
    if (d.tag != 0x04) continue;
    found = true;
    if (d.body.size() < 13) throw base::Error("mp4: esds decoder config ends early");
    out.object_type_indication = d.body[0];
    out.stream_type = d.body[1] >> 2;
    out.buffer_size = GetU24(&d.body[2]);
    out.max_bitrate = GetU32(&d.body[5]);
    out.avg_bitrate = GetU32(&d.body[9]);
    std::size_t q = 13;
    while (q < d.body.size()) {
      const Descriptor inner = readDescriptor(d.body, q);
      if (inner.tag == 0x05) {
        out.decoder_specific_info.assign(inner.body.begin(), inner.body.end());
        break;
      }
    }
    break;
  }
  if (!found) throw base::Error("mp4: esds has no decoder config");
  return out;
}

TrackExtends ParseTrex(const Box& box) {
  expectType(box, "trex");
  Cursor c(box);
  c.Full();
  TrackExtends t;
  t.track_id = c.U32();
  t.default_sample_description_index = c.U32();
  t.default_sample_duration = c.U32();
  t.default_sample_size = c.U32();
  t.default_sample_flags = c.U32();
  return t;
}

std::uint32_t ParseMfhd(const Box& box) {
  expectType(box, "mfhd");
  Cursor c(box);
  c.Full();
  return c.U32();
}

TrackFragmentHeader ParseTfhd(const Box& box) {
  expectType(box, "tfhd");
  Cursor c(box);
  TrackFragmentHeader h;
  h.flags = c.Full().flags;
  h.track_id = c.U32();
  if (h.flags & kTfhdBaseDataOffset) h.base_data_offset = c.U64();
  if (h.flags & kTfhdSampleDescriptionIndex) h.sample_description_index = c.U32();
  if (h.flags & kTfhdDefaultSampleDuration) h.default_sample_duration = c.U32();
  if (h.flags & kTfhdDefaultSampleSize) h.default_sample_size = c.U32();
  if (h.flags & kTfhdDefaultSampleFlags) h.default_sample_flags = c.U32();
  return h;
}

std::uint64_t ParseTfdt(const Box& box) {
  expectType(box, "tfdt");
  Cursor c(box);
  return c.Full().version == 1 ? c.U64() : c.U32();
}

TrackRunBox ParseTrun(const Box& box) {
  expectType(box, "trun");
  Cursor c(box);
  TrackRunBox t;
  const FullBoxHeader fh = c.Full();
  t.version = fh.version;
  t.flags = fh.flags;
  const std::uint32_t count = c.U32();
  if (t.flags & kTrunDataOffset) t.data_offset = static_cast<std::int32_t>(c.U32());
  if (t.flags & kTrunFirstSampleFlags) t.first_sample_flags = c.U32();
  std::size_t entry = 0;
  for (std::uint32_t f :
       {kTrunSampleDuration, kTrunSampleSize, kTrunSampleFlags, kTrunCompositionOffset}) {
    if (t.flags & f) entry += 4;
  }
  if (entry > 0 ? count > c.Left() / entry : count > kMaxSamples) {
    throw base::Error(
        base::sprintf("mp4: trun claims %d samples, more than its %d bytes hold", count, c.Left()));
  }
  t.entries.resize(count);
  for (auto& e : t.entries) {
    if (t.flags & kTrunSampleDuration) e.duration = c.U32();
    if (t.flags & kTrunSampleSize) e.size = c.U32();
    if (t.flags & kTrunSampleFlags) e.flags = c.U32();
    if (t.flags & kTrunCompositionOffset) {
      const std::uint32_t v = c.U32();
      e.composition_offset = t.version == 0
                                 ? static_cast<std::int64_t>(v)
                                 : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    }
  }
  return t;
}

InitSegment ParseInit(ByteView data) {
  InitSegment init;
  bool have_moov = false;
  for (const Box& top : ReadBoxes(data)) {
    if (top.type == FourCC("ftyp")) {
      if (!init.file_type) init.file_type = ParseFtyp(top);
      continue;
    }
    if (top.type != FourCC("moov") || have_moov) continue;
    have_moov = true;
    for (const Box& b : ChildBoxes(top)) {
      if (b.type == FourCC("mvhd")) {
        init.movie_timescale = ParseMvhd(b).timescale;
      } else if (b.type == FourCC("trak")) {
        init.tracks.push_back(parseTrack(b));
      } else if (b.type == FourCC("mvex")) {
        for (const Box& x : ChildBoxes(b)) {
          if (x.type == FourCC("trex")) init.trex.push_back(ParseTrex(x));
        }
      } else if (b.type == FourCC("udta")) {
        init.user_data.push_back(b);
      }
    }
  }
  if (!have_moov) throw base::Error("mp4: no moov box");
  return init;
}

Fragment ParseMoof(ByteView data, std::span<const TrackExtends> trex, std::uint64_t moof_position) {
  BoxIterator top(data);
  Box moof;
  if (!top.Next(moof) || moof.type != FourCC("moof")) {
    throw base::Error("mp4: fragment does not begin with a moof box");
  }
  Fragment f;
  f.moof_size = moof.size;
  std::uint64_t previous_end = 0;  // end of the previous traf's data
  bool first_traf = true;
  for (const Box& b : ChildBoxes(moof)) {
    if (b.type == FourCC("mfhd")) {
      f.sequence_number = ParseMfhd(b);
      continue;
    }
    if (b.type != FourCC("traf")) continue;
    TrackFragment tf;
    std::vector<Box> truns;
    bool have_tfhd = false;
    for (const Box& x : ChildBoxes(b)) {
      if (x.type == FourCC("tfhd") && !have_tfhd) {
        tf.header = ParseTfhd(x);
        have_tfhd = true;
      } else if (x.type == FourCC("tfdt") && !tf.has_decode_time) {
        tf.base_decode_time = ParseTfdt(x);
        tf.has_decode_time = true;
      } else if (x.type == FourCC("trun")) {
        truns.push_back(x);
      }
    }
    if (!have_tfhd) throw base::Error("mp4: traf without tfhd");
    const TrackFragmentHeader& h = tf.header;
    const TrackExtends* ex = findTrex(trex, h.track_id);

    std::uint64_t data_base = 0;
    if (h.base_data_offset) {
      if (*h.base_data_offset < moof_position) {
        throw base::Error(base::sprintf("mp4: base data offset %d lies before the moof at %d",
                                        *h.base_data_offset, moof_position));
      }
      data_base = *h.base_data_offset - moof_position;
    } else if (!(h.flags & kTfhdDefaultBaseIsMoof) && !first_traf) {
      data_base = previous_end;
    }
    first_traf = false;

    const std::uint32_t def_duration =
        h.default_sample_duration.value_or(ex ? ex->default_sample_duration : 0);
    const std::uint32_t def_size = h.default_sample_size.value_or(ex ? ex->default_sample_size : 0);
    const std::uint32_t def_flags =
        h.default_sample_flags.value_or(ex ? ex->default_sample_flags : 0);

    std::uint64_t pos = data_base;
    std::uint64_t time = tf.base_decode_time;
    for (const Box& rb : truns) {
      const TrackRunBox run = ParseTrun(rb);
      if (run.data_offset) {
        // data_base comes from the file and may lie past any signed offset.
        std::int64_t start = 0;
        if (data_base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            __builtin_add_overflow(static_cast<std::int64_t>(data_base), *run.data_offset,
                                   &start)) {
          throw base::Error("mp4: trun data offset out of range");
        }
        if (start < 0) throw base::Error("mp4: trun data offset points before the moof");
        pos = static_cast<std::uint64_t>(start);
      }
      if (tf.samples.size() + run.entries.size() > kMaxSamples) {
        throw base::Error("mp4: too many samples in a track fragment");
      }
      for (std::size_t i = 0; i < run.entries.size(); ++i) {
        const TrackRunEntry& e = run.entries[i];
        FragmentSample s;
        s.decode_time = time;
        s.duration = (run.flags & kTrunSampleDuration) ? e.duration : def_duration;
        s.size = (run.flags & kTrunSampleSize) ? e.size : def_size;
        if (i == 0 && run.first_sample_flags) {
          s.flags = *run.first_sample_flags;
        } else {
          s.flags = (run.flags & kTrunSampleFlags) ? e.flags : def_flags;
        }
        s.composition_offset = e.composition_offset;
        s.offset = pos;
        pos += s.size;
        time += s.duration;
        tf.samples.push_back(s);
      }
    }
    previous_end = pos;
    f.tracks.push_back(std::move(tf));
  }
  return f;
}

Fragment ParseFragment(ByteView data, std::span<const TrackExtends> trex,
                       std::uint64_t moof_position) {
  Fragment f = ParseMoof(data, trex, moof_position);
  BoxIterator it(data.subspan(static_cast<std::size_t>(f.moof_size)), f.moof_size);
  Box mdat;
  bool found = false;
  while (it.Next(mdat)) {
    if (mdat.type == FourCC("mdat")) {
      found = true;
      break;
    }
  }
  if (!found) throw base::Error("mp4: fragment without an mdat box");
  const std::uint64_t from = mdat.offset + mdat.header_size;
  const std::uint64_t to = mdat.offset + mdat.size;
  for (auto& tf : f.tracks) {
    for (std::size_t i = 0; i < tf.samples.size(); ++i) {
      FragmentSample& s = tf.samples[i];
      if (s.offset < from || s.offset > to || s.size > to - s.offset) {
        throw base::Error(base::sprintf("mp4: sample %d of track %d lies outside the mdat", i,
                                        tf.header.track_id));
      }
      s.payload = data.subspan(static_cast<std::size_t>(s.offset), s.size);
    }
  }
  return f;
}

}  // namespace korvanta::media
