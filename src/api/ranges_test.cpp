// The parsing behind range-aware file serving, and the containment test of
// archive paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "api/archive.h"

namespace korvanta::api {
namespace {

using K = RangeRequest::Kind;

TEST(ParseByteRanges, Table) {
  struct Case {
    std::string header;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", K::Whole, {}},
      {"items=0-5", K::Whole, {}},  // another unit is ignored
      {"bytes=0-0", K::Partial, {{0, 1}}},
      {"bytes=10-19", K::Partial, {{10, 10}}},
      {"bytes=90-", K::Partial, {{90, 10}}},
      {"bytes=-5", K::Partial, {{95, 5}}},
      {"bytes=-500", K::Partial, {{0, 100}}},  // more than there is: all of it
      {"bytes=95-200", K::Partial, {{95, 5}}},  // cut at the end
      {"bytes= 0-1 , 5-6,,", K::Partial, {{0, 2}, {5, 2}}},
      {"bytes=0-1,200-300", K::Partial, {{0, 2}}},  // the range past the end drops out
      {"bytes=100-", K::Unsatisfiable, {}},
      {"bytes=100-200,300-", K::Unsatisfiable, {}},
      {"bytes=-0", K::Unsatisfiable, {}},
      {"bytes=5-4", K::Malformed, {}},
      {"bytes=abc", K::Malformed, {}},
      {"bytes=1-2-3", K::Malformed, {}},
      {"bytes=-", K::Malformed, {}},
      {"bytes=+1-2", K::Malformed, {}},
      {"bytes=", K::Malformed, {}},
      {"bytes=99999999999999999999-", K::Malformed, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseByteRanges(c.header, 100);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.Ranges, c.ranges) << c.header;
  }
}

TEST(ParseHTTPDate, ThreeFormsAndNothingElse) {
  const base::Time want = base::Time::FromUTC(2026, 12, 15, 10, 4, 5);
  for (const char* s : {"Tue, 15 Dec 2026 10:04:05 GMT", "Tuesday, 15-Dec-26 10:04:05 GMT",
                        "Tue Dec 15 10:04:05 2026"}) {
    base::Time t;
    ASSERT_TRUE(ParseHTTPDate(s, &t)) << s;
    EXPECT_EQ(t, want) << s;
  }
  for (const char* s : {"", "2026-12-15T10:04:05Z", "Tue, 15 Dec 2026 10:04:05 UTC",
                        "Tue, 31 Feb 2026 10:04:05 GMT", "Tue, 15 Foo 2026 10:04:05 GMT",
                        "Tue, 15 Dec 2026 25:04:05 GMT", "\"etag\""}) {
    base::Time t;
    EXPECT_FALSE(ParseHTTPDate(s, &t)) << s;
  }
}

TEST(Within, StrictlyBelowTheRoot) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/pool", "/pool/cam/a.m4s", true},
      {"/pool/", "/pool/cam/a.m4s", true},
      {"/pool", "/pool", false},
      {"/pool", "/pool/", false},
      {"/pool", "/pool/cam/../../etc/passwd", false},
      {"/pool", "/pool/../pool/x", true},
      {"/pool", "/pool2/x", false},  // a sibling sharing the name's start
      {"/pool", "/poolx", false},
      {"rel", here + "/rel/x", true},  // against the working directory
      {here + "/rel", "rel/x", true},
      {"/", "/etc/passwd", false},  // nothing is below the bare root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace korvanta::api
