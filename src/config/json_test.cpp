#include "config/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvanta::config {
namespace {

TEST(ValueJSON, Decode) {
  struct Case {
    std::string text;
    Value want;
  };
  const std::vector<Case> cases = {
      {"30", Value(30)},
      {"-35", Value(-35)},
      {"30.0", Value(30.0)},
      {"1e3", Value(1000.0)},
      {"18446744073709551615", Value(18446744073709551615ull)},
      {"true", Value(true)},
      {"null", Value()},
      {R"("tcp")", Value("tcp")},
      {"[1, 2]", Value::Array("[1,2]")},
      {R"({"a": 1})", Value::Object(R"({"a":1})")},
  };
  for (const auto& c : cases) {
    Value got = DecodeValue(c.text);
    EXPECT_EQ(got, c.want) << c.text << " gave " << got.V() << " (" << got.TypeName() << ")";
  }
  EXPECT_THROW(DecodeValue("{"), base::Error);
}

TEST(ValueJSON, Encode) {
  struct Case {
    Value in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value(5.0), "5"},  // a whole double is stored without a fraction
      {Value(0.1), "0.1"},
      {Value(-35), "-35"},
      {Value(true), "true"},
      {Value(""), R"("")"},
      {Value("a<b"), R"("a\u003cb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeValue(c.in), c.want) << c.in.V();
  EXPECT_THROW(EncodeValue(Value(std::nan(""))), base::Error);
}

// What is stored for a parameter reads back as the same canonical value.
TEST(ValueJSON, StoredDefaultsReadBack) {
  for (const Param& p : All()) {
    const Value& d = Default(p.Key);
    EXPECT_EQ(p.Normalize(DecodeValue(EncodeValue(d))), d) << p.Key;
  }
}

}  // namespace
}  // namespace korvanta::config
