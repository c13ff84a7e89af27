#include "recorder/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace korvanta::recorder {
namespace {

namespace fs = std::filesystem;

class PoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvanta-recorder-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    root_ = base::Root::Open(dir_);
    root_.MkdirAll("cam/main/2026/12/15/04");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string read(const std::string& rel) const { return base::ReadFile(path(rel)); }
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  // Names left in the directory that begin with the temporary prefix.
  int temporaries(const std::string& rel_dir) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(path(rel_dir))) {
      if (e.path().filename().string().rfind(std::string(kTempPrefix), 0) == 0) ++n;
    }
    return n;
  }

  std::string dir_;
  base::Root root_;
};

const std::string kHour = "cam/main/2026/12/15/04";
const std::string kSegment = kHour + "/20261215T040506.789.m4s";

TEST_F(PoolDir, LockConflictsBetweenHandlesOfOneProcess) {
  write(kSegment, "data");
  base::UniqueFd writer(::open(path(kSegment).c_str(), O_RDWR | O_CLOEXEC));
  base::UniqueFd reader(::open(path(kSegment).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer && reader);

  LockRecording(writer.Get(), path(kSegment));
  LockRecording(writer.Get(), path(kSegment));  // the holder may take it again
  EXPECT_TRUE(base::IsLocked(path(kSegment)));
  try {
    LockRecording(reader.Get(), path(kSegment));
    ADD_FAILURE() << "a second handle took the lock";
  } catch (const std::exception& e) {
    EXPECT_EQ(base::ErrnoOf(e), EWOULDBLOCK) << e.what();
  }

  writer.Reset();  // closing the file ends the lock
  EXPECT_NO_THROW(LockRecording(reader.Get(), path(kSegment)));
}

TEST_F(PoolDir, AtomicReplacementLeavesNoTemporary) {
  const std::string target = kHour + "/x.commit";
  write(target, "old");
  const mode_t mask = ::umask(022);
  ::umask(mask);

  atomicFileAt(root_, target,
               [](int fd, const std::string& shown) { base::WriteAll(fd, "new", shown); });
  EXPECT_EQ(read(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(path(target).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(temporaries(kHour), 0);

  // At the pool root too (no directory part).
  atomicFileAt(root_, "top",
               [](int fd, const std::string& shown) { base::WriteAll(fd, "t", shown); });
  EXPECT_EQ(read("top"), "t");
  EXPECT_EQ(temporaries("."), 0);
}

TEST_F(PoolDir, FailedReplacementKeepsTheOldFile) {
  const std::string target = kHour + "/x.commit";
  write(target, "old");

  // The write action fails after writing part of the file.
  EXPECT_THROW(atomicFileAt(root_, target,
                            [](int fd, const std::string& shown) {
                              base::WriteAll(fd, "partial", shown);
                              throw std::runtime_error("disk full");
                            }),
               std::runtime_error);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(temporaries(kHour), 0);

  // The rename fails: the target is a directory that is not empty.
  const std::string blocked = kHour + "/blocked";
  fs::create_directories(path(blocked + "/inner"));
  EXPECT_THROW(atomicFileAt(root_, blocked, [](int, const std::string&) {}), base::Error);
  EXPECT_TRUE(fs::is_directory(path(blocked + "/inner")));
  EXPECT_EQ(temporaries(kHour), 0);

  // A target outside the pool is refused before anything is created.
  try {
    atomicFileAt(root_, "../escape", [](int, const std::string&) {});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::is(e, base::ErrOutsideRoot)) << e.what();
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
}

TEST_F(PoolDir, IndexAndMarkerWrittenThroughThePoolReadBack) {
  std::vector<IndexEntry> entries = {
      {base::Time::FromUnix(1'765'771'506), 1200, 50000, std::chrono::milliseconds(2000)},
      {base::Time::FromUnix(1'765'771'508), 51200, 48000, std::chrono::milliseconds(2000)},
  };
  Segment seg;
  seg.PoolID = "pool";
  seg.Path = kSegment;
  seg.IndexPath = IndexPath(kSegment);
  seg.Start = entries[0].PTS;
  seg.End = entries[1].PTS + entries[1].Duration;
  seg.Bytes = 99200;
  seg.Frames = 100;
  seg.Keyframes = 2;
  seg.Audio = {{0, 4000}};

  WriteIndexAt(root_, kSegment, entries);
  WriteCommitAt(root_, kSegment, seg);
  syncDirectoryAt(root_, kHour);

  EXPECT_EQ(ReadIndex(read(seg.IndexPath)), entries);
  EXPECT_EQ(ReadCommit(path(kSegment)), seg);
  EXPECT_EQ(temporaries(kHour), 0);
  EXPECT_THROW(syncDirectoryAt(root_, kHour + "/missing"), base::Error);
}

}  // namespace
}  // namespace korvanta::recorder
