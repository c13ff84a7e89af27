#include "vsp/messages.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace korvanta::vsp {

namespace {

using json = nlohmann::ordered_json;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unsigned integer member, at most max.
bool unsignedValue(const json& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  return out <= max;
}

void putLE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getLE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string headerBytes(const Header& h) {
  std::string out;
  // Room for a generation, so that adding one does not move the header.
  out.reserve(kHeaderSize + 8);
  out.resize(kHeaderSize);
  h.MarshalTo(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view text) {
  json doc;
  try {
    doc = base::json_decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  Command c;
  for (const auto& [key, v] : doc.items()) {
    // A null member leaves the field as it is.
    if (v.is_null()) continue;
    std::uint64_t n = 0;
    if (equalFold(key, "generation")) {
      if (!unsignedValue(v, UINT64_MAX, n)) return std::nullopt;
      c.Generation = n;
    } else if (equalFold(key, "stream_id")) {
      if (!unsignedValue(v, 65535, n)) return std::nullopt;
      c.StreamID = static_cast<std::uint16_t>(n);
    } else if (equalFold(key, "cmd") || equalFold(key, "camera") || equalFold(key, "quality") ||
               equalFold(key, "at")) {
      if (!v.is_string()) return std::nullopt;
      std::string s = v.get<std::string>();
      if (equalFold(key, "cmd")) {
        c.Cmd = std::move(s);
      } else if (equalFold(key, "camera")) {
        c.Camera = std::move(s);
      } else if (equalFold(key, "quality")) {
        c.Quality = std::move(s);
      } else {
        c.At = std::move(s);
      }
    } else if (equalFold(key, "speed")) {
      if (!v.is_number()) return std::nullopt;
      c.Speed = v.get<double>();
    } else if (equalFold(key, "paused")) {
      if (!v.is_boolean()) return std::nullopt;
      c.Paused = v.get<bool>();
    }
  }
  return c;
}

double ClampSpeed(double speed) {
  if (!(speed > 0)) return 1;
  if (speed > 16) return 16;
  return speed;
}

base::Duration ScaleSpan(base::Duration d, double factor) {
  if (d.count() == 0) return d;
  const double v = static_cast<double>(d.count()) * factor;
  constexpr double kFar = 4611686018427387904.0;  // 2^62
  constexpr auto kFarNs = std::int64_t{1} << 62;
  if (!(v < kFar)) return base::Duration(kFarNs);
  if (!(v > -kFar)) return base::Duration(-kFarNs);
  return base::Duration(static_cast<base::Duration::rep>(v));
}

base::Time ParseTime(std::string_view text) {
  // Digits past nanoseconds carry nothing we keep.
  std::string s(text);
  const std::size_t t = s.find_first_of("Tt");
  const std::size_t dot = t == std::string::npos ? std::string::npos : s.find('.', t);
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end - dot - 1 > 9) s.erase(dot + 10, end - dot - 10);
  }
  return base::ParseRFC3339(s);
}

std::string Marshal(const Reply& r) {
  json j;
  j["cmd"] = r.Cmd;
  if (r.StreamID != 0) j["stream_id"] = r.StreamID;
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Camera.empty()) j["camera"] = r.Camera;
  if (!r.Name.empty()) j["name"] = r.Name;
  if (!r.Quality.empty()) j["quality"] = r.Quality;
  return base::json_encode(j);
}

std::string MarshalList(const std::vector<Info>& channels) {
  json list = json::array();
  for (const auto& c : channels) {
    json i;
    i["camera"] = c.Camera;
    i["name"] = c.Name;
    i["state"] = c.State;
    i["fps"] = c.FPS;
    i["kbps"] = c.Kbps;
    i["has_sub"] = c.HasSub;
    list.push_back(std::move(i));
  }
  json j;
  j["cmd"] = "list";
  j["ok"] = true;
  j["channels"] = std::move(list);
  return base::json_encode(j);
}

std::string Marshal(const Position& p) {
  json j;
  if (p.Generation != 0) j["generation"] = p.Generation;
  j["cmd"] = "position";
  j["stream_id"] = p.StreamID;
  j["at"] = base::FormatRFC3339Nano(p.At);
  j["state"] = p.State;
  return base::json_encode(j);
}

void Header::MarshalTo(std::uint8_t* out) const {
  out[0] = Kind;
  out[1] = Flags;
  putLE(out + 2, StreamID, 2);
  putLE(out + 4, Length, 4);
  putLE(out + 8, static_cast<std::uint64_t>(Time), 8);
  putLE(out + 16, static_cast<std::uint64_t>(Time2), 8);
}

Header Header::Parse(const std::uint8_t* in) {
  Header h;
  h.Kind = in[0];
  h.Flags = in[1];
  h.StreamID = static_cast<std::uint16_t>(getLE(in + 2, 2));
  h.Length = static_cast<std::uint32_t>(getLE(in + 4, 4));
  h.Time = static_cast<std::int64_t>(getLE(in + 8, 8));
  h.Time2 = static_cast<std::int64_t>(getLE(in + 16, 8));
  return h;
}

std::int64_t Micros(base::Time t) { return t.UnixNano() / 1000; }

Message Message::Text(std::string text) {
  Message m;
  m.size_ = text.size();
  m.head_ = std::move(text);
  return m;
}

std::vector<media::ByteView> Message::Pieces() const {
  std::vector<std::string_view> views;
  views.reserve(1 + 2 * pieces_.size());
  AppendPieces(views);
  std::vector<media::ByteView> out;
  out.reserve(views.size());
  for (std::string_view v : views) {
    out.emplace_back(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  }
  return out;
}

void Message::AppendPieces(std::vector<std::string_view>& out) const {
  out.emplace_back(head_);
  for (const auto& p : pieces_) {
    if (p.withLength) out.emplace_back(reinterpret_cast<const char*>(lengths_.data()) + p.lengthAt, 4);
    if (!p.data.empty()) {
      const media::ByteView v = p.data.view();
      out.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
    }
  }
}

std::string Message::Flatten() const {
  std::string out;
  out.reserve(size_);
  for (const auto& v : Pieces()) out.append(reinterpret_cast<const char*>(v.data()), v.size());
  return out;
}

Message EncodeFrame(std::uint16_t streamID, bool preroll, const ingest::Frame& f) {
  Message m;
  std::size_t length = 0;
  m.lengths_.resize(4 * f.NALUs.size());
  m.pieces_.reserve(f.NALUs.size());
  for (std::size_t i = 0; i < f.NALUs.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(f.NALUs[i].size());
    std::uint8_t* p = m.lengths_.data() + 4 * i;
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
    m.pieces_.push_back({4 * i, true, f.NALUs[i]});
    length += 4 + n;
  }
  Header h;
  h.Kind = kKindVideo;
  h.Flags = static_cast<std::uint8_t>((f.Keyframe ? kFlagKeyframe : 0) |
                                      (f.Discontinuity ? kFlagDiscontinuity : 0) |
                                      (preroll ? kFlagPreroll : 0));
  h.StreamID = streamID;
  h.Length = static_cast<std::uint32_t>(length);
  h.Time = h.Time2 = Micros(f.PTS);
  m.head_ = headerBytes(h);
  m.size_ = kHeaderSize + length;
  return m;
}

Message EncodeArchiveFrame(std::uint16_t streamID, const ingest::Slice& payload, base::Time at,
                           bool keyframe) {
  Message m;
  Header h;
  h.Kind = kKindVideo;
  h.Flags = keyframe ? kFlagKeyframe : 0;
  h.StreamID = streamID;
  h.Length = static_cast<std::uint32_t>(payload.size());
  h.Time = h.Time2 = Micros(at);
  m.head_ = headerBytes(h);
  m.pieces_.push_back({0, false, payload});
  m.size_ = kHeaderSize + payload.size();
  return m;
}

Message EncodeHeartbeat(std::uint16_t streamID) {
  Header h;
  h.Kind = kKindHeartbeat;
  h.StreamID = streamID;
  Message m;
  m.head_ = headerBytes(h);
  m.size_ = kHeaderSize;
  return m;
}

Message WithGeneration(const Message& m, std::uint64_t generation) {
  return WithGeneration(Message(m), generation);
}

Message WithGeneration(Message&& m, std::uint64_t generation) {
  if (generation == 0 || m.head_.size() < kHeaderSize) return std::move(m);
  auto* h = reinterpret_cast<std::uint8_t*>(m.head_.data());
  h[1] |= kFlagGeneration;
  putLE(h + 4, getLE(h + 4, 4) + 8, 4);
  std::uint8_t g[8];
  putLE(g, generation, 8);
  m.head_.insert(kHeaderSize, reinterpret_cast<const char*>(g), 8);
  m.size_ += 8;
  return std::move(m);
}

}  // namespace korvanta::vsp
