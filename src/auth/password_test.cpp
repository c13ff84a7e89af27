#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/async.h"
#include "base/asio.h"

namespace korvanta::auth {
namespace {

// Made by Debian's argon2 tool (`argon2 <salt> -id -t .. -m .. -p 4 -l 32 -e`,
// leading "$" removed).
constexpr std::string_view kToolStandard =
    "argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQxNmJ5dGVzIQ$"
    "hMXY1yf3kXc8TRO+Qc4PpJ8QePsKz3LWC/xl16j1Cag";  // "pw"
// The smallest memory four lanes allow, so mutations of it are cheap to
// derive if a check were missing.
constexpr std::string_view kToolSmall =
    "argon2id$v=19$m=32,t=1,p=4$c29tZXNhbHQxNmJ5dGVzIQ$"
    "UTfszq+sUdIOQJPofVVq1h8LZu05SEv08mK7+4CF4ZI";
constexpr std::string_view kSmallPassword = "пароль с пробелом";

TEST(Password, HashFromOtherToolVerifies) {
  EXPECT_TRUE(VerifyPassword("pw", kToolStandard));
  EXPECT_FALSE(VerifyPassword("pW", kToolStandard));
  EXPECT_FALSE(VerifyPassword("pw ", kToolStandard));
  EXPECT_TRUE(VerifyPassword(kSmallPassword, kToolSmall));
  EXPECT_FALSE(VerifyPassword("пароль с пробелом ", kToolSmall));
}

// The standard parameters for one test (test programs start with cheap ones).
struct StandardParams {
  StandardParams() { detail::SetHashParamsForTests(kArgonMemoryKiB, kArgonPasses, kArgonLanes); }
  ~StandardParams() { detail::SetHashParamsForTests(256, 1, 1); }
};

TEST(Password, HashRoundTripAndForm) {
  const StandardParams standard;
  // Any bytes: the empty text and an inner NUL included.
  for (std::string pw : {std::string(), std::string("п\0x", 4)}) {
    SCOPED_TRACE(pw);
    std::string h1 = HashPassword(pw);
    std::string h2 = HashPassword(pw);
    const std::string prefix = "argon2id$v=19$m=65536,t=3,p=4$";
    ASSERT_EQ(h1.substr(0, prefix.size()), prefix);
    // 22 characters of salt, "$", 43 of key.
    EXPECT_EQ(h1.size(), prefix.size() + 22 + 1 + 43);
    EXPECT_EQ(h1[prefix.size() + 22], '$');
    EXPECT_NE(h1, h2);
    EXPECT_NE(h1.substr(prefix.size(), 22), h2.substr(prefix.size(), 22));
    EXPECT_TRUE(VerifyPassword(pw, h1));
    EXPECT_TRUE(VerifyPassword(pw, h2));
    EXPECT_FALSE(VerifyPassword(pw + "x", h1));
  }
}

TEST(Password, DummyHashIsStandardAndWellFormed) {
  const std::string prefix = "argon2id$v=19$m=65536,t=3,p=4$";
  ASSERT_EQ(DummyHash().substr(0, prefix.size()), prefix);
  // Well formed means it costs a real derivation.
  auto before = detail::DerivationCount();
  EXPECT_FALSE(VerifyPassword("pw", DummyHash()));
  EXPECT_EQ(detail::DerivationCount(), before + 1);
}

std::string replaced(std::string_view s, std::string_view from, std::string_view to) {
  std::string out(s);
  auto pos = out.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) out.replace(pos, from.size(), to);
  return out;
}

TEST(Password, MalformedHashesAreRefusedBeforeDeriving) {
  const std::string base(kToolSmall);
  std::string longText = base;
  longText.resize(257, 'A');
  struct Case {
    const char* name;
    std::string hash;
  };
  const Case cases[] = {
      {"six fields", "$" + base},
      {"trailing field", base + "$"},
      {"four fields", base.substr(0, base.rfind('$'))},
      {"empty", ""},
      {"other variant", replaced(base, "argon2id$", "argon2i$")},
      {"other version", replaced(base, "v=19", "v=16")},
      {"padded salt", replaced(base, "IQ$", "IQ==$")},
      {"padded key", base + "="},
      {"lanes 5", replaced(base, "p=4", "p=5")},
      {"lanes 0", replaced(base, "p=4", "p=0")},
      {"lanes over a byte", replaced(base, "p=4", "p=260")},
      {"passes 4", replaced(base, "t=1", "t=4")},
      {"passes 0", replaced(base, "t=1", "t=0")},
      {"memory 65537", replaced(base, "m=32", "m=65537")},
      {"memory below 8 per lane", replaced(base, "m=32", "m=31")},
      {"leading zero", replaced(base, "m=32", "m=032")},
      {"blank", replaced(base, "m=32", "m= 32")},
      {"sign", replaced(base, "t=1", "t=+1")},
      {"trailing character", replaced(base, "p=4", "p=4 ")},
      {"swapped order", replaced(base, "m=32,t=1", "t=1,m=32")},
      {"short salt", replaced(base, "c29tZXNhbHQxNmJ5dGVzIQ", "c29tZXNhbHQxNmJ5dGVz")},
      {"short key", base.substr(0, base.size() - 2)},
      {"foreign character", replaced(base, "+4CF4ZI", "-4CF4ZI")},
      {"257 bytes", longText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = detail::DerivationCount();
    EXPECT_FALSE(VerifyPassword(kSmallPassword, c.hash));
    EXPECT_EQ(detail::DerivationCount(), before) << c.hash;
  }
  // The unchanged text does derive and match, so the refusals above are
  // the checks' own.
  auto before = detail::DerivationCount();
  EXPECT_TRUE(VerifyPassword(kSmallPassword, base));
  EXPECT_EQ(detail::DerivationCount(), before + 1);
}

TEST(Password, AsyncRunsOnBlockingPool) {
  std::string h = base::RunSync(HashPasswordAsync("на пуле"));
  EXPECT_TRUE(base::RunSync(VerifyPasswordAsync("на пуле", h)));
  EXPECT_FALSE(base::RunSync(VerifyPasswordAsync("не то", h)));
}

}  // namespace
}  // namespace korvanta::auth
