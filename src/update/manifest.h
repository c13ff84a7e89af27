// The publisher's signed release manifest: reading the envelope, checking
// its Ed25519 signature over the canonical bytes, version texts and the
// package for this host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"

namespace korvanta::update {

using PublisherKeys = std::vector<base::Ed25519PublicKey>;

// An instant with the offset its text carried; unset is the zero time.
struct ReleaseTime {
  std::optional<base::Time> at;
  int offset_seconds = 0;
  bool operator==(const ReleaseTime&) const = default;
};

struct File {
  std::string format;
  std::string arch;
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const File&) const = default;
};

struct Manifest {
  std::string version;
  ReleaseTime released_at;
  std::string notes;
  bool critical = false;
  std::string min_version;
  // None: the manifest had no files member or null there.
  std::optional<std::vector<update::File>> files;

  // The first file of that format for "amd64", both compared exactly.
  const update::File* File(std::string_view format) const;
  bool operator==(const Manifest&) const = default;
};

struct Signed {
  update::Manifest manifest;
  std::string signature;
};

// Reads the envelope: member names in any letter case, unknown ones ignored.
Signed Parse(std::string_view body);
// Succeeds when one of the keys, tried in order, signed the manifest.
void Verify(const Signed& s, const PublisherKeys& keys);
// The bytes a publisher signs.
std::string canonical(const Manifest& m);

// Leading numeric pieces of a version text ("v2.1.0-rc1" → 2, 1, 0).
std::vector<std::int64_t> parts(std::string_view version);
int compare(std::string_view a, std::string_view b);
bool Newer(std::string_view candidate, std::string_view current);

// Standard Base64 texts of 32-byte keys separated by ";" (blanks around
// each ignored, empty entries skipped).
PublisherKeys ParseKeys(std::string_view list);
// The keys this build carries.
const PublisherKeys& BuiltinKeys();

}  // namespace korvanta::update
