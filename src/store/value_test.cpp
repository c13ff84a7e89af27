#include "store/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"

namespace korvanta::store {
namespace {

using base::Time;

TEST(StoreTimeText, DecodesServerForms) {
  struct Case {
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"2026-03-15 10:00:00.123456+00", Time::FromUTC(2026, 3, 15, 10, 0, 0, 123456000)},
      {"2026-03-15 10:00:00+00", Time::FromUTC(2026, 3, 15, 10)},
      {"2026-03-15 15:30:00.5+05:30", Time::FromUTC(2026, 3, 15, 10, 0, 0, 500000000)},
      {"2026-03-15 07:00:00-03", Time::FromUTC(2026, 3, 15, 10)},
      {"1890-01-01 02:30:17+02:30:17", Time::FromUTC(1890, 1, 1, 0, 0, 0)},
      {"2026-03-15T10:00:00Z", Time::FromUTC(2026, 3, 15, 10)},
      {"2026-03-15 10:00:00", Time::FromUTC(2026, 3, 15, 10)},
      {"2026-03-15", Time::FromUTC(2026, 3, 15)},
      {"1969-12-31 23:59:59.999999+00", Time::FromUnixNano(-1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DecodeTime(c.text), c.want) << c.text;
  }
}

TEST(StoreTimeText, RefusesOtherText) {
  for (const char* bad : {"", "infinity", "-infinity", "2026-3-15 10:00:00+00",
                          "2026-03-15 10:00:00+", "2026-03-15 10:00:00 BC", "2026-13-01",
                          "2026-03-15 10:00:00.+00", "2026-03-15 10:00", "abcd-ef-gh"}) {
    EXPECT_THROW(detail::DecodeTime(bad), base::Error) << bad;
  }
}

TEST(StoreTimeText, EncodesUTCTruncatedToMicroseconds) {
  EXPECT_EQ(detail::EncodeTime(Time::FromUTC(2026, 3, 15, 10, 0, 0, 123456789)),
            "2026-03-15 10:00:00.123456+00");
  EXPECT_EQ(detail::EncodeTime(Time::FromUnixNano(-1)), "1969-12-31 23:59:59.999999+00");
  // What goes out reads back as the same instant, less the nanoseconds.
  Time t = Time::FromUTC(2031, 12, 31, 23, 59, 59, 999999999);
  EXPECT_EQ(detail::DecodeTime(detail::EncodeTime(t)), t.TruncateMicro());
}

TEST(StoreScalarText, ConvertsOrNamesTheTarget) {
  std::int32_t i32 = 0;
  Codec<std::int32_t>::Decode("-2147483648", i32);
  EXPECT_EQ(i32, INT32_MIN);
  std::int64_t i64 = 0;
  Codec<std::int64_t>::Decode("9223372036854775807", i64);
  EXPECT_EQ(i64, INT64_MAX);
  std::int16_t i16 = 0;

  struct Bad {
    std::string text;
    std::function<void(std::string_view)> decode;
    const char* message;
  };
  const Bad bad[] = {
      {"2147483648", [&](std::string_view s) { Codec<std::int32_t>::Decode(s, i32); },
       "cannot convert \"2147483648\" to int32"},
      {"12.5", [&](std::string_view s) { Codec<std::int64_t>::Decode(s, i64); },
       "cannot convert \"12.5\" to int64"},
      {"", [&](std::string_view s) { Codec<std::int64_t>::Decode(s, i64); },
       "cannot convert \"\" to int64"},
      {"40000", [&](std::string_view s) { Codec<std::int16_t>::Decode(s, i16); },
       "cannot convert \"40000\" to int16"},
      {"yes", [](std::string_view s) { bool b; Codec<bool>::Decode(s, b); },
       "cannot convert \"yes\" to bool"},
      {"1.5x", [](std::string_view s) { double d; Codec<double>::Decode(s, d); },
       "cannot convert \"1.5x\" to float64"},
  };
  for (const auto& b : bad) {
    try {
      b.decode(b.text);
      ADD_FAILURE() << "no error for " << b.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(StoreScalarText, DoublesKeepEveryValue) {
  for (double d : {0.1, -1e300, 5e-324, 1.0 / 3, HUGE_VAL, -HUGE_VAL}) {
    double back = 0;
    Codec<double>::Decode(*Codec<double>::Encode(d).value, back);
    EXPECT_EQ(back, d);
  }
  double nan = 0;
  Codec<double>::Decode(*Codec<double>::Encode(std::nan("")).value, nan);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(StoreArrayText, QuotesEveryElement) {
  std::vector<std::string> v = {"a", "b\"c", "d\\e", "f,g", "", "NULL", "{x}"};
  Param p = Codec<std::vector<std::string>>::Encode(v);
  EXPECT_EQ(*p.value, R"({"a","b\"c","d\\e","f,g","","NULL","{x}"})");
  std::vector<std::string> back;
  Codec<std::vector<std::string>>::Decode(*p.value, back);
  EXPECT_EQ(back, v);

  std::vector<std::optional<std::int64_t>> ints = {1, std::nullopt, -3};
  EXPECT_EQ(*Codec<decltype(ints)>::Encode(ints).value, R"({"1",NULL,"-3"})");
}

TEST(StoreArrayText, SplitsServerOutput) {
  struct Case {
    const char* text;
    std::vector<std::optional<std::string>> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"a b",NULL,"NULL",""})", {"a b", std::nullopt, "NULL", ""}},
      {R"({"q\"uote","back\\slash"})", {"q\"uote", "back\\slash"}},
      {"[0:1]={1,2}", {"1", "2"}},
      {"{привет,мир}", {"привет", "мир"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SplitArray(c.text), c.want) << c.text;
  }
  for (const char* bad : {"", "a,b", "{a,b", "{\"a}", "{{1,2},{3,4}}", "{a}x", "{a,}"}) {
    EXPECT_THROW(detail::SplitArray(bad), base::Error) << bad;
  }
  std::vector<std::string> strict;
  EXPECT_THROW(Codec<std::vector<std::string>>::Decode("{a,NULL}", strict), base::Error);
}

TEST(StoreByteaText, DecodesHexOnly) {
  EXPECT_EQ(detail::DecodeBytea("\\x"), Bytes{});
  EXPECT_EQ(detail::DecodeBytea("\\x00ff7F"), (Bytes{0x00, 0xff, 0x7f}));
  for (const char* bad : {"", "abc", "\\x0", "\\xzz", "\\000"}) {
    EXPECT_THROW(detail::DecodeBytea(bad), base::Error) << bad;
  }
  Param p = Codec<Bytes>::Encode(Bytes{0, 1, 2});
  EXPECT_TRUE(p.binary);
  EXPECT_EQ(p.oid, kOidBytea);
  EXPECT_EQ(p.value->size(), 3u);
}

TEST(StoreArgs, EmptyOptionalIsNullOfItsType) {
  Args a = Args::Of(std::optional<Bytes>{}, std::optional<std::string>{"x"}, nullptr, "lit");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_FALSE(a.params()[0].value.has_value());
  EXPECT_EQ(a.params()[0].oid, kOidBytea);
  EXPECT_EQ(a.params()[1].value, "x");
  EXPECT_FALSE(a.params()[2].value.has_value());
  EXPECT_EQ(a.params()[3].value, "lit");
}

}  // namespace
}  // namespace korvanta::store
