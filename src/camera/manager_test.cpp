#include "camera/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "camera/channel_test_support.h"
#include "support/check.h"
#include "support/media.h"

namespace korvanta::camera {
namespace {

using korvanta::testing::ErrorOf;
using testing::kDeadUrl;
using testing::Lines;

Options channel(const std::string& id) {
  Options o;
  o.ID = id;
  o.URL = kDeadUrl;
  return o;
}

TEST(Manager, StartStopGetAll) {
  Lines lines;
  Manager m(base::Context().WithCancel(), lines.Log(), nullptr);
  auto a = m.Start(channel("a"));
  auto b = m.Start(channel("b"));
  EXPECT_EQ(ErrorOf([&] { m.Start(channel("a")); }), "канал a уже запущен");
  EXPECT_EQ(m.Get("a"), a);
  EXPECT_EQ(m.Get("zzz"), nullptr);
  auto all = m.All();
  std::sort(all.begin(), all.end());
  auto want = std::vector<std::shared_ptr<Channel>>{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);

  // Stop returns once the channel has ended: its viewers' queues are closed
  // and their slots given back.
  auto viewer = a->Subscribe("main", 0);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(m.Resources()->Connections->Stats().Bytes, 1);
  m.Stop("a");
  EXPECT_TRUE(viewer->Closed());
  EXPECT_EQ(m.Resources()->Connections->Stats().Bytes, 0);
  EXPECT_EQ(m.Get("a"), nullptr);
  EXPECT_EQ(ErrorOf([&] { m.Stop("a"); }), "канал a не запущен");

  // The same id again is a new channel.
  auto again = m.Start(channel("a"));
  EXPECT_NE(again, a);
  EXPECT_EQ(m.Get("a"), again);
  EXPECT_TRUE(lines.With("канал остановлен с ошибкой").empty())
      << "a channel ended by its context is not an error";
}

TEST(Manager, ChannelsShareTheManagersResources) {
  Manager m(base::Context(), nullptr, nullptr);
  Options o = channel("a");
  o.Resources = resource::NewResources();  // always replaced
  auto ch = m.Start(o);
  ch->DeliverMain(*korvanta::testing::SyntheticFrame(std::chrono::seconds(0), true));
  EXPECT_EQ(m.Resources()->Rings->Stats().Bytes, 1000 + 152);
  m.Stop("a");
  EXPECT_EQ(m.Resources()->Rings->Stats().Bytes, 0);
}

TEST(Manager, WaitAfterTheBaseEnded) {
  base::Context root = base::Context().WithCancel();
  Manager m(root, nullptr, nullptr);
  auto a = m.Start(channel("a"));
  m.Start(channel("b"));
  auto viewer = a->Subscribe("main", 0);
  root.Cancel();
  m.Wait();
  EXPECT_TRUE(viewer->Closed());
  // Ended channels stay in the set until stopped.
  EXPECT_EQ(m.All().size(), 2u);
  EXPECT_EQ(ErrorOf([&] { m.Start(channel("c")); }), "context canceled");
  m.Stop("a");
  EXPECT_EQ(m.All().size(), 1u);
}

// Stop of an id while the same id was stopped and started again elsewhere:
// the late Stop leaves the new channel alone.
TEST(Manager, LateStopKeepsTheNewChannel) {
  Manager m(base::Context(), nullptr, nullptr);
  m.Start(channel("a"));
  std::thread first([&] { m.Stop("a"); });
  std::thread second([&] {
    try {
      m.Stop("a");
    } catch (const std::exception&) {
      // the first Stop removed it
    }
  });
  first.join();
  second.join();
  auto fresh = m.Start(channel("a"));
  EXPECT_EQ(m.Get("a"), fresh);
}

}  // namespace
}  // namespace korvanta::camera
