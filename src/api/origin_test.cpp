#include "api/origin.h"

#include <gtest/gtest.h>

namespace korvanta::api {
namespace {

TEST(SameOrigin, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool tls;
    bool want;
  } cases[] = {
      {"", "vms.local:8788", false, true},  // no Origin: players, scripts
      {"http://vms.local:8788", "vms.local:8788", false, true},
      {"HTTP://VMS.Local:8788", "vms.LOCAL:8788", false, true},
      {"http://vms.local", "vms.local", false, true},
      {"http://vms.local:80", "vms.local", false, true},
      {"https://vms.local", "vms.local:443", true, true},
      {"https://vms.local", "vms.local", true, true},
      {"http://[::1]:8788", "[::1]:8788", false, true},
      {"http://evil.example:8788", "vms.local:8788", false, false},
      {"http://vms.local:8789", "vms.local:8788", false, false},
      {"https://vms.local", "vms.local:80", false, false},
      {"http://vms.local", "vms.local", true, false},  // 80 against 443
      {"http://vms.local.evil.example", "vms.local", false, false},
      {"null", "vms.local", false, false},
      {"file://", "vms.local", false, false},
      {"http://user@vms.local", "vms.local", false, false},
      {"http://vms.local/", "vms.local", false, false},
      {"http://vms.local:x", "vms.local", false, false},
      {"http://vms.local", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host, c.tls), c.want) << c.origin << " / " << c.host;
  }
}

}  // namespace
}  // namespace korvanta::api
