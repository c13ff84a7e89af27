#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvanta::base {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void expect_all(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(FormatV, DoublesInShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  expect_all({
      {format_v(2e6), "2e+06"},
      {format_v(1048576), "1.048576e+06"},
      {format_v(1234567), "1.234567e+06"},
      {format_v(999999), "999999"},
      {format_v(123456.5), "123456.5"},
      {format_v(100000), "100000"},
      {format_v(30.5), "30.5"},
      {format_v(-2.5), "-2.5"},
      {format_v(0.1), "0.1"},
      {format_v(1.0 / 3), "0.3333333333333333"},
      {format_v(0.0001), "0.0001"},
      {format_v(0.00001), "1e-05"},
      {format_v(0.000123), "0.000123"},
      {format_v(1.5e300), "1.5e+300"},
      {format_v(1e21), "1e+21"},
      {format_v(5e-324), "5e-324"},
      {format_v(1.7976931348623157e308), "1.7976931348623157e+308"},
      {format_v(0.0), "0"},
      {format_v(-0.0), "-0"},
      {format_v(std::nan("")), "NaN"},
      {format_v(inf), "+Inf"},
      {format_v(-inf), "-Inf"},
  });
}

TEST(FormatFloat, PlainAndExponentLayouts) {
  expect_all({
      {format_float(1e21, 'f'), "1000000000000000000000"},
      {format_float(1e-7, 'f'), "0.0000001"},
      {format_float(123.25, 'f'), "123.25"},
      {format_float(-0.0, 'f'), "-0"},
      {format_float(1.5e-7, 'e'), "1.5e-07"},
      {format_float(123, 'e'), "1.23e+02"},
      {format_float(1e100, 'e'), "1e+100"},
      {format_float(0, 'e'), "0e+00"},
      {format_float(-1e21, 'g'), "-1e+21"},
  });
}

TEST(Sprintf, VerbsByKind) {
  const std::exception_ptr none;
  const std::runtime_error boom("boom");
  expect_all({
      {sprintf("%v|%v|%v|%v", 42, true, "abc", nullptr), "42|true|abc|<nil>"},
      {sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {sprintf("%v|%v", boom, none), "boom|<nil>"},
      {sprintf("должно быть не меньше %v", 2e6), "должно быть не меньше 2e+06"},
      {sprintf("%d|%d", -7, std::numeric_limits<unsigned long long>::max()),
       "-7|18446744073709551615"},
      {sprintf("%d of %d", std::int64_t{-9223372036854775807 - 1}, 3u),
       "-9223372036854775808 of 3"},
      {sprintf("%s|%s|%s", "текст", std::string("str"), boom), "текст|str|boom"},
      {sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {sprintf("%q|%q", boom, std::string_view("x\ny")), "\"boom\"|\"x\\ny\""},
      {sprintf("недопустимый режим %q в позиции %d", 'x', 5), "недопустимый режим 'x' в позиции 5"},
      {sprintf("%q", static_cast<char>(0xe9)), "'é'"},
      {sprintf("%T|%T|%T|%T|%T|%T|%T", "s", true, nullptr, 1.5, 1, 1u, boom),
       "string|bool|<nil>|float64|int|uint|error"},
      {sprintf("%t|%c|%c", false, 0x44f, -1), "false|я|\uFFFD"},
      {sprintf("%x|%X|%x|%x", 255, 255, -255, "hi"), "ff|FF|-ff|6869"},
      {sprintf("%.2f|%.9f|%f|%e|%g|%.3g", 3.14159, 1.5, 0.5, 1e6, 25.0, 1234.5),
       "3.14|1.500000000|0.500000|1.000000e+06|25|1.23e+03"},
      {sprintf("%f|%.1f", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf|NaN"},
      {sprintf("%d%%", 50), "50%"},
  });
}

TEST(Sprintf, FlagsWidthAndPrecision) {
  expect_all({
      {sprintf("[%5d][%-5d][%05d][%+d]", 42, 42, -42, 5), "[   42][42   ][-0042][+5]"},
      {sprintf("[%4s][%-4s]", "яя", "яя"), "[  яя][яя  ]"},
      {sprintf("[%.3s][%.2q]", "привет", "abc"), "[при][\"ab\"]"},
      {sprintf("[%06.2f][%+.1f][%08v]", 3.14159, 2.0, -1.5), "[003.14][+2.0][-00001.5]"},
      {sprintf("[%5v][%05f]", std::nan(""), -std::numeric_limits<double>::infinity()),
       "[  NaN][ -Inf]"},
      {sprintf("[%.3d]", 7), "[007]"},
  });
}

TEST(Sprintf, MisfitsAndMissingArguments) {
  const std::exception_ptr none;
  expect_all({
      {sprintf("%d", "abc"), "%!d(string=abc)"},
      {sprintf("%d|%d|%d", 2.5, true, nullptr), "%!d(float64=2.5)|%!d(bool=true)|%!d(<nil>)"},
      {sprintf("%s|%s", 5, 1e6), "%!s(int=5)|%!s(float64=1e+06)"},
      {sprintf("%d", std::runtime_error("bad")), "%!d(error=bad)"},
      {sprintf("%w|%w", "abc", none), "%!w(string=abc)|%!w(<nil>)"},
      {sprintf("%z|%ж", 5, 6), "%!z(int=5)|%!ж(int=6)"},
      {sprintf("%v %d", 1), "1 %!d(MISSING)"},
      {sprintf("%q"), "%!q(MISSING)"},
      {sprintf("%d", 1, 2), "1"},
      {sprintf("100%"), "100%!(NOVERB)"},
      {sprintf("%-"), "%!(NOVERB)"},
  });
}

TEST(Quote, TextEscapes) {
  expect_all({
      {quote(""), R"("")"},
      {quote("abc"), R"("abc")"},
      {quote("a\"b\\c'd"), R"("a\"b\\c'd")"},
      {quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {quote(std::string("\x00\x01\x1f\x7f", 4)), R"("\x00\x01\x1f\x7f")"},
      {quote("неверное время"), R"("неверное время")"},
      {quote("é😀\uFFFD"), "\"é😀\uFFFD\""},
      // Not printable: C1 control, no-break space, soft hyphen, line
      // separator, an unassigned code, a tag character.
      {quote("\u0085\u00a0\u00ad\u2028\u0378"), R"("\u0085\u00a0\u00ad\u2028\u0378")"},
      {quote("\U000e0001"), R"("\U000e0001")"},
      // Bytes that are no valid UTF-8 are shown one by one.
      {quote("\xff"), R"("\xff")"},
      {quote("\x80z"), R"("\x80z")"},
      {quote("\xe2\x82"
             "a"),
       R"("\xe2\x82a")"},
      {quote("\xe2\x82"), R"("\xe2\x82")"},
      {quote("\xc0\xaf"), R"("\xc0\xaf")"},
      {quote("\xe0\x80\xaf"), R"("\xe0\x80\xaf")"},
      {quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},
      {quote("\xf0\x9f\x98"), R"("\xf0\x9f\x98")"},
  });
}

TEST(Quote, Runes) {
  expect_all({
      {quote_rune('x'), "'x'"},
      {quote_rune('\''), R"('\'')"},
      {quote_rune('"'), R"('"')"},
      {quote_rune('\\'), R"('\\')"},
      {quote_rune('\n'), R"('\n')"},
      {quote_rune(0), R"('\x00')"},
      {quote_rune(0xad), R"('\u00ad')"},
      {quote_rune(0x1f600), "'😀'"},
      {quote_rune(-1), "'\uFFFD'"},
      {quote_rune(0xd800), "'\uFFFD'"},
      {quote_rune(0x110000), "'\uFFFD'"},
  });
}

TEST(Utf8, DecodeAndAppend) {
  struct {
    std::string in;
    char32_t r;
    int width;
  } cases[] = {
      {"a", U'a', 1},
      {"я!", U'я', 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc1\xbf", 0xfffd, 1},
      {"\xf5\x80\x80\x80", 0xfffd, 1},
      {"\xe2\x28\xa1", 0xfffd, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decode_rune(c.in);
    EXPECT_EQ(r.r, c.r) << quote(c.in);
    EXPECT_EQ(r.width, c.width) << quote(c.in);
    if (c.r != 0xfffd) {
      std::string back;
      append_rune(back, r.r);
      EXPECT_EQ(back, c.in.substr(0, static_cast<std::size_t>(c.width)));
    }
  }
  std::string s;
  append_rune(s, 0xd800);
  EXPECT_EQ(s, "\uFFFD");
}

const Sentinel ErrTest{"тестовая ошибка"};

struct Derived : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Errorf, WrapsTheCauseOfW) {
  Error direct = errorf("загрузка %s: %w", "a", ErrTest);
  EXPECT_EQ(direct.message(), "загрузка a: тестовая ошибка");
  EXPECT_TRUE(is(direct, ErrTest));

  // Two levels deep through a caught exception and an exception_ptr.
  std::exception_ptr outer;
  try {
    throw direct;
  } catch (const std::exception& e) {
    outer = std::make_exception_ptr(errorf("снаружи: %w", e));
  }
  EXPECT_EQ(message(outer), "снаружи: загрузка a: тестовая ошибка");
  EXPECT_TRUE(is(outer, ErrTest));
  Error third = errorf("%d: %w", 3, outer);
  EXPECT_TRUE(is(third, ErrTest));
  EXPECT_EQ(third.message(), "3: снаружи: загрузка a: тестовая ошибка");

  // An Error passed outside a catch block keeps its named value too.
  EXPECT_TRUE(is(errorf("x: %w", direct), ErrTest));
}

TEST(Errorf, KeepsTheCaughtObjectWithItsType) {
  try {
    throw Derived("своя");
  } catch (const std::exception& e) {
    Error err = errorf("обёртка: %w", e);
    EXPECT_EQ(err.message(), "обёртка: своя");
    EXPECT_NE(as<Derived>(err.cause()), nullptr);
  }
}

TEST(Errorf, OnlyWWraps) {
  const std::exception_ptr none;
  struct {
    Error err;
    std::string msg;
  } cases[] = {
      {errorf("без причины %d", 1), "без причины 1"},
      {errorf("%v", ErrTest), "тестовая ошибка"},
      {errorf("%w", "текст"), "%!w(string=текст)"},
      {errorf("%w", none), "%!w(<nil>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.msg);
    EXPECT_FALSE(c.err.cause()) << c.msg;
    EXPECT_FALSE(is(c.err, ErrTest)) << c.msg;
  }
}

}  // namespace
}  // namespace korvanta::base
