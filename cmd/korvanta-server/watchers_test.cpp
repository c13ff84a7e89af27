// The settings the watchers start from, read from a real database.
#include "watchers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/asio.h"
#include "store/settings.h"
#include "support/storedb.h"

namespace korvanta::server {
namespace {

using namespace std::chrono_literals;

TEST(WatcherSettings, ThresholdAndSilenceLimit) {
  struct Case {
    const char* name;
    std::optional<int> jump, silence;  // stored system values; nullopt: none
    bool closed;                       // the pool is closed: reads fail
    base::Duration wantJump, wantSilence;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, false, 5s, 20s},
      {"stored values", 7, 45, false, 7s, 45s},
      {"unreadable settings", 7, 45, true, 5s, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StoreDatabase db;
    if (c.jump) {
      base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "", "events.clock_jump_sec",
                                       *c.jump, std::nullopt));
    }
    if (c.silence) {
      base::RunSync(store::SetOverride(db.Ctx(), db.DB(), "system", "",
                                       "events.signal_lost_after_sec", *c.silence, std::nullopt));
    }
    if (c.closed) db.DB().Close();
    ClockJumpSetting jump(db.Shared());
    base::RunSync(jump.Refresh(db.Ctx()));
    EXPECT_EQ(jump.Get(), c.wantJump);
    EXPECT_EQ(base::RunSync(signalLostDefault(db.Ctx(), db.DB())), c.wantSilence);
  }
}

}  // namespace
}  // namespace korvanta::server
