#include "auth/password.h"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"

namespace korvanta::auth {

namespace {

std::atomic<std::uint64_t> derivations{0};

// What HashPassword writes: the standard parameters, lowered only by tests.
struct WriteParams {
  std::atomic<std::uint32_t> memory{kArgonMemoryKiB}, passes{kArgonPasses}, lanes{kArgonLanes};
};
WriteParams& writeParams() {
  static WriteParams p;
  return p;
}

// Each derivation holds 64 MiB. The API bounds concurrent sign-in checks
// with its own setting (at most 16); this cap keeps every other caller
// (user creation, password writes) within the same memory.
constexpr std::ptrdiff_t kMaxDerivations = 16;

std::counting_semaphore<kMaxDerivations>& derivationSlots() {
  static std::counting_semaphore<kMaxDerivations> slots(kMaxDerivations);
  return slots;
}

struct SlotGuard {
  SlotGuard() { derivationSlots().acquire(); }
  ~SlotGuard() { derivationSlots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

// The 32-byte key of password and salt; false when libargon2 refuses (out
// of memory, or parameters it does not take).
bool derive(std::string_view password, std::string_view salt, std::uint32_t memory,
            std::uint32_t passes, std::uint32_t lanes, std::array<std::uint8_t, kKeyBytes>& out) {
  SlotGuard slot;
  derivations.fetch_add(1, std::memory_order_relaxed);
  int rc = argon2id_hash_raw(passes, memory, lanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  return rc == ARGON2_OK;
}

std::string params(std::uint32_t memory, std::uint32_t passes, std::uint32_t lanes) {
  return base::sprintf("m=%d,t=%d,p=%d", memory, passes, lanes);
}

// Reads "<prefix><digits>" from the front of s into v; no sign, blank or
// overflow is accepted. The canonical-form check comes afterwards.
template <class T>
bool readNumber(std::string_view& s, std::string_view prefix, T& v) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool decodeExact(std::string_view text, std::size_t want, std::string& out) {
  try {
    out = base::Base64RawDecode(text);
  } catch (const std::exception&) {
    return false;
  }
  return out.size() == want;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::string salt = base::RandomBytes(kSaltBytes);
  std::array<std::uint8_t, kKeyBytes> key{};
  const WriteParams& w = writeParams();
  const std::uint32_t memory = w.memory, passes = w.passes, lanes = w.lanes;
  if (!derive(password, salt, memory, passes, lanes, key)) {
    throw base::Error("argon2id: derivation failed");
  }
  return "argon2id$v=19$" + params(memory, passes, lanes) + "$" + base::Base64RawEncode(salt) +
         "$" + base::Base64RawEncode(key);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (hash.size() > kMaxHashText) return false;

  std::array<std::string_view, 5> f;
  std::size_t n = 0;
  for (std::string_view rest = hash;;) {
    if (n == f.size()) return false;
    auto pos = rest.find('$');
    f[n++] = rest.substr(0, pos);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  if (n != f.size()) return false;
  if (f[0] != "argon2id" || f[1] != "v=19") return false;

  std::uint32_t memory = 0, passes = 0;
  std::uint8_t lanes = 0;
  std::string_view p = f[2];
  if (!readNumber(p, "m=", memory) || !readNumber(p, ",t=", passes) ||
      !readNumber(p, ",p=", lanes)) {
    return false;
  }
  if (lanes < 1 || lanes > kArgonLanes || passes < 1 || passes > kArgonPasses ||
      memory < 8u * lanes || memory > kArgonMemoryKiB) {
    return false;
  }
  // Only the exact text this form prints: no leading zero, sign, blank or
  // anything after the lanes.
  if (params(memory, passes, lanes) != f[2]) return false;

  std::string salt, want;
  if (!decodeExact(f[3], kSaltBytes, salt) || !decodeExact(f[4], kKeyBytes, want)) return false;

  std::array<std::uint8_t, kKeyBytes> got{};
  if (!derive(password, salt, memory, passes, lanes, got)) return false;
  return base::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(got.data()), got.size()), want);
}

std::string_view DummyHash() {
  return "argon2id$v=19$m=65536,t=3,p=4$a3FMV2Q2a1VtbHBRZ01PaA$"
         "UnEGGRoz78ri3JR/ARmKhs/yQ9q7aSOG94FgZ1E24PE";
}

namespace detail {
std::uint64_t DerivationCount() { return derivations.load(std::memory_order_relaxed); }

void SetHashParamsForTests(std::uint32_t memoryKiB, std::uint32_t passes, std::uint32_t lanes) {
  WriteParams& w = writeParams();
  // Never above what VerifyPassword accepts, never below argon2's floor.
  w.lanes = std::clamp<std::uint32_t>(lanes, 1, kArgonLanes);
  w.passes = std::clamp<std::uint32_t>(passes, 1, kArgonPasses);
  w.memory = std::clamp<std::uint32_t>(memoryKiB, 8 * w.lanes, kArgonMemoryKiB);
}
}  // namespace detail

}  // namespace korvanta::auth
