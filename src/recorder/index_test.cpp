#include "recorder/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvanta::recorder {
namespace {

using base::Time;

std::string indexError(std::string_view data) {
  try {
    ReadIndex(data);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::string header(std::string_view magic, std::uint16_t version, std::uint32_t count) {
  std::string h(magic);
  h += static_cast<char>(version & 0xff);
  h += static_cast<char>(version >> 8);
  h += std::string(2, '\0');
  for (int i = 0; i < 4; ++i) h += static_cast<char>((count >> (8 * i)) & 0xff);
  h += std::string(4, '\0');
  return h;
}

std::vector<IndexEntry> sampleEntries(int n) {
  std::vector<IndexEntry> v;
  for (int i = 0; i < n; ++i) {
    v.push_back({Time::FromUnix(1'700'000'000 + 2 * i), 1000u + 5000u * i, 5000u,
                 std::chrono::milliseconds(1960)});
  }
  return v;
}

TEST(Index, EncodesLittleEndianLayout) {
  const IndexEntry e{Time::FromUnixNano(0x0001020304050607LL * 1000 + 999), 0x1112131415161718ULL,
                     0x21222324u, std::chrono::microseconds(0x31323334)};
  const std::string got = EncodeIndex({e});
  const std::string want = header("KIDX", 1, 1) +
                           std::string("\x07\x06\x05\x04\x03\x02\x01\x00", 8) +
                           std::string("\x18\x17\x16\x15\x14\x13\x12\x11", 8) +
                           std::string("\x24\x23\x22\x21", 4) + std::string("\x34\x33\x32\x31", 4);
  EXPECT_EQ(got, want);
}

TEST(Index, RoundTripTruncatesToMicroseconds) {
  std::vector<IndexEntry> in = {
      {Time::FromUnixNano(1'734'200'000'123'456'789), 0, 1, std::chrono::nanoseconds(40'000'999)},
      {Time::FromUnixNano(-1'500), 7, 2, std::chrono::microseconds(1)},  // before the epoch
      {Time::FromUnixNano(5), UINT64_MAX, UINT32_MAX, std::chrono::nanoseconds(999)},
  };
  const std::string data = EncodeIndex(in);
  ASSERT_EQ(data.size(), kIndexHeaderSize + kIndexEntrySize * in.size());
  auto out = ReadIndex(data);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0].PTS, Time::FromUnixNano(1'734'200'000'123'456'000));
  EXPECT_EQ(out[0].Duration, std::chrono::microseconds(40'000));
  EXPECT_EQ(out[1].PTS, Time::FromUnixNano(-2'000)) << "whole microseconds, rounded down";
  EXPECT_EQ(out[2].PTS, Time::FromUnixNano(0));
  EXPECT_EQ(out[2].Offset, UINT64_MAX);
  EXPECT_EQ(out[2].Size, UINT32_MAX);
  EXPECT_EQ(out[2].Duration, base::Duration(0));
}

TEST(Index, DurationOutsideTheFieldIsClamped) {
  auto out = ReadIndex(EncodeIndex({
      {Time::FromUnix(1), 0, 0, std::chrono::hours(2)},
      {Time::FromUnix(1), 0, 0, -std::chrono::seconds(1)},
  }));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Duration, std::chrono::microseconds(UINT32_MAX));
  EXPECT_EQ(out[1].Duration, base::Duration(0));
}

TEST(Index, EntriesAreReadToTheEndWhateverTheCount) {
  const std::string body = EncodeIndex(sampleEntries(3)).substr(kIndexHeaderSize);
  const struct {
    const char* name;
    std::string data;
    std::size_t want;
  } cases[] = {
      {"count 0", header("KIDX", 1, 0) + body, 3},
      {"count above the entries", header("KIDX", 1, 10) + body.substr(0, 2 * kIndexEntrySize), 2},
      {"last entry cut short", header("KIDX", 1, 3) + body.substr(0, body.size() - 1), 2},
      {"header only", header("KIDX", 1, 0), 0},
      {"zero areas not checked",
       std::string("KIDX\x01\x00\xff\xff", 8) + std::string("\x03\x00\x00\x00\xff\xff\xff\xff", 8) +
           body,
       3},
  };
  const auto all = sampleEntries(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexEntry> got;
    ASSERT_NO_THROW(got = ReadIndex(c.data));
    ASSERT_EQ(got.size(), c.want);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], all[i]);
  }
}

TEST(Index, DamagedIndexesAreRefused) {
  const struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "чтение заголовка индекса: EOF"},
      {"short header", "KIDX\x01", "чтение заголовка индекса: unexpected EOF"},
      {"magic", header("KIDY", 1, 0), "не файл индекса: подпись \"KIDY\""},
      {"binary magic", header(std::string("\x00\x01ID", 4), 1, 0),
       "не файл индекса: подпись \"\\x00\\x01ID\""},
      {"version", header("KIDX", 2, 0), "неподдерживаемая версия индекса 2"},
      {"count", header("KIDX", 1, 1'000'001), "слишком большой индекс: 1000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexError(c.data), c.want);
  }
}

TEST(Index, RecordLimit) {
  std::string data = header("KIDX", 1, 0) + std::string(kMaxIndexEntries * kIndexEntrySize, '\0');
  EXPECT_EQ(ReadIndex(data).size(), kMaxIndexEntries);
  data += std::string(kIndexEntrySize - 1, '\0');
  EXPECT_EQ(ReadIndex(data).size(), kMaxIndexEntries) << "a partial extra record is ignored";
  data += '\0';
  EXPECT_EQ(indexError(data), "индекс превышает предел записей");
}

TEST(Index, ReadsFromDescriptor) {
  char name[] = "/tmp/korvanta-index-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const auto entries = sampleEntries(5000);  // more than one read buffer
  WriteIndex(fd, entries, name);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadIndex(fd, name), entries);
  ::close(fd);
  ::unlink(name);

  // A read error of the header is wrapped.
  int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  try {
    ReadIndex(dir, "/tmp");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("чтение заголовка индекса: read /tmp: ", 0), 0u)
        << e.what();
  }
  ::close(dir);
}

}  // namespace
}  // namespace korvanta::recorder
