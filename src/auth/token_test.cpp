#include "auth/token.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"

namespace korvanta::auth {
namespace {

TEST(Token, NewTokenIsHexWithItsDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Token t = NewToken();
    ASSERT_EQ(t.Text.size(), 64u);
    EXPECT_EQ(t.Text.find_first_not_of("0123456789abcdef"), std::string::npos) << t.Text;
    EXPECT_EQ(t.Digest, TokenHash(t.Text));
    // The digest is of the text, not of the raw bytes.
    EXPECT_NE(t.Digest, base::Sha256(base::HexDecode(t.Text)));
    EXPECT_TRUE(seen.insert(t.Text).second);
  }
}

TEST(Token, DigestMatchesOpenssl) {
  // printf %s "$token" | openssl dgst -sha256
  struct {
    const char* token;
    const char* digest;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e"},
      {"not a token", "7038d017c27b8ab3cf8fc921d56089e6b80e4c7b8186ceffcd9524a7b922be81"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(TokenHash(c.token)), c.digest);
}

}  // namespace
}  // namespace korvanta::auth
