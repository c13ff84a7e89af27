#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "retention/manager.h"
#include "support/check.h"

namespace korvanta::retention {
namespace {

TEST(DateLayout, Components) {
  struct Case {
    const char* name;
    const char* layout;
    bool ok;
  };
  const Case cases[] = {
      {"2024", "2006", true},  {"0000", "2006", true},   {"202", "2006", false},
      {"20245", "2006", false}, {"20a4", "2006", false}, {"+202", "2006", false},
      {"01", "01", true},      {"12", "01", true},       {"00", "01", false},
      {"13", "01", false},     {"1", "01", false},       {"001", "01", false},
      {"00", "15", true},      {"23", "15", true},       {"24", "15", false},
      {"7", "15", false},      {"-1", "15", false},      {"", "15", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dateComponent(c.name, c.layout), c.ok) << c.name << " as " << c.layout;
  }
}

TEST(DateLayout, Days) {
  struct Case {
    const char *y, *m, *d;
    bool ok;
  };
  const Case cases[] = {
      {"2024", "02", "29", true},  {"2023", "02", "29", false}, {"2100", "02", "29", false},
      {"2000", "02", "29", true},  {"2024", "04", "31", false}, {"2024", "12", "31", true},
      {"2024", "01", "00", false}, {"2024", "01", "1", false},  {"2024", "13", "01", false},
      {"24", "01", "01", false},   {"2024", "01", "0x", false},
  };
  for (const Case& c : cases) {
    base::Time at;
    EXPECT_EQ(dayDate(c.y, c.m, c.d, &at), c.ok) << c.y << "/" << c.m << "/" << c.d;
  }
  base::Time at;
  ASSERT_TRUE(dayDate("2024", "03", "05", &at));
  EXPECT_EQ(base::FormatRFC3339(at), "2024-03-05T00:00:00Z");
}

TEST(ReportJSON, StuckOnlyWhenPresent) {
  Report r;
  r.ByDepth = 3;
  r.BySpace = 2;
  r.Protected = 1;
  r.Freed = 4096;
  r.Errors = 5;
  r.At = base::Time::FromUTC(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"by_depth":3,"by_space":2,"protected_skipped":1,"freed_bytes":4096,)"
            R"("errors":5,"at":"2026-01-02T03:04:05Z"})");
  r.Stuck = {"pool-1"};
  EXPECT_EQ(nlohmann::ordered_json(r)["stuck"].dump(), R"(["pool-1"])");
}

TEST(DiskFree, AnswersOrFails) {
  const DiskSpace s = diskFree("/tmp");
  EXPECT_GT(s.Total, 0u);
  EXPECT_LE(s.Free, s.Total);
  EXPECT_EQ(testing::ErrorOf([] { diskFree("/nonexistent-korvanta"); }),
            "statvfs /nonexistent-korvanta: No such file or directory");
}

}  // namespace
}  // namespace korvanta::retention
