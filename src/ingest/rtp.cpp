#include "ingest/rtp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvanta::ingest {

bool ParseRtp(media::ByteView d, RtpPacket& out) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return false;
  const bool padding = d[0] & 0x20;
  const bool extension = d[0] & 0x10;
  const std::size_t csrc = d[0] & 0x0f;
  std::size_t off = 12 + 4 * csrc;
  if (off > d.size()) return false;
  if (extension) {
    if (off + 4 > d.size()) return false;
    off += 4 + 4 * std::size_t{media::GetU16(d.data() + off + 2)};
    if (off > d.size()) return false;
  }
  std::size_t end = d.size();
  if (padding) {
    const std::size_t pad = d[end - 1];
    if (pad == 0 || off + pad > end) return false;
    end -= pad;
  }
  out.marker = d[1] & 0x80;
  out.payload_type = d[1] & 0x7f;
  out.seq = media::GetU16(d.data() + 2);
  out.timestamp = media::GetU32(d.data() + 4);
  out.ssrc = media::GetU32(d.data() + 8);
  out.payload = d.subspan(off, end - off);
  return true;
}

std::int64_t SeqUnwrapper::Unwrap(std::uint16_t seq) {
  if (!started_) {
    started_ = true;
    last_ = seq;
    return last_;
  }
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last_));
  last_ += delta;
  return last_;
}

std::int64_t TimestampUnwrapper::Unwrap(std::uint32_t ts) {
  if (!started_) {
    started_ = true;
    last_ = ts;
    return last_;
  }
  const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(ts - last_));
  last_ += delta;
  return last_;
}

// --- H.264 ---

// The buffer is kept from one access unit to the next; once a window of
// units shows it far larger than they need (after a burst), it is let go.
constexpr int kShrinkWindow = 256;
constexpr std::size_t kKeepAlways = 256 << 10;

void H264Depacketizer::flush() {
  const bool emitted = !overflow_ && !au_.nalus.empty();
  if (emitted) {
    last_size_ = au_.data.size();
    peak_ = std::max(peak_, last_size_);
    emit_(au_);
  }
  au_.data.clear();
  if (emitted && ++window_units_ >= kShrinkWindow) {
    if (au_.data.capacity() > kKeepAlways && au_.data.capacity() > 2 * peak_) {
      media::Bytes().swap(au_.data);
    }
    window_units_ = 0;
    peak_ = 0;
  }
  au_.nalus.clear();
  in_fu_ = false;
  overflow_ = false;
}

void H264Depacketizer::dropAccessUnit() {
  au_.data.clear();
  au_.nalus.clear();
  in_fu_ = false;
  overflow_ = true;
}

bool H264Depacketizer::append(media::ByteView nalu) {
  if (overflow_) return false;
  if (au_.data.size() + nalu.size() > kMaxAccessUnit) {
    dropAccessUnit();
    return false;
  }
  // Room for a unit like the previous one, so most units take one
  // allocation and small pictures do not hold large buffers.
  if (au_.data.capacity() == 0) au_.data.reserve(std::max<std::size_t>(4096, last_size_ + last_size_ / 4));
  au_.data.insert(au_.data.end(), nalu.begin(), nalu.end());
  return true;
}

const char* H264Depacketizer::Push(const RtpPacket& p) {
  if (have_ts_ && p.timestamp != au_.timestamp) flush();
  if (!have_ts_ || au_.nalus.empty()) au_.timestamp = p.timestamp;
  have_ts_ = true;
  if (have_seq_ && p.seq != next_seq_ && in_fu_) {
    // A fragment was lost: the partial unit cannot be completed.
    au_.data.resize(fu_start_);
    in_fu_ = false;
  }
  have_seq_ = true;
  next_seq_ = static_cast<std::uint16_t>(p.seq + 1);

  const char* err = nullptr;
  const media::ByteView pl = p.payload;
  // Anything but the next fragment ends a fragmented unit unfinished. Its
  // bytes must go now: units appended after them would be cut off by a
  // later resize back to its start, or swallowed by its end fragment.
  const bool fragment = pl.size() >= 3 && (pl[0] & 0x1f) == 28 && !(pl[1] & 0x80);
  if (in_fu_ && !fragment) {
    au_.data.resize(fu_start_);
    in_fu_ = false;
  }
  if (pl.empty()) {
    err = "empty H.264 payload";
  } else {
    const std::uint8_t type = pl[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      const auto off = static_cast<std::uint32_t>(au_.data.size());
      if (append(pl)) au_.nalus.emplace_back(off, static_cast<std::uint32_t>(pl.size()));
    } else if (type == 24) {  // STAP-A
      std::size_t i = 1;
      while (i < pl.size()) {
        if (i + 2 > pl.size()) {
          err = "truncated STAP-A";
          break;
        }
        const std::size_t n = media::GetU16(pl.data() + i);
        i += 2;
        if (n == 0 || i + n > pl.size()) {
          err = "bad STAP-A unit size";
          break;
        }
        const auto off = static_cast<std::uint32_t>(au_.data.size());
        if (append(pl.subspan(i, n))) au_.nalus.emplace_back(off, static_cast<std::uint32_t>(n));
        i += n;
      }
    } else if (type == 28) {  // FU-A
      if (pl.size() < 3) {
        err = "truncated FU-A";
      } else {
        const bool start = pl[1] & 0x80;
        const bool end = pl[1] & 0x40;
        if (start) {
          fu_start_ = au_.data.size();
          const std::uint8_t header = static_cast<std::uint8_t>((pl[0] & 0xe0) | (pl[1] & 0x1f));
          in_fu_ = append(media::ByteView(&header, 1)) && append(pl.subspan(2));
        } else if (!in_fu_) {
          // A fragment without its start (lost): wait for the next unit.
        } else if (!append(pl.subspan(2))) {
          in_fu_ = false;
        }
        if (in_fu_ && end) {
          au_.nalus.emplace_back(static_cast<std::uint32_t>(fu_start_),
                                 static_cast<std::uint32_t>(au_.data.size() - fu_start_));
          in_fu_ = false;
        }
      }
    } else {
      err = "unsupported H.264 packetisation";
    }
  }
  if (p.marker) flush();
  return err;
}

// --- AAC ---

namespace {

class BitReader {
 public:
  explicit BitReader(media::ByteView d) : d_(d) {}
  bool Read(int n, std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= d_.size() * 8) return false;
      v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return true;
  }

 private:
  media::ByteView d_;
  std::size_t pos_ = 0;
};

}  // namespace

const char* AacDepacketizer::Push(const RtpPacket& p, std::vector<media::ByteView>& out) {
  const bool continues = in_frag_ && p.seq == next_seq_ && p.timestamp == frag_ts_;
  next_seq_ = static_cast<std::uint16_t>(p.seq + 1);
  if (p_.sizelength <= 0 || p_.sizelength > 32) return "unsupported AU header layout";
  const media::ByteView pl = p.payload;
  if (pl.size() < 2) return "truncated AU header section";
  const std::size_t header_bits = media::GetU16(pl.data());
  const std::size_t header_bytes = (header_bits + 7) / 8;
  if (2 + header_bytes > pl.size()) return "AU headers run past the packet";
  BitReader br(pl.subspan(2, header_bytes));
  std::vector<std::uint32_t>& sizes = sizes_;
  sizes.clear();
  std::size_t used = 0;
  bool first = true;
  while (used < header_bits) {
    std::uint32_t size = 0, skip = 0;
    const int index_bits = first ? p_.indexlength : p_.indexdeltalength;
    std::size_t bits = p_.sizelength + index_bits;
    if (!br.Read(p_.sizelength, size) || !br.Read(index_bits, skip)) {
      return "truncated AU header";
    }
    if (p_.ctsdeltalength > 0) {
      std::uint32_t flag = 0;
      if (!br.Read(1, flag) || (flag && !br.Read(p_.ctsdeltalength, skip))) {
        return "truncated AU header";
      }
      bits += 1 + (flag ? p_.ctsdeltalength : 0);
    }
    if (p_.dtsdeltalength > 0) {
      std::uint32_t flag = 0;
      if (!br.Read(1, flag) || (flag && !br.Read(p_.dtsdeltalength, skip))) {
        return "truncated AU header";
      }
      bits += 1 + (flag ? p_.dtsdeltalength : 0);
    }
    if (p_.randomaccessindication && !br.Read(1, skip)) return "truncated AU header";
    if (p_.streamstateindication > 0 && !br.Read(p_.streamstateindication, skip)) {
      return "truncated AU header";
    }
    bits += (p_.randomaccessindication ? 1 : 0) + p_.streamstateindication;
    used += bits;
    if (used > header_bits) return "truncated AU header";
    sizes.push_back(size);
    first = false;
    if (sizes.size() > 4096) return "too many AU headers";
  }
  const media::ByteView data = pl.subspan(2 + header_bytes);
  if (sizes.empty()) return "packet without AU headers";

  if (sizes.size() == 1 && sizes[0] > data.size()) {
    // A fragment of one large unit.
    if (sizes[0] > kMaxAacUnit) {
      in_frag_ = false;
      return "AAC unit too large";
    }
    if (!continues || frag_size_ != sizes[0]) {
      frag_.clear();
      frag_size_ = sizes[0];
      frag_ts_ = p.timestamp;
    }
    in_frag_ = true;
    if (frag_.size() + data.size() > frag_size_) {
      in_frag_ = false;
      return "AAC fragment overruns its unit";
    }
    frag_.insert(frag_.end(), data.begin(), data.end());
    if (frag_.size() == frag_size_) {
      in_frag_ = false;
      out.emplace_back(frag_.data(), frag_.size());
    } else if (p.marker) {
      in_frag_ = false;
      return "AAC unit ends short";
    }
    return nullptr;
  }
  in_frag_ = false;
  std::size_t total = 0;
  for (std::uint32_t size : sizes) total += size;
  if (total > data.size()) return "AU data shorter than its headers";
  std::size_t off = 0;
  for (std::uint32_t size : sizes) {
    if (size > 0) out.emplace_back(data.data() + off, size);
    off += size;
  }
  return nullptr;
}

// --- RTCP ---

bool ParseRtcp(media::ByteView d, RtcpInfo& out) {
  std::size_t off = 0;
  bool any = false;
  while (off + 4 <= d.size()) {
    if ((d[off] >> 6) != 2) return false;
    const std::size_t len = (std::size_t{media::GetU16(d.data() + off + 2)} + 1) * 4;
    if (off + len > d.size()) return false;
    const std::uint8_t pt = d[off + 1];
    if (pt == 200 && len >= 28) {
      SenderReport sr;
      sr.ssrc = media::GetU32(d.data() + off + 4);
      sr.ntp = media::GetU64(d.data() + off + 8);
      sr.rtp_timestamp = media::GetU32(d.data() + off + 16);
      out.reports.push_back(sr);
    } else if (pt == 203) {
      out.bye = true;
    }
    any = true;
    off += len;
  }
  return any;
}

std::int64_t NtpToUnixNano(std::uint64_t ntp) {
  constexpr std::int64_t kEpochDelta = 2'208'988'800;  // 1900 to 1970 in seconds
  const std::int64_t sec = static_cast<std::int64_t>(ntp >> 32) - kEpochDelta;
  const std::uint64_t frac = ntp & 0xffffffffULL;
  return sec * 1'000'000'000 + static_cast<std::int64_t>((frac * 1'000'000'000ULL) >> 32);
}

void ReceptionStats::Packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                            std::int64_t arrival_ns, std::uint32_t clock_rate) {
  const std::int64_t ext = seq_.Unwrap(seq);
  if (!have_) {
    have_ = true;
    ssrc_ = ssrc;
    base_seq_ = ext;
    max_seq_ = ext;
    expected_prior_ = 0;
  }
  if (ext > max_seq_) max_seq_ = ext;
  ++received_;
  if (clock_rate > 0) {
    const std::int64_t arrival = static_cast<std::int64_t>(
        static_cast<double>(arrival_ns) * clock_rate / 1e9);
    const std::int64_t transit = arrival - static_cast<std::int64_t>(ts);
    if (have_transit_) {
      const double d = std::fabs(static_cast<double>(static_cast<std::int32_t>(transit - transit_)));
      jitter_ += (d - jitter_) / 16.0;
    }
    have_transit_ = true;
    transit_ = transit;
  }
}

void ReceptionStats::Report(const SenderReport& sr, std::int64_t arrival_ns) {
  lsr_ = static_cast<std::uint32_t>(sr.ntp >> 16);
  lsr_arrival_ns_ = arrival_ns;
}

void ReceptionStats::AppendBlock(media::Bytes& out, std::int64_t now_ns) {
  const std::int64_t expected = max_seq_ - base_seq_ + 1;
  std::int64_t lost = expected - static_cast<std::int64_t>(received_);
  lost = std::max<std::int64_t>(-0x800000, std::min<std::int64_t>(lost, 0x7fffff));
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  const std::int64_t lost_interval = expected_interval - received_interval;
  std::uint8_t fraction = 0;
  if (expected_interval > 0 && lost_interval > 0) {
    fraction = static_cast<std::uint8_t>(std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  }
  media::PutU32(out, ssrc_);
  media::PutU8(out, fraction);
  media::PutU24(out, static_cast<std::uint32_t>(lost) & 0xffffff);
  media::PutU32(out, static_cast<std::uint32_t>(max_seq_ & 0xffffffff));
  media::PutU32(out, static_cast<std::uint32_t>(jitter_));
  media::PutU32(out, lsr_);
  std::uint32_t dlsr = 0;
  if (lsr_ != 0 && now_ns > lsr_arrival_ns_) {
    dlsr = static_cast<std::uint32_t>((now_ns - lsr_arrival_ns_) * 65536 / 1'000'000'000);
  }
  media::PutU32(out, dlsr);
}

media::Bytes BuildReceiverReport(std::uint32_t own_ssrc, const std::string& cname,
                                 std::vector<ReceptionStats*> sources, std::int64_t now_ns) {
  media::Bytes out;
  std::size_t n = 0;
  for (auto* s : sources) n += s->HasSource() ? 1 : 0;
  n = std::min<std::size_t>(n, 31);
  media::PutU8(out, static_cast<std::uint8_t>(0x80 | n));
  media::PutU8(out, 201);
  media::PutU16(out, static_cast<std::uint16_t>(1 + 6 * n));
  media::PutU32(out, own_ssrc);
  std::size_t written = 0;
  for (auto* s : sources) {
    if (!s->HasSource() || written == n) continue;
    s->AppendBlock(out, now_ns);
    ++written;
  }
  // SDES with one CNAME chunk, padded to a 32-bit boundary.
  const std::size_t name_len = std::min<std::size_t>(cname.size(), 255);
  const std::size_t chunk = 4 + 2 + name_len + 1;
  const std::size_t padded = (chunk + 3) / 4 * 4;
  media::PutU8(out, 0x81);
  media::PutU8(out, 202);
  media::PutU16(out, static_cast<std::uint16_t>(padded / 4));
  media::PutU32(out, own_ssrc);
  media::PutU8(out, 1);
  media::PutU8(out, static_cast<std::uint8_t>(name_len));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name_len));
  for (std::size_t i = chunk - 1; i < padded; ++i) media::PutU8(out, 0);
  return out;
}

}  // namespace korvanta::ingest
