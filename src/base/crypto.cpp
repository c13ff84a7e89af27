#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::base {
namespace {

// A failed OpenSSL call leaves entries in the thread's error queue; they
// must not surface later in an unrelated TLS or X.509 call.
[[noreturn]] void fail(std::string message) {
  ERR_clear_error();
  throw Error(std::move(message));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != N) {
    fail("ошибка вычисления хеша");
  }
  return out;
}

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// --- Base64 ---

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Alphabet {
  const char* enc;
  std::array<std::int8_t, 256> dec;
};

constexpr Alphabet makeAlphabet(const char* enc) {
  Alphabet a{enc, {}};
  for (auto& v : a.dec) v = -1;
  for (int i = 0; i < 64; ++i) {
    a.dec[static_cast<unsigned char>(enc[i])] = static_cast<std::int8_t>(i);
  }
  return a;
}

constexpr Alphabet kStdAlphabet = makeAlphabet(kStd);
constexpr Alphabet kURLAlphabet = makeAlphabet(kURL);

std::string b64encode(std::string_view in, const Alphabet& a, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out.push_back(a.enc[v >> 18 & 63]);
    out.push_back(a.enc[v >> 12 & 63]);
    out.push_back(a.enc[v >> 6 & 63]);
    out.push_back(a.enc[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(a.enc[v >> 18 & 63]);
    out.push_back(a.enc[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out.push_back(a.enc[v >> 18 & 63]);
    out.push_back(a.enc[v >> 12 & 63]);
    out.push_back(a.enc[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

[[noreturn]] void corrupt(std::size_t at) {
  throw errorf("illegal base64 data at input byte %d", at);
}

std::string b64decode(std::string_view text, const Alphabet& a, bool padded) {
  std::string_view body = text;
  if (padded) {
    if (text.size() % 4 != 0) corrupt(text.size() - text.size() % 4);
    if (!body.empty() && body.back() == '=') body.remove_suffix(1);
    if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  }
  // A lone character in the last group carries less than one byte.
  if (body.size() % 4 == 1) corrupt(body.size() - 1);
  auto val = [&](std::size_t i) -> std::uint32_t {
    std::int8_t v = a.dec[static_cast<unsigned char>(body[i])];
    if (v < 0) corrupt(i);
    return static_cast<std::uint32_t>(v);
  };
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    std::uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  std::size_t rest = body.size() - i;
  if (rest == 2) {
    std::uint32_t v = val(i) << 18 | val(i + 1) << 12;
    if (v & 0xffff) corrupt(i + 1);  // unused bits must be zero
    out.push_back(static_cast<char>(v >> 16));
  } else if (rest == 3) {
    std::uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6;
    if (v & 0xff) corrupt(i + 2);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

// --- Ed25519 ---

Pkey privateFromSeed(const std::uint8_t* seed) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  if (!k) fail("ошибка создания ключа Ed25519");
  return k;
}

Ed25519PublicKey rawPublic(EVP_PKEY* k) {
  Ed25519PublicKey pub{};
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != pub.size()) {
    fail("ошибка чтения открытого ключа Ed25519");
  }
  return pub;
}

Ed25519KeyPair pairFrom(EVP_PKEY* k) {
  Ed25519KeyPair kp;
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(k, kp.private_key.data(), &n) != 1 || n != 32) {
    fail("ошибка чтения закрытого ключа Ed25519");
  }
  kp.public_key = rawPublic(k);
  std::copy(kp.public_key.begin(), kp.public_key.end(), kp.private_key.begin() + 32);
  return kp;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Refuses encrypted keys instead of prompting on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

Bio readBio(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) fail("нет памяти для PEM");
  return b;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
Sha1Digest Sha1(std::string_view data) { return digest<20>(EVP_sha1(), data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    fail("ошибка вычисления хеша");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256Hasher::Update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(ctx_, data, n) != 1) fail("ошибка вычисления хеша");
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 ||
      EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    fail("ошибка вычисления хеша");
  }
  return out;
}

void RandomFill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count: fill large buffers in pieces.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 1 << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      fail("генератор случайных чисел недоступен");
    }
    out = out.subspan(n);
  }
}

std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  RandomFill({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  return s;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) { return HexEncode(asText(data)); }

std::string HexDecode(std::string_view text) {
  auto val = [&](std::size_t i) {
    char c = text[i];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    auto u = static_cast<unsigned char>(c);
    char shown[16];
    std::snprintf(shown, sizeof shown, "U+%04X", u);
    std::string what = shown;
    if (u >= 0x20 && u < 0x7f) what += sprintf(" '%s'", std::string_view(&c, 1));
    throw errorf("invalid hex byte: %s", what);
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(2 * i);
    int lo = val(2 * i + 1);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    val(text.size() - 1);
    throw Error("odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view d) { return b64encode(d, kStdAlphabet, true); }
std::string Base64Encode(std::span<const std::uint8_t> d) { return Base64Encode(asText(d)); }
std::string Base64Decode(std::string_view t) { return b64decode(t, kStdAlphabet, true); }
std::string Base64RawEncode(std::string_view d) { return b64encode(d, kStdAlphabet, false); }
std::string Base64RawEncode(std::span<const std::uint8_t> d) { return Base64RawEncode(asText(d)); }
std::string Base64RawDecode(std::string_view t) { return b64decode(t, kStdAlphabet, false); }
std::string Base64URLRawEncode(std::string_view d) { return b64encode(d, kURLAlphabet, false); }
std::string Base64URLRawEncode(std::span<const std::uint8_t> d) {
  return Base64URLRawEncode(asText(d));
}
std::string Base64URLRawDecode(std::string_view t) { return b64decode(t, kURLAlphabet, false); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519KeyPair GenerateEd25519() {
  Ed25519Seed seed{};
  RandomFill(seed);
  Ed25519KeyPair kp = Ed25519FromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed) {
  Pkey k = privateFromSeed(seed.data());
  return pairFrom(k.get());
}

Ed25519PublicKey Ed25519PublicFromPrivate(const Ed25519PrivateKey& key) {
  Pkey k = privateFromSeed(key.data());
  return rawPublic(k.get());
}

Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  Pkey k = privateFromSeed(key.data());
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != sig.size()) {
    fail("ошибка подписи Ed25519");
  }
  return sig;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != 64) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = k && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
  return Ed25519Verify(key, message, asText(signature));
}

std::string Ed25519PrivateKeyToPEM(const Ed25519PrivateKey& key) {
  Pkey k = privateFromSeed(key.data());
  Bio b(BIO_new(BIO_s_mem()));
  if (!b ||
      PEM_write_bio_PrivateKey(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("ошибка записи ключа Ed25519 в PEM");
  }
  return bioText(b.get());
}

std::string Ed25519PublicKeyToPEM(const Ed25519PublicKey& key) {
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  Bio b(BIO_new(BIO_s_mem()));
  if (!k || !b || PEM_write_bio_PUBKEY(b.get(), k.get()) != 1) {
    fail("ошибка записи ключа Ed25519 в PEM");
  }
  return bioText(b.get());
}

Ed25519PrivateKey Ed25519PrivateKeyFromPEM(std::string_view pem) {
  Bio b = readBio(pem);
  Pkey k(PEM_read_bio_PrivateKey(b.get(), nullptr, noPassword, nullptr));
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) {
    fail("PEM не содержит закрытого ключа Ed25519");
  }
  return pairFrom(k.get()).private_key;
}

Ed25519PublicKey Ed25519PublicKeyFromPEM(std::string_view pem) {
  Bio b = readBio(pem);
  Pkey k(PEM_read_bio_PUBKEY(b.get(), nullptr, noPassword, nullptr));
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) {
    fail("PEM не содержит открытого ключа Ed25519");
  }
  return rawPublic(k.get());
}

}  // namespace korvanta::base
