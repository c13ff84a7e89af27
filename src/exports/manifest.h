// The signed description written beside every export, the installation's
// signing key, and the durable file writes of the export directory.
//
// korvanta-verify links this too: the signed bytes are a contract between
// the two programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/time.h"

namespace korvanta::exports {

// An instant with the offset it was given in. base::Time has no offset and
// cannot reach year 1, so the zero time ("0001-01-01T00:00:00Z") is a flag.
struct Stamp {
  base::Time At;
  int Offset = 0;  // seconds east of UTC
  bool Zero = true;

  static Stamp Of(base::Time t, int offset = 0) { return Stamp{t, offset, false}; }
  static Stamp Local(base::Time t);
  bool IsZero() const { return Zero; }
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 with the trimmed fraction and the stamp's own offset.
std::string FormatStamp(const Stamp& s);
// Throws base::Error "неверное время %q"; the zero time text gives Zero.
Stamp ParseStamp(std::string_view text);

struct Manifest {
  std::int64_t Version = 1;
  std::string Product;
  std::string Camera;
  std::string CameraName;
  Stamp From;
  Stamp To;
  Stamp CoversFrom;
  Stamp CoversTo;
  std::int64_t Frames = 0;
  Stamp ExportedAt;
  std::string ExportedBy;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string SHA256;
  std::string PublicKey;
  std::string Signature;

  // The compact text of a copy without the signature.
  std::string signedPayload() const;
  void Sign(const base::Ed25519PrivateKey& key);
  // Throws "подпись описания недействительна: ..." on any fault.
  void Verify() const;
  // The indented manifest file.
  std::string FileText() const;
  // Unknown members ignored; throws the decoder's error.
  static Manifest Parse(std::string_view text);
};

inline constexpr std::string_view kProduct = "Корванта VMS";

// The camera name as a file-name part: see exportFileName.
std::string sanitize(std::string_view name);
// sanitize(camera) "_" from in UTC as 20261214T034718 ".mp4".
std::string exportFileName(std::string_view camera, base::Time from);

// SHA-256 (lower-case hex) and size of a regular file, read in chunks with
// the context tested between reads.
struct FileDigest {
  std::string Hex;
  std::int64_t Size = 0;
};
FileDigest hashFileContext(const base::Context& ctx, const std::string& path);

// The key directory's "export-key.pem", made on first use.
base::Ed25519PrivateKey LoadOrCreateKey(const std::string& dir);
base::Ed25519PrivateKey readKey(const std::string& path);
inline constexpr std::string_view kKeyFile = "export-key.pem";

// A file wholly there or not at all, surviving a crash: ".pending-"
// temporary, flush, rename, directory flush.
void writeDurable(const std::string& path, std::string_view data);

}  // namespace korvanta::exports
