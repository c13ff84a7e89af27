#include "exports/manager.h"

#include <gtest/gtest.h>

#include "support/check.h"

namespace korvanta::exports {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;

TEST(Limits, Bounds) {
  struct Case {
    Limits in;
    std::string error;
  };
  const Case cases[] = {
      {{2, 1, 16, 0, 0s}, "(no error)"},
      {{1, 1, 0, 1, 1min}, "(no error)"},
      {{16, 64LL << 30, 128, 64LL << 30, std::chrono::hours(720)}, "(no error)"},
      {{0, 1, 0, 0, 0s}, "неверные ограничения выгрузки"},
      {{17, 1, 0, 0, 0s}, "неверные ограничения выгрузки"},
      {{1, 1, 0, 0, 59s}, "неверные ограничения выгрузки"},
      {{1, 1, 129, 0, 0s}, "неверные ограничения выгрузки"},
      {{1, 2 << 20, 0, 1 << 20, 0s}, "неверные ограничения выгрузки"},
      {{1, (64LL << 30) + 1, 0, 0, 0s}, "неверные ограничения выгрузки"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { normalized(c.in); }), c.error);
  Limits n = normalized({2, 1, 16, 0, 0s});
  EXPECT_EQ(n.QuotaBytes, 8LL << 30);
  EXPECT_EQ(n.TTL, std::chrono::hours(24));
}

}  // namespace
}  // namespace korvanta::exports
