// Bit-level reading and writing of codec headers (H.264 RBSP, AAC configs).
//
// The reader never reads past its data: running out gives a base::Error
// that is ErrBitstreamEnd, so bad input from a camera can never crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "media/bytes.h"

namespace korvanta::media {

inline const base::Sentinel ErrBitstreamEnd{"bitstream ends early"};

class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}

  // The next n bits (0..32), most significant first.
  std::uint32_t Bits(int n);
  bool Flag() { return Bits(1) != 0; }
  // Unsigned and signed exp-Golomb codes (ue(v), se(v)).
  std::uint32_t UE();
  std::int32_t SE();
  void Skip(std::size_t bits);

  std::size_t BitsLeft() const { return data_.size() * 8 - pos_; }
  std::size_t BitPosition() const { return pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  // Appends the low n bits (0..32) of v, most significant first.
  void Bits(std::uint32_t v, int n);
  void Flag(bool b) { Bits(b ? 1 : 0, 1); }
  void UE(std::uint32_t v);
  void SE(std::int32_t v);

  std::size_t BitCount() const { return bits_; }
  // The bytes written so far, the last one padded with zero bits.
  const Bytes& Data() const { return out_; }

 private:
  Bytes out_;
  std::size_t bits_ = 0;
};

}  // namespace korvanta::media
