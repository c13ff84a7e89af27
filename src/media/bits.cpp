#include "media/bits.h"

#include <algorithm>

#include "base/format.h"

namespace korvanta::media {

std::uint32_t BitReader::Bits(int n) {
  if (n < 0 || n > 32) throw base::Error(base::sprintf("bit count %d out of range", n));
  if (static_cast<std::size_t>(n) > BitsLeft()) throw base::Error(ErrBitstreamEnd);
  std::uint32_t v = 0;
  while (n > 0) {
    const std::size_t byte = pos_ >> 3;
    const int offset = static_cast<int>(pos_ & 7);
    const int take = std::min(8 - offset, n);
    const std::uint32_t bits = (data_[byte] >> (8 - offset - take)) & ((1u << take) - 1);
    v = static_cast<std::uint32_t>((std::uint64_t{v} << take) | bits);
    pos_ += static_cast<std::size_t>(take);
    n -= take;
  }
  return v;
}

std::uint32_t BitReader::UE() {
  int zeros = 0;
  while (!Flag()) {
    if (++zeros > 31) throw base::Error("exp-Golomb code longer than 32 bits");
  }
  if (zeros == 0) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + Bits(zeros));
}

std::int32_t BitReader::SE() {
  const std::uint32_t k = UE();
  const auto half = static_cast<std::int64_t>((std::uint64_t{k} + 1) / 2);
  return static_cast<std::int32_t>((k & 1) ? half : -half);
}

void BitReader::Skip(std::size_t bits) {
  if (bits > BitsLeft()) throw base::Error(ErrBitstreamEnd);
  pos_ += bits;
}

void BitWriter::Bits(std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if ((bits_ & 7) == 0) out_.push_back(0);
    if ((v >> i) & 1) out_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ & 7));
    ++bits_;
  }
}

void BitWriter::UE(std::uint32_t v) {
  const std::uint64_t x = std::uint64_t{v} + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  Bits(0, len);
  Bits(static_cast<std::uint32_t>(x >> 32), len >= 32 ? 1 : 0);
  Bits(static_cast<std::uint32_t>(x), len >= 32 ? 32 : len + 1);
}

void BitWriter::SE(std::int32_t v) {
  const std::int64_t x = v;
  UE(static_cast<std::uint32_t>(x > 0 ? 2 * x - 1 : -2 * x));
}

}  // namespace korvanta::media
