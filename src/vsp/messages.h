// The stream protocol's messages: JSON commands from the client, JSON
// replies, camera lists and position reports to it, and binary frames and
// heartbeats behind a 24-byte little-endian header.
//
// A binary message keeps its header (and generation) apart from the frame's
// payload, which it shares with the camera ring or the archive fragment:
// encoding and tagging never copy a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "ingest/frame.h"
#include "media/bytes.h"

namespace korvanta::vsp {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint8_t kKindVideo = 1;
inline constexpr std::uint8_t kKindHeartbeat = 4;
inline constexpr std::uint8_t kFlagKeyframe = 0x01;
inline constexpr std::uint8_t kFlagDiscontinuity = 0x02;
inline constexpr std::uint8_t kFlagPreroll = 0x04;
inline constexpr std::uint8_t kFlagGeneration = 0x08;

// A client command. Absent members read as their zero value.
struct Command {
  std::uint64_t Generation = 0;
  std::string Cmd;
  std::uint16_t StreamID = 0;
  std::string Camera;
  std::string Quality;
  std::string At;
  double Speed = 0;
  std::optional<bool> Paused;
};

// Member names match without regard to case, unknown members are ignored;
// a member of the wrong type, a stream id above 65535 or text that is not
// one JSON object gives nothing.
std::optional<Command> ParseCommand(std::string_view text);
// A command's speed as played: 0 or less is 1, above 16 is 16.
double ClampSpeed(double speed);
// A span times a speed factor, truncated; kept within 2^62 ns (some 146
// years) either way, so a tiny speed or a far frame time never converts
// out of range and leaves room for the sums made with it.
base::Duration ScaleSpan(base::Duration d, double factor);
// A command's time: RFC 3339 with any number of fraction digits and any
// offset; throws base::Error when it does not parse.
base::Time ParseTime(std::string_view text);

struct Reply {
  std::string Cmd;
  std::uint16_t StreamID = 0;
  bool OK = false;
  std::string Error;
  std::string Camera;
  std::string Name;
  std::string Quality;
};
std::string Marshal(const Reply& r);

struct Info {
  std::string Camera;
  std::string Name;
  std::string State;
  double FPS = 0;
  std::int64_t Kbps = 0;
  bool HasSub = false;
};
// {"cmd":"list","ok":true,"channels":[...]}
std::string MarshalList(const std::vector<Info>& channels);

struct Position {
  std::uint64_t Generation = 0;
  std::uint16_t StreamID = 0;
  base::Time At;
  std::string State;  // "playing", "paused", "eof"
};
std::string Marshal(const Position& p);

struct Header {
  std::uint8_t Kind = 0;
  std::uint8_t Flags = 0;
  std::uint16_t StreamID = 0;
  std::uint32_t Length = 0;
  std::int64_t Time = 0;  // microseconds since the epoch
  std::int64_t Time2 = 0;

  // Writes the 24 bytes at out.
  void MarshalTo(std::uint8_t* out) const;
  static Header Parse(const std::uint8_t* in);
};

// Microseconds since the epoch, finer parts dropped.
std::int64_t Micros(base::Time t);

// One outgoing message: a text message, or a binary one made of a short
// head (header, generation) and payload pieces shared with their owners.
class Message {
 public:
  Message() = default;
  static Message Text(std::string json);

  // Whole length in bytes.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Byte i of the message, for i below the head's size.
  std::uint8_t Byte(std::size_t i) const { return static_cast<std::uint8_t>(head_[i]); }
  std::size_t HeadSize() const { return head_.size(); }
  // Adds flag bits to a binary message's header.
  void AddFlags(std::uint8_t flags) {
    if (head_.size() >= kHeaderSize) head_[1] = static_cast<char>(head_[1] | flags);
  }
  // Sent as a text message when it begins with an opening brace.
  bool IsText() const { return !head_.empty() && head_[0] == '{'; }
  // The message's bytes in order; valid while the message lives.
  std::vector<media::ByteView> Pieces() const;
  // The same bytes appended to out, which a writer keeps from batch to batch.
  void AppendPieces(std::vector<std::string_view>& out) const;
  // All bytes in one buffer (tests, small messages).
  std::string Flatten() const;

 private:
  friend Message EncodeFrame(std::uint16_t, bool, const ingest::Frame&);
  friend Message EncodeArchiveFrame(std::uint16_t, const ingest::Slice&, base::Time, bool);
  friend Message EncodeHeartbeat(std::uint16_t);
  friend Message WithGeneration(Message&&, std::uint64_t);

  struct Piece {
    std::size_t lengthAt = 0;  // offset of its 4-byte length in lengths_
    bool withLength = false;
    ingest::Slice data;
  };
  std::string head_;
  std::vector<std::uint8_t> lengths_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// A live frame: each NAL unit behind its 4-byte big-endian length.
Message EncodeFrame(std::uint16_t streamID, bool preroll, const ingest::Frame& f);
// An archive frame: the recorded sample as it is.
Message EncodeArchiveFrame(std::uint16_t streamID, const ingest::Slice& payload, base::Time at,
                           bool keyframe);
// The bare header of kind 4.
Message EncodeHeartbeat(std::uint16_t streamID);
// The message with a generation after its header (flag 0x08, length + 8);
// generation 0 leaves it as it is.
Message WithGeneration(const Message& m, std::uint64_t generation);
// The same, made in place of a message no longer needed.
Message WithGeneration(Message&& m, std::uint64_t generation);

}  // namespace korvanta::vsp
