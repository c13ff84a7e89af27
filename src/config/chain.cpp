#include "config/chain.h"

#include "base/error.h"
#include "base/format.h"
#include "config/registry.h"

namespace korvanta::config {

std::string Scope::String() const {
  if (ID.empty()) return Kind;
  return Kind + ":" + ID;
}

Resolved Chain::Resolve(std::string_view key) const {
  const Param* p = Lookup(key);
  if (p == nullptr) throw base::errorf("config: параметр %q отсутствует в реестре", key);
  Resolved r{.Key = p->Key,
             .Value = Default(p->Key),
             .Origin = Scope{.Kind = std::string(ScopeSystem), .ID = ""},
             .Inherited = true};
  for (std::size_t i = 0; i < Scopes.size(); ++i) {
    const Overrides& o = Scopes[i];
    auto it = o.Values.find(key);
    if (it == o.Values.end()) continue;
    try {
      r.Value = p->Normalize(it->second);
    } catch (const base::Error& e) {
      throw base::errorf("область %s: %w", o.Scope.String(), e);
    }
    r.Origin = o.Scope;
    r.Inherited = i + 1 != Scopes.size();
  }
  return r;
}

std::map<std::string, Resolved> Chain::ResolveAll() const {
  std::map<std::string, Resolved> out;
  for (const Param& p : All()) out.emplace(p.Key, Resolve(p.Key));
  return out;
}

namespace {

Value resolveOrFault(const Chain& c, std::string_view key) {
  try {
    return c.Resolve(key).Value;
  } catch (const base::Error& e) {
    detail::fault(e.message());
  }
}

}  // namespace

std::int64_t Chain::Int(std::string_view key) const {
  Value v = resolveOrFault(*this, key);
  if (!v.IsInt()) detail::fault(base::sprintf("config: %q не является целым числом", key));
  return v.Int();
}

double Chain::Float(std::string_view key) const {
  Value v = resolveOrFault(*this, key);
  if (!v.IsFloat()) detail::fault(base::sprintf("config: %q не является вещественным числом", key));
  return v.Float();
}

bool Chain::Bool(std::string_view key) const {
  Value v = resolveOrFault(*this, key);
  if (!v.IsBool()) detail::fault(base::sprintf("config: %q не является булевым", key));
  return v.Bool();
}

std::string Chain::String(std::string_view key) const {
  Value v = resolveOrFault(*this, key);
  if (!v.IsString()) detail::fault(base::sprintf("config: %q не является строкой", key));
  return v.String();
}

Chain SystemOnly() {
  return Chain{.Scopes = {Overrides{.Scope = Scope{.Kind = std::string(ScopeSystem), .ID = ""},
                                    .Values = {}}}};
}

}  // namespace korvanta::config
