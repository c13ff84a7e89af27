#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "base/error.h"

namespace korvanta::base {
namespace {

constexpr std::string_view kCanon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUIDTest, ParseAcceptsEveryTextualForm) {
  const std::string_view accepted[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6Ba7B810-9dAd-11d1-80b4-00c04fd430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (auto s : accepted) {
    SCOPED_TRACE(s);
    EXPECT_EQ(UUID::Parse(s).ToString(), kCanon);
    ASSERT_TRUE(UUID::TryParse(s).has_value());
    EXPECT_EQ(*UUID::TryParse(s), UUID::Parse(kCanon));
  }
}

TEST(UUIDTest, ParseRefusesWithMessage) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "invalid UUID length: 37"},
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID length: 37"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
      {"6ba7b8109dad11d180b400c04fd430c", "invalid UUID length: 31"},
      {"6ba7b810_9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cx", "invalid UUID format"},
      {"6ba7b8109dad11d1-0b400c04fd430c8", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuid:6ba7b810+9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"URN:UUID:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_FALSE(UUID::TryParse(c.in).has_value());
    try {
      UUID::Parse(c.in);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(UUIDTest, NewV4IsRandomVersion4) {
  std::set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u = UUID::NewV4();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);  // RFC 4122 variant
    EXPECT_FALSE(u.IsNil());
    EXPECT_EQ(UUID::Parse(u.ToString()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTest, NilOrderAndHash) {
  UUID nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(UUID::Parse("00000000000000000000000000000000"), nil);

  // Ordering follows the bytes, most significant first.
  UUID a = UUID::Parse("00000000-0000-0000-0000-0000000000ff");
  UUID b = UUID::Parse("00000000-0000-0000-0000-000000000100");
  UUID c = UUID::Parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(nil, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(a, b);

  std::unordered_set<UUID> set{a, b, c, UUID::Parse("{00000000-0000-0000-0000-0000000000FF}")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(UUID::Parse("urn:uuid:01000000-0000-0000-0000-000000000000")));
}

}  // namespace
}  // namespace korvanta::base
