// Byte buffers, big-endian integers and four-character codes shared by the
// H.264, AAC and ISO-BMFF code of this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::media {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Readers take a pointer to at least the width's bytes; the caller checks.
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return (std::uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

inline void PutU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU64(Bytes& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}
inline void SetU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void SetU64(std::uint8_t* p, std::uint64_t v) {
  SetU32(p, static_cast<std::uint32_t>(v >> 32));
  SetU32(p + 4, static_cast<std::uint32_t>(v));
}
inline void PutBytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A box type such as "moov", kept as its big-endian 32-bit value.
struct FourCC {
  std::uint32_t value = 0;

  constexpr FourCC() = default;
  constexpr explicit FourCC(std::uint32_t v) : value(v) {}
  // From a literal of exactly four characters: FourCC("moov").
  consteval FourCC(const char (&s)[5])  // NOLINT(google-explicit-constructor)
      : value((std::uint32_t(std::uint8_t(s[0])) << 24) |
              (std::uint32_t(std::uint8_t(s[1])) << 16) | (std::uint32_t(std::uint8_t(s[2])) << 8) |
              std::uint32_t(std::uint8_t(s[3]))) {}
  // From any text; anything but four bytes gives the zero code.
  static constexpr FourCC From(std::string_view s) {
    if (s.size() != 4) return FourCC();
    std::uint32_t v = 0;
    for (char c : s) v = (v << 8) | std::uint8_t(c);
    return FourCC(v);
  }

  std::string String() const {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(value >> (24 - 8 * i));
    return s;
  }
  friend constexpr bool operator==(FourCC, FourCC) = default;
};

inline void PutFourCC(Bytes& out, FourCC c) { PutU32(out, c.value); }

}  // namespace korvanta::media
