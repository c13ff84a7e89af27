// How the connect flow words its tested addresses and their failures.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::discovery {

// One tested stream address; only its outcome matters here.
struct Attempt {
  std::string URI;  // password hidden
  std::string Source;
  bool OK = false;
  std::string Error;
  int Width = 0, Height = 0;
  double FPS = 0;
  int Kbps = 0;
};

// Keys uri, source, ok, error, width, height, fps, kbps; empty ones left out.
void to_json(nlohmann::ordered_json& j, const Attempt& a);

// The password of an address replaced by "•••".
std::string hidePassword(std::string_view uri);
// Why none of the attempts worked, in the operator's words.
std::string verdict(const std::vector<Attempt>& attempts);
// A short Russian text for a failure's message.
std::string shortErr(std::string_view message);
// Host and port (0 when none or not a number) of a typed address.
std::pair<std::string, int> splitHostPort(std::string_view s);

}  // namespace korvanta::discovery
