#include "config/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::config {

namespace {

// Any integer or floating-point representation becomes a double.
double toFloat(const Value& v) {
  switch (v.GetType()) {
    case Value::Type::Int:
      return static_cast<double>(v.Int());
    case Value::Type::Uint:
      return static_cast<double>(v.Uint());
    case Value::Type::Float:
      return v.Float();
    default:
      throw base::errorf("получен %s", v.TypeName());
  }
}

// Both bounds are inclusive, the minimum is tested first. Written so that
// NaN fails the minimum instead of slipping through both comparisons.
void checkRange(const Param& p, double x) {
  if (p.Min && !(x >= *p.Min)) {
    throw base::errorf("%s: значение %v меньше минимума %v", p.Key, x, *p.Min);
  }
  if (p.Max && x > *p.Max) {
    throw base::errorf("%s: значение %v больше максимума %v", p.Key, x, *p.Max);
  }
}

std::string joinOptions(const std::vector<EnumOption>& opts) {
  std::string out;
  for (const auto& o : opts) {
    if (!out.empty()) out += ", ";
    out += o.Value;
  }
  return out;
}

}  // namespace

Value Param::Normalize(const Value& v) const {
  if (Kind == KindInt || Kind == KindDuration) {
    double x;
    try {
      x = toFloat(v);
    } catch (const base::Error& e) {
      throw base::errorf("%s: ожидалось целое число: %w", Key, e);
    }
    if (x != std::trunc(x)) {
      throw base::errorf("%s: ожидалось целое число, получено %s", Key, v.V());
    }
    checkRange(*this, x);
    // Out-of-range doubles cannot reach here for a bounded parameter; keep
    // the cast defined for an unbounded one all the same.
    if (!(x >= -9.2233720368547758e18 && x < 9.2233720368547758e18)) {
      throw base::errorf("%s: ожидалось целое число, получено %s", Key, v.V());
    }
    return Value(static_cast<std::int64_t>(x));
  }
  if (Kind == KindFloat) {
    double x;
    try {
      x = toFloat(v);
    } catch (const base::Error& e) {
      throw base::errorf("%s: ожидалось число: %w", Key, e);
    }
    checkRange(*this, x);
    return Value(x);
  }
  if (Kind == KindBool) {
    if (!v.IsBool()) {
      throw base::errorf("%s: ожидалось true или false, получено %s", Key, v.V());
    }
    return v;
  }
  if (Kind == KindString) {
    if (!v.IsString()) {
      throw base::errorf("%s: ожидалась строка, получено %s", Key, v.V());
    }
    return v;
  }
  if (Kind == KindEnum) {
    if (!v.IsString()) {
      throw base::errorf("%s: ожидалась строка, получено %s", Key, v.V());
    }
    for (const auto& o : Enum) {
      if (o.Value == v.String()) return v;
    }
    throw base::errorf("%s: недопустимое значение %q, разрешены: %s", Key, v.String(),
                       joinOptions(Enum));
  }
  throw base::errorf("%s: неизвестный тип параметра %q", Key, Kind);
}

namespace detail {

void fault(std::string_view message) {
  std::string line = "fatal: ";
  line += message;
  line += '\n';
  // One write, so the line is not torn by other threads' output.
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
  std::abort();
}

Registry build(std::vector<Param> ps) {
  std::sort(ps.begin(), ps.end(), [](const Param& a, const Param& b) {
    if (a.Group != b.Group) return a.Group < b.Group;
    return a.Key < b.Key;
  });
  Registry r;
  r.defaults.reserve(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Param& p = ps[i];
    if (r.byKey.count(p.Key) != 0) {
      fault(base::sprintf("config: дублирующийся ключ %q", p.Key));
    }
    if (p.Apply == "restart") {
      fault(base::sprintf("config: параметр %q требует перезапуска службы", p.Key));
    }
    try {
      r.defaults.push_back(p.Normalize(p.Default));
    } catch (const base::Error& e) {
      fault(base::sprintf("config: %s", e.message()));
    }
    r.byKey.emplace(p.Key, i);
  }
  r.order = std::move(ps);
  return r;
}

const Registry& registry() {
  static const Registry r = build(params());
  return r;
}

}  // namespace detail

std::span<const Param> All() { return detail::registry().order; }

const Param* Lookup(std::string_view key) {
  const auto& r = detail::registry();
  auto it = r.byKey.find(key);
  return it == r.byKey.end() ? nullptr : &r.order[it->second];
}

const Param& MustLookup(std::string_view key) {
  const Param* p = Lookup(key);
  if (p == nullptr) detail::fault(base::sprintf("config: параметр %q отсутствует в реестре", key));
  return *p;
}

const Value& Default(std::string_view key) {
  const auto& r = detail::registry();
  auto it = r.byKey.find(key);
  if (it == r.byKey.end()) {
    detail::fault(base::sprintf("config: параметр %q отсутствует в реестре", key));
  }
  return r.defaults[it->second];
}

}  // namespace korvanta::config
