// Stored password hashes: argon2id in the system's own text form
//   argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>
// (no "$" in front; salt 16 bytes and key 32 bytes in unpadded standard
// base64).
//
// Both functions cost one full derivation (64 MiB, three passes): call them
// from the blocking pool (auth/async.h), never on an event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::auth {

// Parameters of every hash this system writes; also the most a stored hash
// may ask for.
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonLanes = 4;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
// Longer stored texts are refused before they are parsed.
inline constexpr std::size_t kMaxHashText = 256;

// A new stored hash of password (any bytes, the empty text included) with a
// fresh salt. Throws base::Error only when the random source fails.
std::string HashPassword(std::string_view password);

// Whether password matches the stored hash. A malformed or out-of-bounds
// hash answers false before anything is derived; never throws for bad text.
bool VerifyPassword(std::string_view password, std::string_view hash);

// A well-formed hash with the standard parameters that no password is meant
// to match: checking against it costs what a real check costs, for
// sign-in refusals that must not be told apart by their timing.
std::string_view DummyHash();

namespace detail {
// Number of derivations run by this process (tests prove that refusals
// happen before deriving).
std::uint64_t DerivationCount();
// For test programs only: the parameters of the hashes HashPassword writes
// from now on (clamped to the standard ones at most). The test main lowers
// them so that suites making dozens of users do not spend minutes hashing;
// tests of the stored form set the standard ones back.
void SetHashParamsForTests(std::uint32_t memoryKiB, std::uint32_t passes, std::uint32_t lanes);
}  // namespace detail

}  // namespace korvanta::auth
