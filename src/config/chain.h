// Scopes and chains: how a consumer sees the overrides that apply to it.
//
// A chain lists the overrides of the scopes that apply to one consumer, most
// general first, over the registry defaults; the last scope that holds a key
// wins. Chains are plain immutable values, built for one use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace korvanta::config {

using ScopeKind = std::string;

inline constexpr std::string_view ScopeSystem = "system";
inline constexpr std::string_view ScopePool = "pool";
inline constexpr std::string_view ScopeCamera = "camera";

struct Scope {
  ScopeKind Kind{};
  std::string ID{};  // empty for the system scope

  // "system", or "camera:<id>".
  std::string String() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The stored values of one scope, each already in canonical form.
struct Overrides {
  config::Scope Scope{};
  std::map<std::string, Value, std::less<>> Values{};
};

struct Resolved {
  std::string Key{};
  config::Value Value{};
  Scope Origin{};
  bool Inherited = true;  // false only when set by the last scope of the chain
};

struct Chain {
  std::vector<Overrides> Scopes{};  // most general first

  // Throws base::Error for a key not in the registry ("config: параметр %q
  // отсутствует в реестре") and for a stored value that no longer normalises
  // ("область %s: %w").
  Resolved Resolve(std::string_view key) const;
  // Every registry key; the first error ends the walk.
  std::map<std::string, Resolved> ResolveAll() const;

  // Typed reads for registry keys of the matching kind. An unknown key, a
  // value that fails the registry or a getter of another kind is a
  // programming error: the process faults with a message naming the key.
  std::int64_t Int(std::string_view key) const;  // "int", "duration"
  double Float(std::string_view key) const;      // "float"
  bool Bool(std::string_view key) const;         // "bool"
  std::string String(std::string_view key) const;  // "string", "enum"
};

// The defaults-only chain: one system scope holding nothing.
Chain SystemOnly();

}  // namespace korvanta::config
