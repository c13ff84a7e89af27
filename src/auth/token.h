// Session tokens: the client holds 64 lower-case hexadecimal characters;
// the server keeps only the SHA-256 of that text, so a leaked sessions table
// opens no session.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"

namespace korvanta::auth {

// The stored form of a token (the key of the sessions table).
using TokenDigest = base::Sha256Digest;

struct Token {
  std::string Text;   // handed to the client, never stored
  TokenDigest Digest;  // TokenHash(Text)
};

// 32 fresh random bytes as hex with their digest. Throws base::Error only
// when the random source fails.
Token NewToken();

// The stored form of a presented token; any text, unchecked.
TokenDigest TokenHash(std::string_view token);

}  // namespace korvanta::auth
