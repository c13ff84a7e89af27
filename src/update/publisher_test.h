// Test publisher: an Ed25519 key made by openssl, signatures by openssl
// over the exact bytes given, and signed envelopes around them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace korvanta::update {

class TestPublisher {
 public:
  TestPublisher() {
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir_ / "key.pem"});
    const std::string der =
        run({"openssl", "pkey", "-in", dir_ / "key.pem", "-pubout", "-outform", "DER"});
    if (der.size() < 32) throw std::runtime_error("openssl gave no public key");
    std::copy(der.end() - 32, der.end(), key_.begin());
  }
  const base::Ed25519PublicKey& Key() const { return key_; }
  std::string KeyBase64() const { return base::Base64Encode(key_); }

  // The standard Base64 of the signature over bytes.
  std::string Sign(const std::string& bytes) const {
    base::WriteFileAtomic(dir_ / "msg", bytes);
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir_ / "key.pem", "-in",
         dir_ / "msg", "-out", dir_ / "sig"});
    return base::Base64Encode(base::ReadFile(dir_ / "sig"));
  }
  // {"manifest":<manifest text as given>,"signature":<signature of signedBytes>}.
  std::string Envelope(const std::string& manifest, const std::string& signedBytes) const {
    return "{\"manifest\":" + manifest + ",\"signature\":\"" + Sign(signedBytes) + "\"}";
  }
  std::string Envelope(const std::string& canonicalManifest) const {
    return Envelope(canonicalManifest, canonicalManifest);
  }

 private:
  std::string run(std::vector<std::string> argv) const {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.timeout = std::chrono::seconds(30);
    base::ProcessResult r = base::RunProcess(base::Context(), o);
    if (!r.Success()) throw std::runtime_error("openssl failed: " + r.err);
    return r.out;
  }
  testing::TempDir dir_;
  base::Ed25519PublicKey key_{};
};

}  // namespace korvanta::update
