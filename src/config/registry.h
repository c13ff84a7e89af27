// The settings registry: the fixed catalogue of every tunable parameter.
//
// It is part of the program, built once on first use (call All() early at
// start-up so that a broken table stops the process before it serves), and
// read-only afterwards, so it is read from any thread without a lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace korvanta::config {

// Text types, as the HTTP API and the stored rows carry them.
using Kind = std::string;      // "int", "duration", "float", "bool", "string", "enum"
using Level = std::string;     // which scopes may hold an override
using Apply = std::string;     // how a change takes effect
using Impact = std::string;    // "storage" when a change alters archive size
using Audience = std::string;  // "basic" or "advanced"

inline constexpr std::string_view KindInt = "int";
inline constexpr std::string_view KindDuration = "duration";  // whole count in Unit
inline constexpr std::string_view KindFloat = "float";
inline constexpr std::string_view KindBool = "bool";
inline constexpr std::string_view KindString = "string";
inline constexpr std::string_view KindEnum = "enum";

inline constexpr std::string_view LevelSystem = "system";
inline constexpr std::string_view LevelPool = "pool";
inline constexpr std::string_view LevelCamera = "camera";
inline constexpr std::string_view LevelZone = "zone";
inline constexpr std::string_view LevelUser = "user";

inline constexpr std::string_view ApplyHot = "hot";
inline constexpr std::string_view ApplyReconnect = "reconnect";

inline constexpr std::string_view ImpactStorage = "storage";
inline constexpr std::string_view ImpactNone = "none";

inline constexpr std::string_view AudienceBasic = "basic";
inline constexpr std::string_view AudienceAdvanced = "advanced";

struct EnumOption {
  std::string Value{};
  std::string TitleRU{};
  std::string TitleEN{};
};

// One parameter. Fields are in the order of its JSON form (config/json.h).
struct Param {
  std::string Key{};
  config::Kind Kind{};
  config::Level Level{};
  config::Apply Apply{};
  config::Value Default{};  // in its own representation; Default(key) is normalised
  std::optional<double> Min{};  // inclusive; every numeric parameter has both bounds
  std::optional<double> Max{};
  std::vector<EnumOption> Enum{};
  std::string Unit{};
  std::string Group{};
  std::string TitleRU{};
  std::string TitleEN{};
  std::string HelpRU{};
  std::string HelpEN{};
  config::Impact Impact{};
  config::Audience Audience{};

  // The canonical form of a submitted or stored value; throws base::Error
  // with a message that begins with the key.
  config::Value Normalize(const config::Value& v) const;
};

// The parameters in registry order (group, then key).
std::span<const Param> All();
// The parameter of a key, or nullptr.
const Param* Lookup(std::string_view key);
// The parameter of a key; an unknown key is a programming error and faults.
const Param& MustLookup(std::string_view key);
// The normalised default of a key; an unknown key faults as in MustLookup.
const Value& Default(std::string_view key);

namespace detail {

struct Registry {
  std::map<std::string, std::size_t, std::less<>> byKey;  // index into order
  std::vector<Param> order;
  std::vector<Value> defaults;  // normalised, parallel to order
};

// The parameters in table order, before sorting.
std::vector<Param> params();
// Sorts and checks the parameters; faults on a duplicate key, an apply
// class "restart" or a default that does not normalise.
Registry build(std::vector<Param> ps);
const Registry& registry();

// Ends the process after writing the message to standard error: the fault
// of a programming error.
[[noreturn]] void fault(std::string_view message);

}  // namespace detail

}  // namespace korvanta::config
