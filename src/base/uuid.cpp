#include "base/uuid.h"

#include <openssl/rand.h>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Fail { None, Length, Prefix, Format };

// Parses without throwing; the failure kind picks the message.
Fail parse(std::string_view s, UUID::Bytes& out) {
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (s.substr(0, 9) != "urn:uuid:") return Fail::Prefix;
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Fail::Format;
      s = s.substr(1, 36);
      break;
    case 32:
      for (std::size_t i = 0; i < 16; ++i) {
        int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Fail::Format;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      return Fail::None;
    default:
      return Fail::Length;
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail::Format;
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hexValue(s[kPos[i]]), lo = hexValue(s[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return Fail::Format;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Fail::None;
}

}  // namespace

UUID UUID::NewV4() {
  Bytes b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw Error("генератор случайных чисел недоступен");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

UUID UUID::Parse(std::string_view s) {
  Bytes b{};
  switch (parse(s, b)) {
    case Fail::None:
      return UUID(b);
    case Fail::Length:
      throw errorf("invalid UUID length: %d", s.size());
    case Fail::Prefix:
      throw errorf("invalid urn prefix: %q", s.substr(0, 9));
    case Fail::Format:
      break;
  }
  throw Error("invalid UUID format");
}

std::optional<UUID> UUID::TryParse(std::string_view s) noexcept {
  Bytes b{};
  if (parse(s, b) != Fail::None) return std::nullopt;
  return UUID(b);
}

std::string UUID::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b_[i] >> 4]);
    out.push_back(kHex[b_[i] & 0x0f]);
  }
  return out;
}

}  // namespace korvanta::base

std::size_t std::hash<korvanta::base::UUID>::operator()(
    const korvanta::base::UUID& u) const noexcept {
  // The bytes are random for generated identifiers: folding them is enough.
  std::uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) {
    a = a << 8 | u.bytes()[i];
    b = b << 8 | u.bytes()[i + 8];
  }
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
