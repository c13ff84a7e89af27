#include "auth/token.h"

namespace korvanta::auth {

Token NewToken() {
  Token t;
  t.Text = base::HexEncode(base::RandomBytes(32));
  t.Digest = TokenHash(t.Text);
  return t;
}

TokenDigest TokenHash(std::string_view token) { return base::Sha256(token); }

}  // namespace korvanta::auth
