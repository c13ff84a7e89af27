#include "onvif/xml.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvanta::onvif {
namespace {

// Tokens in a compact form: <name a=v>, </name>, "text".
std::string show(const std::vector<Token>& ts) {
  std::string s;
  for (const Token& t : ts) {
    if (t.kind == Token::Start) {
      s += "<" + t.name;
      for (const auto& [k, v] : t.attrs) s += " " + k + "=" + v;
      s += ">";
    } else if (t.kind == Token::End) {
      s += "</" + t.name + ">";
    } else {
      s += "\"" + t.text + "\"";
    }
  }
  return s;
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(ReadStrict, AcceptsWellFormedAndEmpty) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"<?xml version=\"1.0\"?><s:E xmlns:s=\"u\"><b k='1'>x &amp; &#x41;&#66;</b><!--c--><c/></s:E>",
       "<s:E xmlns:s=u><b k=1>\"x & AB\"</b><c></c></s:E>"},
      {"<a><![CDATA[<raw>&]]></a>", "<a>\"<raw>&\"</a>"},
  };
  for (const auto& c : cases) {
    Strict r = ReadStrict(c.in);
    EXPECT_FALSE(r.err) << c.in << ": " << base::message(r.err);
    EXPECT_EQ(show(r.tokens), c.want) << c.in;
  }
}

TEST(ReadStrict, RefusesBrokenAndUnsafeInput) {
  struct Case {
    std::string in;
    std::string tokensBeforeError;
  } cases[] = {
      {"<a><b></a>", "<a>"},
      {"<a x=1></a>", ""},
      {"<a>text", "<a>"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", ""},
      {"<a>&e;</a>", "<a>"},
      {"<a>&#0;</a>", "<a>"},
      {nested(kMaxDepth + 1), ""},
  };
  for (const auto& c : cases) {
    Strict r = ReadStrict(c.in);
    ASSERT_TRUE(r.err) << c.in;
    EXPECT_TRUE(base::message(r.err).starts_with("XML syntax error")) << base::message(r.err);
    EXPECT_EQ(show(r.tokens).substr(0, c.tokensBeforeError.size()), c.tokensBeforeError) << c.in;
  }
  EXPECT_FALSE(ReadStrict(nested(kMaxDepth)).err);
}

TEST(ReadStrict, SizeLimitIsInclusive) {
  std::string body = "<a>" + std::string(kMaxInput - 7, 'x') + "</a>";
  ASSERT_EQ(body.size(), kMaxInput);
  EXPECT_FALSE(ReadStrict(body).err);
  body.insert(3, "x");
  EXPECT_TRUE(ReadStrict(body).err);
}

TEST(ReadLenient, KeepsGoingOverBrokenMarkup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Missing end tags are closed by a later end tag of an open element.
      {"<a><b><c>x</a>", "<a><b><c>\"x\"</c></b></a>"},
      // An end tag of no open element is passed over.
      {"<a></z>y</a>", "<a>\"y\"</a>"},
      // Unknown entities stay; known ones are read.
      {"<a>&nbsp;&lt;&bad</a>", "<a>\"&nbsp;<&bad\"</a>"},
      // Unquoted values, void elements, names without a value.
      {"<a k=v x='y'><br><img src=p>t</a>", "<a k=v x=y><br></br><img src=p></img>\"t\"</a>"},
      // The end of the input ends the reading: what was read stays.
      {"<a><b>half", "<a><b>\"half\""},
      {"<a><b", "<a>"},
      // A document type ends it at once.
      {"<a>1<!DOCTYPE x><b/></a>", "<a>\"1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(ReadLenient(c.in)), c.want) << c.in;
}

TEST(ReadLenient, StopsAtDepthAndSize) {
  std::vector<Token> deep = ReadLenient(nested(kMaxDepth + 5));
  int starts = 0;
  for (const Token& t : deep) starts += t.kind == Token::Start;
  EXPECT_EQ(starts, kMaxDepth);
  EXPECT_TRUE(ReadLenient(std::string(kMaxInput + 1, ' ')).empty());
}

TEST(Names, LocalLowerTrimEscape) {
  EXPECT_EQ(Local("tt:XAddr"), "xaddr");
  EXPECT_EQ(Local("a:b:Fault"), "fault");
  EXPECT_EQ(Local("Plain"), "plain");
  EXPECT_EQ(Trim(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(Escape("a<b>&\"'"), "a&lt;b&gt;&amp;&#34;&#39;");
  Token t;
  t.attrs = {{"tt:Token", "p1"}};
  EXPECT_EQ(Attr(t, "token"), "p1");
  EXPECT_EQ(Attr(t, "name"), "");
}

}  // namespace
}  // namespace korvanta::onvif
