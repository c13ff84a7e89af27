#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace korvanta::base {
namespace {

// The option set of a typical tool, with its values after parsing.
struct Options {
  std::string dsn = "postgres://korvanta@localhost:55432/korvanta";
  std::string user = "admin";
  bool debug = false;
  bool color = true;
  std::int64_t n = 5;
};

FlagSet makeFlags(Options* o) {
  FlagSet fs("korvanta-tool");
  fs.String("dsn", &o->dsn, "строка подключения к PostgreSQL");
  fs.String("user", &o->user, "имя пользователя");
  fs.Bool("debug", &o->debug, "подробное протоколирование");
  fs.Bool("color", &o->color, "цвет");
  fs.Int("n", &o->n, "число");
  return fs;
}

TEST(Flags, ParsesValuesAndStopsAtTheFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string user;
    bool debug;
    bool color;
    std::int64_t n;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "admin", false, true, 5, {}},
      {{"-user", "ivan"}, "ivan", false, true, 5, {}},
      {{"--user", "ivan"}, "ivan", false, true, 5, {}},
      {{"-user=ivan"}, "ivan", false, true, 5, {}},
      {{"--user=a=b"}, "a=b", false, true, 5, {}},
      {{"-user="}, "", false, true, 5, {}},
      {{"-user", "-debug"}, "-debug", false, true, 5, {}},  // a value may look like an option
      {{"-user", "пётр", "-user", "last"}, "last", false, true, 5, {}},
      {{"-debug", "x"}, "admin", true, true, 5, {"x"}},  // a switch takes no next argument
      {{"-debug=false", "-color=0"}, "admin", false, false, 5, {}},
      {{"--debug=T", "-color=False"}, "admin", true, false, 5, {}},
      {{"-n", "42"}, "admin", false, true, 42, {}},
      {{"-n=-7"}, "admin", false, true, -7, {}},
      {{"-n", "0x1F"}, "admin", false, true, 31, {}},
      {{"-n", "0o17"}, "admin", false, true, 15, {}},
      {{"-n", "017"}, "admin", false, true, 15, {}},
      {{"-n", "0b101"}, "admin", false, true, 5, {}},
      {{"-n", "1_000"}, "admin", false, true, 1000, {}},
      {{"-n", "+0"}, "admin", false, true, 0, {}},
      {{"-n", "9223372036854775807"}, "admin", false, true, 9223372036854775807, {}},
      {{"-n", "-9223372036854775808"}, "admin", false, true, INT64_MIN, {}},
      {{"-debug", "--", "-user", "x"}, "admin", true, true, 5, {"-user", "x"}},
      {{"file", "-debug"}, "admin", false, true, 5, {"file", "-debug"}},
      {{"-", "-debug"}, "admin", false, true, 5, {"-", "-debug"}},
      {{"-debug", "", "-n", "1"}, "admin", true, true, 5, {"", "-n", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Options o;
    FlagSet fs = makeFlags(&o);
    FlagSet::Result r = fs.TryParse(c.argv);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Parsed) << r.err;
    EXPECT_EQ(o.user, c.user);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.color, c.color);
    EXPECT_EQ(o.n, c.n);
    EXPECT_EQ(r.args, c.rest);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Flags, RefusedOptionsGiveTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-user"}, "flag needs an argument: -user"},
      {{"-debug", "-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n", "1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Options o;
    FlagSet fs = makeFlags(&o);
    FlagSet::Result r = fs.TryParse(c.argv);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Failed);
    EXPECT_EQ(r.ExitCode(), 2);
    EXPECT_EQ(r.err, c.message + "\n" + fs.Usage());
    EXPECT_EQ(r.out, "");
  }
}

TEST(Flags, HelpPrintsTheUsageUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SCOPED_TRACE(arg);
    Options o;
    FlagSet fs = makeFlags(&o);
    FlagSet::Result r = fs.TryParse({"-debug", arg, "-user", "x"});
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Help);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.out, fs.Usage());
    EXPECT_EQ(r.err, "");
  }
  // A program that defines -h itself gets it as an option.
  bool h = false;
  FlagSet fs("p");
  fs.Bool("h", &h, "своё");
  EXPECT_EQ(fs.TryParse({"-h"}).outcome, FlagSet::Outcome::Parsed);
  EXPECT_TRUE(h);
}

TEST(Flags, UsageListsOptionsSortedWithDefaults) {
  Options o;
  o.n = 0;
  FlagSet fs = makeFlags(&o);
  bool v = false;
  std::string addr = ":8788";
  fs.Bool("v", &v, "кратко");
  fs.String("listen", &addr, "адрес `host:port` для\nвходящих");
  fs.SetShownDefault("dsn", "postgres://korvanta:xxxxx@localhost:55432/korvanta");
  EXPECT_EQ(fs.Usage(),
            "Usage of korvanta-tool:\n"
            "  -color\n"
            "    \tцвет (default true)\n"
            "  -debug\n"
            "    \tподробное протоколирование\n"
            "  -dsn string\n"
            "    \tстрока подключения к PostgreSQL (default "
            "\"postgres://korvanta:xxxxx@localhost:55432/korvanta\")\n"
            "  -listen host:port\n"
            "    \tадрес host:port для\n"
            "    \tвходящих (default \":8788\")\n"
            "  -n int\n"
            "    \tчисло\n"
            "  -user string\n"
            "    \tимя пользователя (default \"admin\")\n"
            "  -v\tкратко\n");

  fs.SetShownDefault("user", "");
  EXPECT_NE(fs.Usage().find("    \tимя пользователя\n"), std::string::npos);
  FlagSet custom("x", "Использование: x [опции]");
  EXPECT_EQ(custom.Usage(), "Использование: x [опции]\n");
}

TEST(Flags, IsSetAndRedefinition) {
  Options o;
  FlagSet fs = makeFlags(&o);
  ASSERT_EQ(fs.TryParse({"-user", "admin", "-debug=false"}).outcome, FlagSet::Outcome::Parsed);
  EXPECT_TRUE(fs.IsSet("user"));  // given, even with the default value
  EXPECT_TRUE(fs.IsSet("debug"));
  EXPECT_FALSE(fs.IsSet("dsn"));
  EXPECT_FALSE(fs.IsSet("nope"));
  std::string again;
  EXPECT_THROW(fs.String("user", &again, ""), Error);
  EXPECT_THROW(fs.SetShownDefault("nope", ""), Error);
}

TEST(Flags, ParseExitsLikeAProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<const char*> argv) {
    Options o;
    FlagSet fs = makeFlags(&o);
    argv.insert(argv.begin(), "korvanta-tool");
    argv.push_back(nullptr);
    if (!std::freopen("/dev/null", "w", stdout)) std::exit(9);  // keep the usage out of the log
    fs.Parse(static_cast<int>(argv.size() - 1), const_cast<char**>(argv.data()));
    std::exit(o.debug ? 7 : 8);
  };
  EXPECT_EXIT(run({"-debug"}), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-zzz"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -zzz\nUsage of korvanta-tool:\n");
}

}  // namespace
}  // namespace korvanta::base
