#include "playback/thumbnail.h"

#include <gtest/gtest.h>

#include "playback/decoder.h"
#include "playback/stills.h"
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

TEST_F(Cache, ManyViewsOfOneProductionAreStoredBesideTheOneAskedFor) {
  auto many = [&](const std::string& key, ThumbnailCache::Views views) {
    return cache.GetMany(base::Context(), key, kImageLimit, [&] {
      ++produced;
      return views;
    });
  };
  EXPECT_EQ(many("a", {{"a", bytes(3)}, {"b", bytes(4)}, {"big", bytes(kImageLimit + 1)},
                       {"empty", {}}, {"a", bytes(9)}})
                .size(),
            3u);
  get("a");
  get("b");
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(get("b").size(), 4u);
  EXPECT_FALSE(cache.Fresh("big"));
  EXPECT_FALSE(cache.Fresh("empty"));
  get("big");
  get("empty");
  EXPECT_EQ(produced, 3);  // the dropped ones are produced when asked for

  // The others are older than the one asked for: a full cache evicts them,
  // and what was there before, first.
  for (int i = 0; i < 62; ++i) {
    now = now + 1s;
    get("k" + std::to_string(i));
  }
  now = now + 1s;
  many("new", {{"new", bytes(1)}, {"n1", bytes(1)}, {"n2", bytes(1)}});
  EXPECT_TRUE(cache.Fresh("new"));
  EXPECT_TRUE(cache.Fresh("n1"));
  EXPECT_TRUE(cache.Fresh("n2"));
  EXPECT_TRUE(cache.Fresh("k61"));
  EXPECT_FALSE(cache.Fresh("k0"));
  EXPECT_FALSE(cache.Fresh("a"));

  // The one asked for must come first; a failure stores nothing.
  EXPECT_EQ(ErrorOf([&] { many("x", {{"y", bytes(1)}, {"x", bytes(1)}}); }), "thumbnail size limit");
  EXPECT_EQ(ErrorOf([&] { many("x", {}); }), "thumbnail size limit");
  EXPECT_FALSE(cache.Fresh("y"));
  EXPECT_FALSE(cache.Fresh("x"));
  // A hit produces nothing at all.
  const int before = produced;
  EXPECT_EQ(many("new", {}).size(), 1u);
  EXPECT_EQ(produced, before);
}

// Both still paths, the kept decoder and one run, refuse input over one
// still's limits before any decoder starts.
TEST(StillInput, RefusedOverItsLimits) {
  const media::Bytes init(1000), bigInit(kMaxInitBytes + 1);
  PreviewFrame f;
  f.Size = 1000;
  PreviewFrame half = f;
  half.Size = kMaxPreviewSample / 2 + 1;
  const std::vector<PreviewFrame> one{f}, burst(kStillBurst, f), tooMany(kStillBurst + 1, f),
      tooLarge{half, half}, none;
  struct Case {
    const char* name;
    const media::Bytes& init;
    std::uint32_t timescale;
    const std::vector<PreviewFrame>& frames;
    bool refused;
  } cases[] = {
      {"one keyframe", init, 90000, one, false},
      {"a whole burst", init, 90000, burst, false},
      {"no keyframe", init, 90000, none, true},
      {"more than a burst", init, 90000, tooMany, true},
      {"samples over the limit together", init, 90000, tooLarge, true},
      {"initialisation over its limit", bigInit, 90000, one, true},
      {"no timescale", init, 0, one, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { CheckStillInput(c.init, c.timescale, c.frames); }),
              c.refused ? "thumbnail input limit" : "(no error)");
  }
}

TEST(DecoderOutput, SplitsIntoWholeJPEGs) {
  // SOI, a segment with a length, start of scan, entropy data with a
  // stuffed FF and a restart marker, EOI.
  const media::Bytes one = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xDA,
                            0x00, 0x03, 0x01, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56,
                            0xFF, 0xD9};
  const media::Bytes two = {0xFF, 0xD8, 0xFF, 0xFF, 0xD9};
  auto cat = [](std::initializer_list<media::Bytes> parts) {
    media::Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  EXPECT_EQ(splitJPEGs(cat({one, two, one})), (std::vector<media::Bytes>{one, two, one}));
  EXPECT_TRUE(splitJPEGs({}).empty());
  struct Case {
    const char* name;
    media::Bytes out;
  } bad[] = {
      {"no start of image", {0x00, 0xD8, 0xFF, 0xD9}},
      {"cut after the start", {0xFF, 0xD8}},
      {"cut in the entropy data", media::Bytes(one.begin(), one.end() - 2)},
      {"segment longer than the output", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 0x00}},
      {"segment length below 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}},
      {"bytes between markers", {0xFF, 0xD8, 0x12, 0xFF, 0xD9}},
      {"trailing bytes", cat({two, {0x00}})},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { splitJPEGs(c.out); }), "invalid decoder output");
  }

  // Read as it arrives: every cut of a picture waits for more, the whole
  // one ends where it ends, whatever follows.
  const media::Bytes stream = cat({one, two});
  for (std::size_t n = 0; n < one.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(wholeJPEG(media::ByteView(stream).first(n)), 0u);
  }
  EXPECT_EQ(wholeJPEG(stream), one.size());
  EXPECT_EQ(wholeJPEG(two), two.size());
  EXPECT_EQ(ErrorOf([&] { wholeJPEG(media::Bytes{0xFF, 0xD9}); }), "invalid decoder output");
  EXPECT_EQ(ErrorOf([&] { wholeJPEG(media::Bytes{0x12}); }), "invalid decoder output");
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
