// Shared by the fuzz targets: the input cut into parts, and the one kind of
// failure a parser may answer hostile input with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::fuzz {

// The input as a selector byte and parts separated by a 0xFF byte, so one
// corpus file can drive several entry points.
struct Input {
  Input(const std::uint8_t* data, std::size_t size)
      : all(reinterpret_cast<const char*>(data), size) {}

  // The first byte (0 when empty) and the rest.
  std::uint8_t Selector() const { return all.empty() ? 0 : static_cast<std::uint8_t>(all[0]); }
  std::string_view Rest() const { return all.empty() ? all : all.substr(1); }

  // The rest cut at every 0xFF byte.
  std::vector<std::string_view> Parts() const {
    std::vector<std::string_view> out;
    std::string_view r = Rest();
    for (;;) {
      const std::size_t cut = r.find('\xff');
      out.push_back(r.substr(0, cut));
      if (cut == std::string_view::npos) return out;
      r.remove_prefix(cut + 1);
    }
  }

  std::string_view all;
};

// Runs f; the parsers refuse bad input by throwing an exception of the
// standard family, which ends the run quietly. Anything else escapes.
template <typename F>
void Refused(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace korvanta::fuzz
