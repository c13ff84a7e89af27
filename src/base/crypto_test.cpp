#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "base/error.h"
#include "support/check.h"

namespace korvanta::base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> fromHex(std::string_view hex) {
  std::string b = HexDecode(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

TEST(DigestTest, KnownVectors) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string_view in;
    std::string_view sha256;
    std::string_view sha1;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 16));
    EXPECT_EQ(Sha256Hex(c.in), c.sha256);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.sha256);
    EXPECT_EQ(Sha1Hex(c.in), c.sha1);
    EXPECT_EQ(HexEncode(Sha1(c.in)), c.sha1);
  }
}

TEST(DigestTest, HasherInPiecesMatchesWholeAndStartsOver) {
  const std::string million(1000000, 'a');
  Sha256Hasher h;
  // Uneven pieces cross the 64-byte block boundary in every position.
  std::size_t off = 0, step = 1;
  while (off < million.size()) {
    std::size_t n = std::min(step, million.size() - off);
    h.Update(std::string_view(million).substr(off, n));
    off += n;
    step = step * 7 % 1013 + 1;
  }
  EXPECT_EQ(HexEncode(h.Final()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  h.Update("ab", 2);
  h.Update("c");
  EXPECT_EQ(HexEncode(h.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h.Final(), Sha256(""));
}

TEST(RandomTest, BytesDiffer) {
  EXPECT_TRUE(RandomBytes(0).empty());
  std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(HexTest, RoundTripAndRefusals) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
  EXPECT_EQ(HexDecode("00017f80ff"), std::string("\x00\x01\x7f\x80\xff", 5));
  EXPECT_EQ(HexDecode("ABcdEf"), "\xab\xcd\xef");
  EXPECT_EQ(HexDecode(""), "");

  struct Case {
    std::string_view in;
    std::string_view message;
  };
  const Case cases[] = {
      {"abc", "odd length hex string"},
      {"0", "odd length hex string"},
      {"zz", "invalid hex byte: U+007A 'z'"},
      {"abg", "invalid hex byte: U+0067 'g'"},  // a bad digit wins over the length
      {"0 ", "invalid hex byte: U+0020 ' '"},
      {std::string_view("0\x01", 2), "invalid hex byte: U+0001"},
      {"0\xd0", "invalid hex byte: U+00D0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(testing::ErrorOf([&] { HexDecode(c.in); }), c.message);
  }
}

TEST(Base64Test, EncodeVectors) {
  struct Case {
    std::string_view in, std, raw, url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
      {std::string_view("\x00\x00\x00\x00", 4), "AAAAAA==", "AAAAAA", "AAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64RawEncode(c.in), c.raw);
    EXPECT_EQ(Base64URLRawEncode(c.in), c.url);
    EXPECT_EQ(Base64Decode(c.std), c.in);
    EXPECT_EQ(Base64RawDecode(c.raw), c.in);
    EXPECT_EQ(Base64URLRawDecode(c.url), c.in);
  }
  const std::uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(std::span<const std::uint8_t>(bytes)), "+/8=");
}

TEST(Base64Test, DecodersAreStrict) {
  using Decode = std::string (*)(std::string_view);
  struct Case {
    const char* name;
    Decode decode;
    std::string_view in;
    std::string_view message;
  };
  const Case cases[] = {
      {"std", Base64Decode, "Zg", "illegal base64 data at input byte 0"},
      {"std", Base64Decode, "Zg=", "illegal base64 data at input byte 0"},
      {"std", Base64Decode, "Zm9vYg", "illegal base64 data at input byte 4"},
      {"std", Base64Decode, "Zh==", "illegal base64 data at input byte 1"},   // stray low bits
      {"std", Base64Decode, "Zm9=", "illegal base64 data at input byte 2"},   // stray low bits
      {"std", Base64Decode, "Z===", "illegal base64 data at input byte 1"},
      {"std", Base64Decode, "====", "illegal base64 data at input byte 0"},
      {"std", Base64Decode, "Zg==Zg==", "illegal base64 data at input byte 2"},
      {"std", Base64Decode, "Zm9\nYmFy", "illegal base64 data at input byte 3"},
      {"std", Base64Decode, "Zm9 ", "illegal base64 data at input byte 3"},
      {"std", Base64Decode, "-_8=", "illegal base64 data at input byte 0"},
      {"raw", Base64RawDecode, "Zg==", "illegal base64 data at input byte 2"},
      {"raw", Base64RawDecode, "Z", "illegal base64 data at input byte 0"},
      {"raw", Base64RawDecode, "Zm9vY", "illegal base64 data at input byte 4"},
      {"raw", Base64RawDecode, "Zh", "illegal base64 data at input byte 1"},
      {"raw", Base64RawDecode, "-_8", "illegal base64 data at input byte 0"},
      {"url", Base64URLRawDecode, "+/8", "illegal base64 data at input byte 0"},
      {"url", Base64URLRawDecode, "Zm8=", "illegal base64 data at input byte 3"},
      {"url", Base64URLRawDecode, "-_9", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.in));
    EXPECT_EQ(testing::ErrorOf([&] { c.decode(c.in); }), c.message);
  }
}

TEST(ConstantTimeEqualTest, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  std::string_view seed, pub, message, sig;
};
const Ed25519Vector kEdVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, KnownVectors) {
  for (const auto& v : kEdVectors) {
    SCOPED_TRACE(v.pub);
    Ed25519KeyPair kp = Ed25519FromSeed(fromHex<32>(v.seed));
    EXPECT_EQ(HexEncode(kp.public_key), v.pub);
    EXPECT_EQ(HexEncode(kp.private_key), std::string(v.seed) + std::string(v.pub));
    EXPECT_EQ(Ed25519PublicFromPrivate(kp.private_key), kp.public_key);

    std::string msg = HexDecode(v.message);
    Ed25519Signature sig = Ed25519Sign(kp.private_key, msg);
    EXPECT_EQ(HexEncode(sig), v.sig);
    EXPECT_TRUE(Ed25519Verify(kp.public_key, msg, sig));
  }
}

TEST(Ed25519Test, VerifyRefusesAlteredInput) {
  const auto& v = kEdVectors[1];
  auto pub = fromHex<32>(v.pub);
  std::string msg = HexDecode(v.message);
  std::string sig = HexDecode(v.sig);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  std::string bad_sig = sig;
  bad_sig[10] ^= 1;
  auto other_pub = fromHex<32>(kEdVectors[0].pub);
  EXPECT_FALSE(Ed25519Verify(pub, msg, bad_sig));
  EXPECT_FALSE(Ed25519Verify(pub, "\x73", sig));
  EXPECT_FALSE(Ed25519Verify(other_pub, msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig + std::string(1, '\0')));
  EXPECT_FALSE(Ed25519Verify(pub, msg, ""));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Ed25519Test, GeneratedPairsSignAndDiffer) {
  Ed25519KeyPair a = GenerateEd25519(), b = GenerateEd25519();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(Ed25519PublicFromPrivate(a.private_key), a.public_key);
  auto sig = Ed25519Sign(a.private_key, "manifest");
  EXPECT_TRUE(Ed25519Verify(a.public_key, "manifest", sig));
  EXPECT_FALSE(Ed25519Verify(b.public_key, "manifest", sig));
}

TEST(Ed25519Test, PemForms) {
  const auto& v = kEdVectors[0];
  Ed25519KeyPair kp = Ed25519FromSeed(fromHex<32>(v.seed));
  // PKCS #8 and SubjectPublicKeyInfo DER for Ed25519 are a fixed prefix and
  // the raw key.
  std::string priv_pem = "-----BEGIN PRIVATE KEY-----\n" +
                         Base64Encode(HexDecode("302e020100300506032b657004220420") +
                                      HexDecode(v.seed)) +
                         "\n-----END PRIVATE KEY-----\n";
  std::string pub_pem = "-----BEGIN PUBLIC KEY-----\n" +
                        Base64Encode(HexDecode("302a300506032b6570032100") + HexDecode(v.pub)) +
                        "\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ(Ed25519PrivateKeyToPEM(kp.private_key), priv_pem);
  EXPECT_EQ(Ed25519PublicKeyToPEM(kp.public_key), pub_pem);
  EXPECT_EQ(Ed25519PrivateKeyFromPEM(priv_pem), kp.private_key);
  EXPECT_EQ(Ed25519PublicKeyFromPEM(pub_pem), kp.public_key);

  EXPECT_EQ(testing::ErrorOf([&] { Ed25519PrivateKeyFromPEM(pub_pem); }),
            "PEM не содержит закрытого ключа Ed25519");
  EXPECT_EQ(testing::ErrorOf([&] { Ed25519PublicKeyFromPEM(priv_pem); }),
            "PEM не содержит открытого ключа Ed25519");
  EXPECT_EQ(testing::ErrorOf([&] { Ed25519PrivateKeyFromPEM("не PEM"); }),
            "PEM не содержит закрытого ключа Ed25519");
  // An encrypted key is refused without asking for a pass phrase.
  EXPECT_EQ(testing::ErrorOf([&] {
              Ed25519PrivateKeyFromPEM(
                  "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                  "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAg1U4iuLw4pQgICCAAw\n"
                  "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEGgOlCU+5S4B7jW4dQs1R4cEQBfo\n"
                  "xuh7uKdtoGT3RamMO5b0Cg0jln+DjYKbstTEx1yzsGYhcTSiX7VwPW7tiarVT7gH\n"
                  "Lh0lyN0GlYSgKUFWdII=\n"
                  "-----END ENCRYPTED PRIVATE KEY-----\n");
            }),
            "PEM не содержит закрытого ключа Ed25519");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace korvanta::base
