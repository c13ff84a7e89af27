// Digests, random bytes, hexadecimal and Base64 texts, Ed25519 signatures.
//
// Byte strings are std::string (any bytes); fixed-size values are arrays.
// Every decoder is strict: a text another encoder would not have produced
// is refused with a base::Error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace korvanta::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Sha1Digest Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);

// SHA-256 over data given in pieces (files are hashed in chunks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  void Update(const void* data, std::size_t n);
  // The digest of everything given so far; the hasher starts over after it.
  Sha256Digest Final();

 private:
  evp_md_ctx_st* ctx_;
};

// n bytes from the cryptographic random source; throws base::Error when it
// fails.
std::string RandomBytes(std::size_t n);
void RandomFill(std::span<std::uint8_t> out);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const std::uint8_t> data);
// Digits in either case; refuses an odd length ("odd length hex string")
// and any other character ("invalid hex byte: U+0067 'g'").
std::string HexDecode(std::string_view text);

// Standard alphabet, padded with "=".
std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Decode(std::string_view text);
// Standard alphabet, no padding.
std::string Base64RawEncode(std::string_view data);
std::string Base64RawEncode(std::span<const std::uint8_t> data);
std::string Base64RawDecode(std::string_view text);
// URL-safe alphabet ("-" and "_"), no padding.
std::string Base64URLRawEncode(std::string_view data);
std::string Base64URLRawEncode(std::span<const std::uint8_t> data);
std::string Base64URLRawDecode(std::string_view text);
// Decoders throw base::Error "illegal base64 data at input byte %d" for a
// foreign character, wrong or missing padding, an impossible length or
// non-zero unused bits in the last character.

// Equal length and content, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519 (RFC 8032, plain: no pre-hash, no context). The private key is
// 64 bytes: the 32-byte seed followed by the 32-byte public key.
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519PrivateKey = std::array<std::uint8_t, 64>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  Ed25519PrivateKey private_key{};
};

// A new pair from the cryptographic random source.
Ed25519KeyPair GenerateEd25519();
Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed);
// The public half of a private key (computed from its seed).
Ed25519PublicKey Ed25519PublicFromPrivate(const Ed25519PrivateKey& key);
Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);
// False for a signature of any length but 64 bytes.
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature);
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature);

// PEM: "PRIVATE KEY" (PKCS #8) and "PUBLIC KEY" (SubjectPublicKeyInfo).
std::string Ed25519PrivateKeyToPEM(const Ed25519PrivateKey& key);
std::string Ed25519PublicKeyToPEM(const Ed25519PublicKey& key);
// Throw base::Error when the text holds no Ed25519 key of that kind.
Ed25519PrivateKey Ed25519PrivateKeyFromPEM(std::string_view pem);
Ed25519PublicKey Ed25519PublicKeyFromPEM(std::string_view pem);

}  // namespace korvanta::base
