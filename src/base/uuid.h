// 128-bit identifiers: random (version 4) generation, the four accepted
// textual forms and the canonical lower-case form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::base {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero).
  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& b) : b_(b) {}

  // A random identifier (version 4, RFC 4122 variant). Throws base::Error
  // when the random source fails.
  static UUID NewV4();

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same in braces,
  // the same after "urn:uuid:", and 32 hexadecimal digits; digits in either
  // case, nothing else (no blanks, no line end). Throws base::Error
  // "invalid UUID length: %d", "invalid urn prefix: %q" or
  // "invalid UUID format".
  static UUID Parse(std::string_view s);
  static std::optional<UUID> TryParse(std::string_view s) noexcept;

  // The canonical 36-character lower-case form.
  std::string ToString() const;
  constexpr bool IsNil() const {
    for (auto v : b_) {
      if (v != 0) return false;
    }
    return true;
  }
  constexpr const Bytes& bytes() const { return b_; }
  // Version number (the high nibble of byte 6).
  constexpr int Version() const { return b_[6] >> 4; }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;
  friend constexpr bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes b_{};
};

}  // namespace korvanta::base

template <>
struct std::hash<korvanta::base::UUID> {
  std::size_t operator()(const korvanta::base::UUID& u) const noexcept;
};
