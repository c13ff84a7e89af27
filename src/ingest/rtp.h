// RTP and RTCP packets, counter unwrapping and the two depacketisers the
// system needs: H.264 (single NAL, STAP-A, FU-A) into access units, and
// MPEG-4 audio in the AAC mode into raw access units.
//
// All of this reads what a camera sends: malformed input is reported as a
// short text, never a crash, and sizes are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/bytes.h"

namespace korvanta::ingest {

struct RtpPacket {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  media::ByteView payload;  // points into the parsed datagram
};

// False for anything that is not a well-formed RTP version 2 packet.
bool ParseRtp(media::ByteView data, RtpPacket& out);

// 16-bit sequence numbers and 32-bit timestamps as counters that keep
// counting across the wrap (a step back is taken as a step back, not as a
// wrap, when it is less than half the range).
class SeqUnwrapper {
 public:
  std::int64_t Unwrap(std::uint16_t seq);

 private:
  bool started_ = false;
  std::int64_t last_ = 0;
};

class TimestampUnwrapper {
 public:
  std::int64_t Unwrap(std::uint32_t ts);

 private:
  bool started_ = false;
  std::int64_t last_ = 0;
};

// --- H.264 ---

// One complete access unit: raw NAL units as (offset, length) in data.
struct AccessUnit {
  media::Bytes data;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nalus;
  std::uint32_t timestamp = 0;
};

inline constexpr std::size_t kMaxAccessUnit = 16 << 20;

class H264Depacketizer {
 public:
  // Called for every complete access unit, on the pushing thread. Both
  // the data and the unit list are reused afterwards (the callee may still
  // take the data away).
  using Emit = std::function<void(AccessUnit&)>;
  explicit H264Depacketizer(Emit emit) : emit_(std::move(emit)) {}

  // Takes one packet. An access unit ends at the marker bit or when the
  // timestamp changes. Answers an error text for a malformed or unsupported
  // packet (the packet is then dropped), else nullptr.
  const char* Push(const RtpPacket& p);

 private:
  void flush();
  void dropAccessUnit();
  bool append(media::ByteView nalu);
  void beginNal();

  Emit emit_;
  AccessUnit au_;
  bool have_ts_ = false;
  bool have_seq_ = false;
  std::uint16_t next_seq_ = 0;
  bool in_fu_ = false;           // a fragmented unit is being assembled
  std::size_t fu_start_ = 0;     // where its bytes begin in au_.data
  bool overflow_ = false;        // the access unit grew past the limit
  std::size_t last_size_ = 0;    // bytes of the previous access unit
  std::size_t peak_ = 0;         // the largest unit of the current window
  int window_units_ = 0;         // access units in that window
};

// --- AAC (mpeg4-generic) ---

struct AacParams {
  int sizelength = 0;
  int indexlength = 0;
  int indexdeltalength = 0;
  int ctsdeltalength = 0;
  int dtsdeltalength = 0;
  int randomaccessindication = 0;
  int streamstateindication = 0;
};

inline constexpr std::size_t kMaxAacUnit = 65536;

class AacDepacketizer {
 public:
  explicit AacDepacketizer(AacParams p) : p_(p) {}

  // The raw access units of one packet, appended to out; they point into
  // the packet or into the depacketiser and stay valid until the next
  // Push. A fragmented unit comes out with its last fragment. Answers an
  // error text for a malformed packet, else nullptr.
  const char* Push(const RtpPacket& p, std::vector<media::ByteView>& out);

 private:
  AacParams p_;
  std::vector<std::uint32_t> sizes_;  // of the packet's units, reused
  media::Bytes frag_;
  std::size_t frag_size_ = 0;  // announced size of the unit being assembled
  bool in_frag_ = false;
  std::uint32_t frag_ts_ = 0;
  std::uint16_t next_seq_ = 0;
};

// --- RTCP ---

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
  std::uint32_t rtp_timestamp = 0;
};

struct RtcpInfo {
  std::vector<SenderReport> reports;
  bool bye = false;
};

// The sender reports and BYE of a compound packet; false when malformed.
bool ParseRtcp(media::ByteView data, RtcpInfo& out);

// NTP time (32.32 since 1900) in nanoseconds since the Unix epoch.
std::int64_t NtpToUnixNano(std::uint64_t ntp);

// Reception statistics of one source, for receiver reports.
class ReceptionStats {
 public:
  // A packet received at arrival (nanoseconds on any steady clock).
  void Packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, std::int64_t arrival_ns,
              std::uint32_t clock_rate);
  void Report(const SenderReport& sr, std::int64_t arrival_ns);
  bool HasSource() const { return have_; }
  std::uint32_t Ssrc() const { return ssrc_; }
  // Appends one 24-byte report block for the interval since the last one.
  void AppendBlock(media::Bytes& out, std::int64_t now_ns);

 private:
  bool have_ = false;
  std::uint32_t ssrc_ = 0;
  SeqUnwrapper seq_;
  std::int64_t base_seq_ = 0;
  std::int64_t max_seq_ = 0;
  std::uint64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  double jitter_ = 0;
  bool have_transit_ = false;
  std::int64_t transit_ = 0;
  std::uint32_t lsr_ = 0;
  std::int64_t lsr_arrival_ns_ = 0;
};

// A compound receiver report (RR with the blocks, then SDES with CNAME).
media::Bytes BuildReceiverReport(std::uint32_t own_ssrc, const std::string& cname,
                                 std::vector<ReceptionStats*> sources, std::int64_t now_ns);

}  // namespace korvanta::ingest
