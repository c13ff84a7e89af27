#include "recorder/commit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "recorder/index.h"

namespace korvanta::recorder {
namespace {

using base::Time;

Segment sample() {
  Segment s;
  s.Active = true;
  s.PoolID = "0b7a2f60-1111-4222-8333-944455556666";
  s.Path = "cam-1/main/2026/12/15/04/20261215T040506.789.m4s";
  s.IndexPath = "cam-1/main/2026/12/15/04/20261215T040506.789.vidx";
  s.Start = Time::FromUnixNano(1'765'771'506'789'123'400);
  s.End = s.Start + std::chrono::milliseconds(4000);
  s.Bytes = 123456;
  s.Frames = 100;
  s.Keyframes = 2;
  return s;
}

std::string commitError(std::string_view text) {
  try {
    DecodeCommit(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CommitPaths, NamesBesideTheSegment) {
  const struct {
    const char* segment;
    const char* commit;
    const char* index;
  } cases[] = {
      {"cam/main/2026/12/15/04/20261215T040506.789.m4s",
       "cam/main/2026/12/15/04/20261215T040506.789.commit",
       "cam/main/2026/12/15/04/20261215T040506.789.vidx"},
      {"a.b/file", "a.b/file.commit", "a.b/file.vidx"},
      {"dir/seg.mp4", "dir/seg.commit", "dir/seg.vidx"},
      {"seg", "seg.commit", "seg.vidx"},
      {".m4s", ".commit", ".vidx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(CommitPath(c.segment), c.commit);
    EXPECT_EQ(IndexPath(c.segment), c.index);
  }
}

TEST(CommitMarker, EncodesTheFixedShape) {
  Segment s = sample();
  const std::string head = "{\"version\":1,\"segment\":{\"Active\":true,\"PoolID\":\"" + s.PoolID +
                           "\",\"Path\":\"" + s.Path + "\",\"IndexPath\":\"" + s.IndexPath +
                           "\",\"Start\":\"" + base::FormatRFC3339NanoLocal(s.Start) +
                           "\",\"End\":\"" + base::FormatRFC3339NanoLocal(s.End) +
                           "\",\"Bytes\":123456,\"Frames\":100,\"Keyframes\":2";
  EXPECT_EQ(EncodeCommit(s), head + "}}\n") << "no audio member without audio";

  s.Active = false;
  s.Audio = {{0, 1500}, {3000, 3999}};
  std::string want = head + ",\"audio\":[[0,1500],[3000,3999]]}}\n";
  want.replace(want.find("true"), 4, "false");
  EXPECT_EQ(EncodeCommit(s), want);
}

TEST(CommitMarker, RoundTrip) {
  for (bool withAudio : {false, true}) {
    Segment s = sample();
    if (withAudio) s.Audio = {{0, 1500}, {2600, 4000}};
    EXPECT_EQ(DecodeCommit(EncodeCommit(s)), s);
  }
  // Another zone's offset reads as the same instant.
  std::string text = EncodeCommit(sample());
  Segment s = sample();
  text.replace(text.find("\"Start\":\"") + 9, base::FormatRFC3339NanoLocal(s.Start).size(),
               "2025-12-15T07:05:06.7891234+03:00");
  EXPECT_EQ(DecodeCommit(text).Start, s.Start);
}

TEST(CommitMarker, InvalidAndTrailingDataAreRefused) {
  auto with = [](auto change) {
    Segment s = sample();
    change(s);
    return EncodeCommit(s);
  };
  const std::string good = EncodeCommit(sample());
  std::string version2 = good;
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  const struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"frames 0", with([](Segment& s) { s.Frames = 0; }), "неверная отметка фиксации архива"},
      {"bytes 0", with([](Segment& s) { s.Bytes = 0; }), "неверная отметка фиксации архива"},
      {"keyframes -1", with([](Segment& s) { s.Keyframes = -1; }),
       "неверная отметка фиксации архива"},
      {"end equals start", with([](Segment& s) { s.End = s.Start; }),
       "неверная отметка фиксации архива"},
      {"version 2", version2, "неверная отметка фиксации архива"},
      {"no version", "{\"segment\":" + good.substr(good.find("{\"Active")),
       "неверная отметка фиксации архива"},
      {"two objects", good + good, "лишние данные в отметке фиксации"},
      {"garbage after", good + "x", "лишние данные в отметке фиксации"},
      {"invalid before trailing", with([](Segment& s) { s.Frames = 0; }) + "{}",
       "неверная отметка фиксации архива"},
      {"blanks after", good + " \r\n\t\n", "(no error)"},
      {"no newline", good.substr(0, good.size() - 1), "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commitError(c.text), c.want);
  }
}

TEST(CommitMarker, UndecodableTextFails) {
  const std::string good = EncodeCommit(sample());
  std::string badTime = good;
  badTime.replace(badTime.find("\"Start\":\"") + 9, 4, "xxxx");
  for (const std::string& text :
       {std::string(""), good.substr(0, good.size() / 2), std::string("[1,2]"), std::string("7"),
        std::string("{\"version\":\"1\"}"), std::string("{\"version\":1.5}"),
        std::string("{\"version\":1,\"segment\":{\"Bytes\":\"5\"}}"),
        std::string("{\"version\":1,\"segment\":{\"audio\":[5]}}"), badTime}) {
    SCOPED_TRACE(text);
    std::string err = commitError(text);
    EXPECT_NE(err, "(no error)");
    EXPECT_NE(err, "неверная отметка фиксации архива");
    EXPECT_NE(err, "лишние данные в отметке фиксации");
  }
}

class CommitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvanta-commit-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    segment_ = dir_ + "/20261215T040506.789.m4s";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void writeMarker(const std::string& text) {
    std::ofstream(CommitPath(segment_), std::ios::binary) << text;
  }
  std::string dir_, segment_;
};

TEST_F(CommitFile, ReadsOnlyTheFirstBytes) {
  // The value ends within the read limit: blanks beyond it do not matter.
  std::string good = EncodeCommit(sample());
  writeMarker(good + std::string(kMaxCommitBytes, ' ') + "x");
  EXPECT_EQ(ReadCommit(segment_), sample());

  // A value that only ends past the limit cannot decode.
  Segment big = sample();
  big.PoolID = std::string(kMaxCommitBytes, 'p');
  writeMarker(EncodeCommit(big));
  try {
    ReadCommit(segment_);
    ADD_FAILURE() << "decoded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("json: ", 0), 0u) << e.what();
  }
}

TEST_F(CommitFile, MissingMarkerPassesTheSystemError) {
  try {
    ReadCommit(segment_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist)) << e.what();
  }
}

}  // namespace
}  // namespace korvanta::recorder
