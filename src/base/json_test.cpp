#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace korvanta::base {
namespace {

using nlohmann::ordered_json;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(JsonEncode, Scalars) {
  struct {
    ordered_json v;
    std::string want;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {5.0, "5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {30.5, "30.5"},
      {0.1, "0.1"},
      {2e6, "2000000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_encode(c.v), c.want) << c.want;
}

TEST(JsonEncode, Strings) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"время é 😀 \uFFFD", "\"время é 😀 \uFFFD\""},
      // Each byte that begins no character becomes one U+FFFD.
      {"\xff", "\"\uFFFD\""},
      {"a\xe2\x82", "\"a\uFFFD\uFFFD\""},
      {"\xed\xa0\x80!", "\"\uFFFD\uFFFD\uFFFD!\""},
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_encode(c.in), c.want);
    EXPECT_EQ(json_quote(c.in), c.want);
  }
}

TEST(JsonEncode, ContainersKeepMemberOrder) {
  ordered_json doc = ordered_json::object();
  doc["zeta"] = 1;
  doc["alpha"] = ordered_json::array({1, 2.5, ordered_json::object(), "x"});
  doc["<k>"] = ordered_json::object();
  doc["list"] = ordered_json::array();
  doc["m"] = {{"b", nullptr}, {"a", false}};
  EXPECT_EQ(
      json_encode(doc),
      R"({"zeta":1,"alpha":[1,2.5,{},"x"],"\u003ck\u003e":{},"list":[],"m":{"b":null,"a":false}})");
  EXPECT_EQ(json_encode_indent(doc, "", "  "),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {},\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"\\u003ck\\u003e\": {},\n"
            "  \"list\": [],\n"
            "  \"m\": {\n"
            "    \"b\": null,\n"
            "    \"a\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_encode_indent(ordered_json::array({1, ordered_json::array({2})}), ">", "\t"),
            "[\n>\t1,\n>\t[\n>\t\t2\n>\t]\n>]");
  EXPECT_EQ(json_encode_indent(ordered_json::object(), ">", "  "), "{}");
  EXPECT_EQ(json_encode_indent(7, ">", "  "), "7");

  std::string out = "x=";
  json_append(out, ordered_json::array({true}));
  EXPECT_EQ(out, "x=[true]");
}

TEST(JsonEncode, RefusesWhatJsonCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    ordered_json v;
    std::string msg;
  } cases[] = {
      {ordered_json::array({1, std::nan("")}), "json: unsupported value: NaN"},
      {{{"a", inf}}, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
      {ordered_json::binary({1, 2}), "json: unsupported type: binary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { json_encode(c.v); }), c.msg);
    EXPECT_EQ(error_of([&] { json_encode_indent(c.v, "", " "); }), c.msg);
  }
  EXPECT_EQ(error_of([&] { json_number(std::nan("")); }), "json: unsupported value: NaN");
  EXPECT_EQ(json_number(1e-7), "1e-7");
}

TEST(JsonDecode, ReadsBackWhatItWrites) {
  const std::string texts[] = {
      R"({"z":1,"a":[1.5,-2,18446744073709551615,"\u003c\u2028"],"m":{"k":null},"e":{}})",
      R"([true,false,null,"",0.000001,1e-7,1e+21,-0.5])",
      R"("время")",
  };
  for (const auto& t : texts) EXPECT_EQ(json_encode(json_decode(t)), t);

  // Equal values in other spellings come out in the one form.
  EXPECT_EQ(json_encode(json_decode(" { \"a\" : 5.0 , \"b\" : 1E2, \"c\": \"\\u00e9\\/\" } ")),
            R"({"a":5,"b":100,"c":"é/"})");
  EXPECT_TRUE(json_decode("5").is_number_unsigned());
  EXPECT_TRUE(json_decode("-5").is_number_integer());
  EXPECT_TRUE(json_decode("5.0").is_number_float());
}

TEST(JsonDecode, BadTextIsAClearError) {
  EXPECT_EQ(error_of([] { json_decode(""); }),
            "json: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
            "while parsing value - unexpected end of input; expected '[', '{', or a literal");
  const char* cases[] = {"{",   "[1,]", "{\"a\":1} x", "nul",        "\"\xff\"",
                         "NaN", "01",   "{'a':1}",     "[1] // note"};
  for (const char* text : cases) {
    const std::string msg = error_of([&] { json_decode(text); });
    EXPECT_EQ(msg.rfind("json: [json.exception.parse_error.", 0), 0u) << text << ": " << msg;
  }
}

TEST(JsonDecode, NestingIsBounded) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(json_encode(json_decode(nested(10000))), nested(10000));
  EXPECT_EQ(error_of([&] { json_decode(nested(10001)); }), "json: exceeded max depth");
  EXPECT_EQ(error_of([&] { json_decode(std::string(1'000'000, '{')); }),
            "json: exceeded max depth");
  // Brackets inside texts are not nesting, escaped quotes included.
  const std::string text = "[\"\\\"" + std::string(20000, '[') + "\"]";
  EXPECT_EQ(json_decode(text)[0].get<std::string>(), "\"" + std::string(20000, '['));
}

}  // namespace
}  // namespace korvanta::base
