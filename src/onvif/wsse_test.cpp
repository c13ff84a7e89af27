#include "onvif/wsse.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "onvif/xml.h"

namespace korvanta::onvif {
namespace {

std::string nonce16() {
  std::string n;
  for (int i = 0; i < 16; ++i) n += static_cast<char>(i);
  return n;
}

TEST(PasswordDigest, KnownVectors) {
  // As `openssl dgst -sha1 -binary | base64` over nonce, created, password.
  const std::string created = "2024-01-02T03:04:05.678Z";
  EXPECT_EQ(PasswordDigest(nonce16(), created, "secret"), "nUNd90x7EevKoxM4d43eHS7ITgk=");
  EXPECT_EQ(PasswordDigest(nonce16(), created, ""), "iAAgvLvUDjsFkUu81sJciwNBUzM=");
}

TEST(CreatedText, MillisecondsInUTC) {
  struct Case {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {base::Time::FromUTC(2024, 1, 2, 3, 4, 5).UnixNano() + 678'900'000, "2024-01-02T03:04:05.678Z"},
      {base::Time::FromUTC(1999, 12, 31, 23, 59, 59).UnixNano(), "1999-12-31T23:59:59.000Z"},
      {base::Time::FromUTC(2030, 6, 1).UnixNano() + 1'000'000, "2030-06-01T00:00:00.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(CreatedText(base::Time::FromUnixNano(c.ns)), c.want);
}

TEST(NewToken, FreshNonceAndMatchingDigest) {
  UsernameToken a = NewToken("admin", "pw"), b = NewToken("admin", "pw");
  EXPECT_EQ(a.Nonce.size(), 16u);
  EXPECT_NE(a.Nonce, b.Nonce);
  EXPECT_EQ(a.Digest, PasswordDigest(a.Nonce, a.Created, "pw"));
  EXPECT_EQ(a.Created.size(), 24u);
  EXPECT_EQ(a.Created.back(), 'Z');
}

TEST(SecurityElement, EscapesTheUserAndCarriesEveryPart) {
  UsernameToken t = MakeToken("a<&\"b", "secret", nonce16(), "2024-01-02T03:04:05.678Z");
  std::string x = "<e xmlns:s=\"" + std::string("http://www.w3.org/2003/05/soap-envelope") +
                  "\">" + SecurityElement(t) + "</e>";
  Strict r = ReadStrict(x);
  ASSERT_FALSE(r.err) << x;
  std::map<std::string, std::string> text;
  std::string cur;
  for (const Token& tk : r.tokens) {
    if (tk.kind == Token::Start) cur = Local(tk.name);
    if (tk.kind == Token::Text) text[cur] += tk.text;
    if (tk.kind != Token::Start) continue;
    if (cur == "password") {
      EXPECT_EQ(Attr(tk, "Type"), kPasswordDigestType);
    } else if (cur == "nonce") {
      EXPECT_EQ(Attr(tk, "EncodingType"), kBase64EncodingType);
    } else if (cur == "security") {
      EXPECT_EQ(Attr(tk, "mustUnderstand"), "1");
    }
  }
  EXPECT_EQ(text["username"], "a<&\"b");
  EXPECT_EQ(text["password"], "nUNd90x7EevKoxM4d43eHS7ITgk=");
  EXPECT_EQ(base::Base64Decode(text["nonce"]), nonce16());
  EXPECT_EQ(text["created"], "2024-01-02T03:04:05.678Z");
}

}  // namespace
}  // namespace korvanta::onvif
