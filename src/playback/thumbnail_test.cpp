#include "playback/thumbnail.h"

#include <gtest/gtest.h>

#include "playback/decoder.h"
#include "support/check.h"

namespace korvanta::playback {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;

media::Bytes bytes(std::size_t n, std::uint8_t v = 1) { return media::Bytes(n, v); }

class Cache : public ::testing::Test {
 protected:
  base::Time now = base::Time::FromUnix(1'000'000);
  ThumbnailCache cache{[this] { return now; }};
  int produced = 0;
  media::Bytes get(const std::string& key, std::size_t size = 10, std::size_t limit = kImageLimit) {
    return cache.GetLimited(base::Context(), key, limit, [&] {
      ++produced;
      return bytes(size);
    });
  }
};

TEST_F(Cache, FreshFor5MinutesAfterTheLastUse) {
  get("a");
  now = now + 4min + 59s;
  get("a");
  EXPECT_EQ(produced, 1);
  now = now + 4min + 59s;  // renewed by the hit
  get("a");
  EXPECT_EQ(produced, 1);
  now = now + 5min;
  get("a");
  EXPECT_EQ(produced, 2);
}

TEST_F(Cache, LeastRecentlyUsedGoesFirst) {
  for (int i = 0; i < 64; ++i) {
    now = now + 1s;
    get("k" + std::to_string(i));
  }
  now = now + 1s;
  get("k0");  // a hit: now the newest
  now = now + 1s;
  get("new");  // the 65th evicts k1
  EXPECT_EQ(produced, 65);
  get("k0");
  EXPECT_EQ(produced, 65);
  get("k1");
  EXPECT_EQ(produced, 66);

  // Bytes: a 4 MiB view pushes out as many old ones as needed.
  ThumbnailCache big{[this] { return now; }};
  for (int i = 0; i < 4; ++i) {
    now = now + 1s;
    big.GetLimited(base::Context(), "b" + std::to_string(i), kMaxViewBytes,
                   [] { return bytes(4u << 20); });
  }
  int made = 0;
  big.GetLimited(base::Context(), "b5", kMaxViewBytes, [&] { ++made; return bytes(1); });
  big.GetLimited(base::Context(), "b0", kMaxViewBytes, [&] { ++made; return bytes(1); });
  big.GetLimited(base::Context(), "b3", kMaxViewBytes, [&] { ++made; return bytes(1); });
  EXPECT_EQ(made, 2);  // b5 and the evicted b0; b3 stayed
}

TEST_F(Cache, Failures) {
  EXPECT_EQ(ErrorOf([&] { get("x", 10, 0); }), "archive cache entry limit");
  EXPECT_EQ(ErrorOf([&] { get("x", 10, kMaxViewBytes + 1); }), "archive cache entry limit");
  EXPECT_EQ(ErrorOf([&] { get("x", 0); }), "thumbnail size limit");
  EXPECT_EQ(ErrorOf([&] { get("x", kImageLimit + 1); }), "thumbnail size limit");
  get("big", 100);
  EXPECT_EQ(ErrorOf([&] { get("big", 100, 50); }), "archive cache entry exceeds requested limit");
  EXPECT_EQ(produced, 3);  // no production for a bad limit or an entry over the limit
  // A failed production leaves the cache free for the next.
  EXPECT_EQ(ErrorOf([&] {
              cache.Get(base::Context(), "y", []() -> media::Bytes { throw base::Error("boom"); });
            }),
            "boom");
  get("y");
  // A context that ends during production stores nothing.
  base::Context c = base::Context().WithCancel();
  EXPECT_TRUE(base::is(
      [&] {
        try {
          cache.Get(c, "z", [&] {
            c.Cancel();
            return bytes(5);
          });
        } catch (...) {
          return std::current_exception();
        }
        return std::exception_ptr();
      }(),
      base::ErrCanceled));
  const int before = produced;
  get("z");
  EXPECT_EQ(produced, before + 1);
}

TEST_F(Cache, OneProductionAtATimeWhileHitsAreServed) {
  get("cached");
  std::string busy, hit;
  cache.Get(base::Context(), "slow", [&] {
    busy = ErrorOf([&] { get("other"); });
    hit = std::to_string(get("cached").size());
    return bytes(3);
  });
  EXPECT_EQ(busy, "thumbnail worker busy");
  EXPECT_EQ(hit, "10");
}

TEST(DecoderOutput, BoundedBuffer) {
  limitedImageBuffer b(4);
  b.Write(bytes(3));
  EXPECT_EQ(ErrorOf([&] { b.Write(bytes(2)); }), "decoder output limit");
  EXPECT_EQ(b.Len(), 3u);
  b.Write(bytes(1));
  EXPECT_EQ(b.Len(), 4u);
}

}  // namespace
}  // namespace korvanta::playback
