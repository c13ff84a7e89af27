#include "camera/track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"

#include "support/media.h"

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = testing::kFrameEpoch;

// Costs payload + 152.
FramePtr frame(base::Duration at, bool key, std::size_t payload = 1000) {
  return testing::SyntheticFrame(at, key, payload);
}

// Log lines written while it lives, read back from a temporary file.
class CapturedLog {
 public:
  CapturedLog() {
    std::string tmpl = ::testing::TempDir() + "tracklogXXXXXX";
    fd_ = mkstemp(tmpl.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp");
    unlink(tmpl.c_str());
    base::log::SetOutputFd(fd_);
  }
  ~CapturedLog() {
    base::log::SetOutputFd(2);
    close(fd_);
  }
  std::vector<std::string> Lines() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::shared_ptr<resource::Resources> roomyResources() {
  auto res = std::make_shared<resource::Resources>();
  res->Apply([](std::string_view) { return std::int64_t{1024}; });
  return res;
}

TEST(Subscriber, QueueSizeAsAskedWithinBounds) {
  struct Case {
    int asked;
    int capacity;
  };
  const Case cases[] = {{0, 120}, {-3, 120}, {1, 1}, {239, 239}, {240, 240}, {1000, 240}};
  auto t = Track::New("cam", "main", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto s = t->Subscribe(c.asked);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Capacity(), c.capacity);
  }
}

TEST(Subscriber, QueueHoldsAtMostEightMiB) {
  constexpr std::size_t kOverhead = 152;
  struct Case {
    std::size_t payload;
    bool queued;
  };
  const Case cases[] = {{8 * 1048576 - kOverhead, true}, {8 * 1048576 - kOverhead + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto t = Track::New("cam", "main", 10);
    auto s = t->Subscribe(240);
    t->Dispatch(frame(0s, true, c.payload));
    EXPECT_EQ(s->Len(), c.queued ? 1 : 0);
    EXPECT_EQ(s->Dropped(), c.queued ? 0u : 1u);
  }
}

// A subscriber with room for 3 frames, fed and drained step by step.
struct Step {
  const char* name;
  enum { kFrame, kKey, kDrain } op;
  int len;                 // queued after the step
  std::uint64_t dropped;   // Dropped() after the step
  std::size_t warnings;    // lagging warnings so far
};

TEST(Subscriber, LosesUpToTheNextKeyframeAndWarnsOncePerRun) {
  const Step steps[] = {
      {"keyframe queued", Step::kKey, 1, 0, 0},
      {"frame queued", Step::kFrame, 2, 0, 0},
      {"queue full", Step::kFrame, 3, 0, 0},
      {"refused push: counted, warned", Step::kFrame, 3, 1, 1},
      {"frames while waiting are skipped, uncounted", Step::kFrame, 3, 1, 1},
      {"a keyframe that does not fit is counted, no new warning", Step::kKey, 3, 2, 1},
      {"still skipping", Step::kFrame, 3, 2, 1},
      {"the consumer reads everything", Step::kDrain, 0, 2, 1},
      {"room now, but still waiting for a keyframe", Step::kFrame, 0, 2, 1},
      {"the keyframe ends the run", Step::kKey, 1, 2, 1},
      {"frames flow again", Step::kFrame, 2, 2, 1},
      {"full again", Step::kFrame, 3, 2, 1},
      {"a second run: warned again", Step::kFrame, 3, 3, 2},
  };
  CapturedLog log;
  auto t = Track::New("cam-7", "sub", 10);
  auto s = t->Subscribe(3);
  std::vector<FramePtr> popped;
  base::Duration at = 0s;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.op == Step::kDrain) {
      while (auto f = s->Pop()) popped.push_back(*f);
    } else {
      t->Dispatch(frame(at, st.op == Step::kKey));
      at += 40ms;
    }
    EXPECT_EQ(s->Len(), st.len);
    EXPECT_EQ(s->Dropped(), st.dropped);
    EXPECT_EQ(log.Lines().size(), st.warnings);
  }
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [line, lost] : {std::pair{lines[0], "1"}, std::pair{lines[1], "3"}}) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(kSubscriberLagging)), std::string::npos) << line;
    EXPECT_NE(line.find("поток=sub"), std::string::npos) << line;
    EXPECT_NE(line.find("подписчик=1"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("всего_потеряно=") + lost), std::string::npos) << line;
  }
  // What the consumer got: the first GOP's three frames, then the resuming
  // keyframe marked discontinuous and the frames after it unmarked.
  while (auto f = s->Pop()) popped.push_back(*f);
  ASSERT_EQ(popped.size(), 6u);
  std::vector<bool> marks;
  for (const auto& f : popped) marks.push_back(f->Discontinuity);
  EXPECT_EQ(marks, (std::vector<bool>{false, false, false, true, false, false}));
  EXPECT_TRUE(popped[3]->Keyframe);
}

TEST(Subscriber, ResumingKeyframeIsAMarkedCopySharingThePayload) {
  auto t = Track::New("cam", "main", 10);
  auto slow = t->Subscribe(1);
  auto fast = t->Subscribe(10);
  t->Dispatch(frame(0s, true));
  t->Dispatch(frame(40ms, false));  // slow loses it
  ASSERT_TRUE(slow->Pop());
  FramePtr key = frame(80ms, true);
  t->Dispatch(key);

  auto got = slow->Pop();
  ASSERT_TRUE(got);
  EXPECT_NE(got->get(), key.get());
  EXPECT_TRUE((*got)->Discontinuity);
  EXPECT_FALSE(key->Discontinuity) << "the shared frame must not be changed";
  ASSERT_EQ((*got)->NALUs.size(), 1u);
  EXPECT_EQ((*got)->NALUs[0].data(), key->NALUs[0].data()) << "the payload must be shared";
  EXPECT_EQ((*got)->PTS, key->PTS);

  // The ring and a subscriber that kept up get the frame itself.
  EXPECT_EQ(t->Preroll().front().get(), key.get());
  FramePtr last;
  while (auto f = fast->Pop()) last = *f;
  EXPECT_EQ(last.get(), key.get());
}

TEST(Subscriber, BudgetRefusalCountsOnlyRefusedPushes) {
  auto res = roomyResources();
  res->Subscribers->SetLimit(1152);  // one 1000-byte frame
  auto t = Track::New("cam", "main", 10, nullptr, res);
  auto a = t->Subscribe(10);
  auto b = t->Subscribe(10);
  t->Dispatch(frame(0s, true));
  EXPECT_EQ(a->Dropped() + b->Dropped(), 1u);
  EXPECT_EQ(a->Len() + b->Len(), 1);
  EXPECT_EQ(res->Subscribers->Stats().Bytes, 1152);
  t->Close();
  EXPECT_EQ(res->Subscribers->Stats().Bytes, 0);
}

TEST(Track, DispatchGoesToRingThenHookThenSubscribers) {
  auto t = Track::New("cam", "main", 10);
  auto s = t->Subscribe(10);
  std::vector<std::pair<std::size_t, int>> seen;  // ring length, queued
  t->SetOnFrame([&](const FramePtr&) { seen.emplace_back(t->RingBuffer()->Len(), s->Len()); });
  t->Dispatch(frame(0s, true));
  t->Dispatch(frame(40ms, false));
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{1, 0}, {2, 1}}));
  EXPECT_EQ(s->Len(), 2);
}

TEST(Track, SlotsAndBytesReturnExactlyOnce) {
  auto res = roomyResources();
  res->Connections->SetLimit(2);
  auto t = Track::New("cam", "main", 10, nullptr, res);
  auto other = Track::New("cam", "sub", 10, nullptr, res);
  t->RingBuffer()->SetBudget(res->Rings);

  auto a = t->Subscribe(240);
  auto b = t->Subscribe(240);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID(), 1u);
  EXPECT_EQ(b->ID(), 2u);
  EXPECT_EQ(a->Quality(), "main");
  EXPECT_EQ(a->Owner(), t);
  EXPECT_FALSE(t->Subscribe(240)) << "no slot left";
  EXPECT_FALSE(other->Subscribe(240)) << "slots are process-wide";
  EXPECT_EQ(res->Connections->Stats().Rejected, 2u);

  for (int i = 0; i < 5; ++i) t->Dispatch(frame(i * 40ms, i == 0));
  EXPECT_EQ(res->Subscribers->Stats().Bytes, 2 * 5 * 1152);
  EXPECT_EQ(res->Rings->Stats().Bytes, 5 * 1152);

  EXPECT_FALSE(other->Unsubscribe(a)) << "not that track's subscriber";
  EXPECT_FALSE(t->Unsubscribe(nullptr));
  EXPECT_FALSE(UnsubscribeFromOwner(nullptr));
  EXPECT_TRUE(UnsubscribeFromOwner(a));
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(a->Ready().Closed());
  EXPECT_FALSE(a->Pop());
  EXPECT_FALSE(t->Unsubscribe(a)) << "twice";
  EXPECT_FALSE(UnsubscribeFromOwner(a)) << "twice";
  EXPECT_EQ(res->Connections->Stats().Bytes, 1);
  EXPECT_EQ(res->Subscribers->Stats().Bytes, 5 * 1152);
  EXPECT_EQ(t->Subscribers(), 1u);

  auto c = t->Subscribe(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID(), 3u) << "ids are not reused";

  t->Close();
  t->Close();
  EXPECT_TRUE(b->Ready().Closed());
  EXPECT_FALSE(t->Unsubscribe(b)) << "after close";
  EXPECT_FALSE(t->Subscribe(10)) << "closed track";
  t->Dispatch(frame(1s, true));
  EXPECT_EQ(t->RingBuffer()->Len(), 0u);
  EXPECT_EQ(t->Subscribers(), 0u);
  for (const auto& [name, st] : res->Stats()) EXPECT_EQ(st.Bytes, 0) << name;
}

TEST(Track, WatchedOnlyBetweenTheFirstSubscriptionAndTheLast) {
  auto t = Track::New("cam", "main", 10);
  std::vector<bool> told;
  t->SetOnWatched([&](bool on) { told.push_back(on); });
  auto a = t->Subscribe(10);
  auto b = t->Subscribe(10);
  EXPECT_EQ(told, std::vector<bool>{true}) << "the second viewer changes nothing";
  EXPECT_TRUE(t->Unsubscribe(a));
  EXPECT_FALSE(t->Unsubscribe(a)) << "twice";
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_TRUE(UnsubscribeFromOwner(b));
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  auto c = t->Subscribe(10);
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  // Closing drops the hook: its owner may be gone by the time the last
  // holder of the track lets it go.
  t->Close();
  EXPECT_FALSE(t->Subscribe(10));
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
}

TEST(Track, DestroyedTrackEndsItsSubscriptions) {
  auto res = roomyResources();
  auto t = Track::New("cam", "main", 10, nullptr, res);
  auto s = t->Subscribe(10);
  t->Dispatch(frame(0s, true));
  t.reset();
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->Owner());
  EXPECT_FALSE(UnsubscribeFromOwner(s));
  for (const auto& [name, st] : res->Stats()) EXPECT_EQ(st.Bytes, 0) << name;
}

TEST(Track, PrerollAndRingLimits) {
  auto t = Track::New("cam", "main", 0);
  EXPECT_TRUE(t->Preroll().empty());
  EXPECT_EQ(t->RingBuffer()->Limit(), 32 * resource::kMiB);
  for (int i = 0; i < 5; ++i) t->Dispatch(frame(i * 1s, i % 2 == 0));
  auto gop = t->Preroll();
  ASSERT_EQ(gop.size(), 1u);
  EXPECT_EQ(gop[0]->PTS, kT0.Add(4s));

  t->SetRingLimits(0, 30s);
  EXPECT_EQ(t->RingBuffer()->Limit(), 32 * resource::kMiB) << "a limit of 0 is kept";
  EXPECT_EQ(t->RingBuffer()->Window(), 30s);
  t->Dispatch(frame(5s, false));
  t->Dispatch(frame(6s, true));
  t->SetRingLimits(1152 * 2, 30s);
  EXPECT_EQ(t->RingBuffer()->Len(), 1u) << "a smaller limit evicts at once";
}

TEST(Track, SubscriptionsComeAndGoDuringDispatch) {
  CapturedLog log;  // slow viewers are warned about; keep the output clean
  auto res = roomyResources();
  auto t = Track::New("cam", "main", 1, nullptr, res);
  t->RingBuffer()->SetBudget(res->Rings);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; !stop.load(); ++i) t->Dispatch(frame(i * 1ms, i % 25 == 0, 100));
  });
  std::vector<std::thread> viewers;
  for (int v = 0; v < 4; ++v) {
    viewers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto s = t->Subscribe(4);
        ASSERT_TRUE(s);
        for (int p = 0; p < 3; ++p) s->Pop();
        EXPECT_TRUE(t->Unsubscribe(s));
      }
    });
  }
  for (auto& v : viewers) v.join();
  auto last = t->Subscribe(4);
  stop = true;
  feeder.join();
  t->Close();
  EXPECT_FALSE(t->Unsubscribe(last));
  for (const auto& [name, st] : res->Stats()) EXPECT_EQ(st.Bytes, 0) << name;
}

}  // namespace
}  // namespace korvanta::camera
