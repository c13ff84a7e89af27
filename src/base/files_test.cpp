#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::base {
namespace {

using korvanta::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::StartsWith;


void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PathTest, CleanPath) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a/.b/...", "..a/.b/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << "in: " << c.in;
    EXPECT_EQ(CleanPath(c.out), c.out) << "not stable: " << c.out;
  }
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  EXPECT_EQ(JoinPath("/pool", "../etc"), "/etc");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");

  struct Case {
    std::string_view in, base, dir;
  };
  const Case cases[] = {
      {"", ".", "."},         {"/", "/", "/"},       {"a", "a", "."},
      {"a/b", "b", "a"},      {"/a/b/", "b", "/a/b"}, {"/a", "a", "/"},
      {"a//b//", "b", "a/b"}, {"./x.mp4", "x.mp4", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
  }
}

TEST(OSErrorTest, MessageNamedValuesAndErrno) {
  OSError e("open", "/x/y", EACCES);
  EXPECT_EQ(e.message(), "open /x/y: Permission denied");
  EXPECT_TRUE(is(e, ErrPermission));
  EXPECT_FALSE(is(e, ErrNotExist));
  EXPECT_TRUE(is(OSError("stat", "a", ENOENT), ErrNotExist));
  EXPECT_TRUE(is(OSError("remove", "d", ENOTEMPTY), ErrExist));
  EXPECT_EQ(OSError("sync", "", EIO).message(), "sync: Input/output error");

  // Reachable through wrapping.
  Error wrapped = wrap("создание каталога архива", std::make_exception_ptr(e));
  EXPECT_EQ(wrapped.message(), "создание каталога архива: open /x/y: Permission denied");
  EXPECT_TRUE(is(wrapped, ErrPermission));
  EXPECT_EQ(ErrnoOf(wrapped), EACCES);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(WriteFileAtomicTest, ReplacesWithExactModeAndLeavesNothing) {
  TempDir dir;
  const std::string target = dir / "index.midx";
  writeFile(target, "old contents that are longer");

  mode_t old_mask = ::umask(077);
  WriteFileAtomic(target, "new", {.mode = 0644, .sync_dir = true});
  ::umask(old_mask);

  EXPECT_EQ(slurp(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(names(dir.path()), ElementsAre("index.midx"));

  WriteFileAtomic(target, "", {.mode = 0600});
  EXPECT_EQ(slurp(target), "");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A big body goes out whole.
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  WriteFileAtomic(target, big);
  EXPECT_EQ(slurp(target), big);
}

TEST(WriteFileAtomicTest, FailuresRemoveTheTemporaryFile) {
  TempDir dir;
  // A directory under the target name makes the rename fail; its message
  // shows the temporary name, so the name forms are checked too.
  ASSERT_EQ(::mkdir((dir / "busy").c_str(), 0755), 0);
  writeFile(dir / "busy/keep", "k");
  struct Case {
    AtomicOptions opts;
    std::string pattern;
  };
  const Case cases[] = {
      {{.temp_prefix = ".commit-", .uuid_suffix = true},
       "^rename .*/\\.commit-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} "
       ".*/busy: Is a directory$"},
      {{.temp_prefix = ".smart-"}, "^rename .*/\\.smart-[0-9]+ .*/busy: Is a directory$"},
  };
  for (const auto& c : cases) {
    std::string msg = testing::ErrorOf([&] { WriteFileAtomic(dir / "busy", "data", c.opts); });
    EXPECT_THAT(msg, ContainsRegex(c.pattern));
    EXPECT_THAT(names(dir.path()), ElementsAre("busy"));
    EXPECT_EQ(slurp(dir / "busy/keep"), "k");
  }

  // No directory: the temporary file cannot be made.
  try {
    WriteFileAtomic(dir / "missing/x", "data");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(),
                ContainsRegex("^open .*/missing/\\.tmp-[0-9]+: No such file or directory$"));
    EXPECT_TRUE(is(e, ErrNotExist));
  }
}

TEST(WriteFileAtomicTest, RelativeToDirectoryDescriptor) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  UniqueFd dfd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dfd);
  WriteFileAtomicAt(dfd.Get(), "top", "1", {.sync_dir = true});
  WriteFileAtomicAt(dfd.Get(), "sub/inner", "2", {.sync_dir = true});
  EXPECT_EQ(slurp(dir / "top"), "1");
  EXPECT_EQ(slurp(dir / "sub/inner"), "2");
  EXPECT_THAT(names(dir / "sub"), ElementsAre("inner"));
  EXPECT_THAT(testing::ErrorOf([&] { WriteFileAtomicAt(dfd.Get(), "nope/x", "3", {}, "/pool"); }),
              ContainsRegex("^open /pool/nope/\\.tmp-[0-9]+: No such file or directory$"));
}

TEST(ReadFileTest, BoundAndNonBlocking) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  EXPECT_EQ(ReadFile(dir / "f"), "0123456789");
  EXPECT_EQ(ReadFile(dir / "f", 10), "0123456789");
  EXPECT_EQ(testing::ErrorOf([&] { ReadFile(dir / "f", 9); }), "файл " + (dir / "f") + " больше 9 байт");
  EXPECT_EQ(testing::ErrorOf([&] { ReadFile(dir / "none"); }),
            "open " + (dir / "none") + ": No such file or directory");

  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadUpTo(fd.Get(), 4, "f"), "0123");

  // A pipe without a writer reads as empty instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(dir / "fifo"), "");
}

TEST(MkdirAllTest, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  MkdirAll(dir / "a/b/c", 0750);
  MkdirAll(dir / "a/b/c");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  writeFile(dir / "file", "x");
  EXPECT_EQ(testing::ErrorOf([&] { MkdirAll(dir / "file"); }),
            "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_THAT(testing::ErrorOf([&] { MkdirAll(dir / "file/sub"); }), ContainsRegex(": Not a directory$"));
  SyncDir(dir / "a/b");
}

TEST(FileLockTest, ExclusivePerOpenFile) {
  TempDir dir;
  const std::string path = dir / "segment.mp4";
  writeFile(path, "x");
  EXPECT_FALSE(IsLocked(path));
  {
    auto a = FileLock::TryLockPath(path);
    ASSERT_TRUE(a.has_value());
    // A second open of the same file in the same process conflicts.
    EXPECT_FALSE(FileLock::TryLockPath(path, O_RDWR).has_value());
    EXPECT_TRUE(IsLocked(path));
    FileLock moved = std::move(*a);
    EXPECT_TRUE(moved.Locked());
    EXPECT_TRUE(IsLocked(path));
  }
  EXPECT_FALSE(IsLocked(path));

  // On a caller's descriptor: unlocking leaves the descriptor open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  {
    auto l = FileLock::TryLock(fd.Get());
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE(IsLocked(path));
  }
  EXPECT_NE(::fcntl(fd.Get(), F_GETFD), -1);
  EXPECT_FALSE(IsLocked(path));

  EXPECT_EQ(testing::ErrorOf([&] { FileLock::TryLockPath(dir / "none"); }),
            "open " + (dir / "none") + ": No such file or directory");
  EXPECT_EQ(testing::ErrorOf([&] { FileLock::TryLock(-1, "bad"); }), "flock bad: Bad file descriptor");
}

// root/
//   a/b/file        "inside"
//   in -> a         a link that stays inside
//   out -> ../outside, abs -> <base>/outside/secret, up -> ..
// outside/secret    "secret"
class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::ForceWalkResolution(GetParam());
    root_path_ = base_ / "root";
    fs::create_directories(root_path_ + "/a/b");
    fs::create_directories(base_ / "outside");
    writeFile(root_path_ + "/a/b/file", "inside");
    writeFile(base_ / "outside/secret", "secret");
    fs::create_directory_symlink("a", root_path_ + "/in");
    fs::create_directory_symlink("../outside", root_path_ + "/out");
    fs::create_symlink(base_ / "outside/secret", root_path_ + "/abs");
    fs::create_directory_symlink("..", root_path_ + "/up");
    root_ = Root::Open(root_path_);
  }
  void TearDown() override { detail::ForceWalkResolution(false); }
  bool walk() const { return GetParam(); }

  TempDir base_;
  std::string root_path_;
  Root root_;
};

TEST_P(RootTest, NamesLeadingOutAreRefused) {
  const std::string_view refused[] = {
      "../outside/secret", "/etc/passwd", "a/../../outside/secret", "a/../b", "..",
      "out/secret",        "out",         "abs",                    "up/outside/secret",
      "a/b/../../../x",
  };
  for (auto rel : refused) {
    SCOPED_TRACE(rel);
    try {
      root_.OpenFile(rel, O_RDONLY);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "путь вне хранилища: " + std::string(rel));
      EXPECT_TRUE(is(e, ErrOutsideRoot));
    }
  }
  // Every operation resolves the same way.
  const std::function<void()> ops[] = {
      [&] { root_.Stat("out/secret"); },
      [&] { root_.Lstat("out/secret"); },
      [&] { root_.StatIfExists("out/nothing"); },
      [&] { root_.ReadFile("abs"); },
      [&] { root_.MkdirAll("out/new/dir"); },
      [&] { root_.Remove("out/secret"); },
      [&] { root_.RemoveDir("../outside"); },
      [&] { root_.Rename("a/b/file", "out/stolen"); },
      [&] { root_.Rename("out/secret", "a/b/got"); },
      [&] { root_.WriteFileAtomic("out/secret", "overwritten"); },
      [&] { root_.WriteFileAtomic("/tmp/x", "x"); },
      [&] { root_.ListDir("out"); },
      [&] { root_.ListDir("up"); },
      [&] { root_.OpenFile("out/created", O_WRONLY | O_CREAT, 0644); },
  };
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(testing::ErrorOf(ops[i]), StartsWith("путь вне хранилища: "));
  }
  EXPECT_EQ(slurp(base_ / "outside/secret"), "secret");
  EXPECT_THAT(names(base_ / "outside"), ElementsAre("secret"));
  EXPECT_EQ(slurp(root_path_ + "/a/b/file"), "inside");
}

TEST_P(RootTest, NamesInsideResolve) {
  EXPECT_EQ(root_.ReadFile("a/b/file"), "inside");
  EXPECT_EQ(root_.ReadFile("./a//b/./file"), "inside");
  EXPECT_EQ(root_.ReadFile("a/b/file/"), "inside") << "a trailing slash is dropped";
  // A link that stays inside is followed by the kernel's confined
  // resolution and refused by the walk.
  if (walk()) {
    EXPECT_THAT(testing::ErrorOf([&] { root_.ReadFile("in/b/file"); }), StartsWith("путь вне хранилища"));
  } else {
    EXPECT_EQ(root_.ReadFile("in/b/file"), "inside");
  }
  // Asked not to follow, the link itself is an ordinary failure in both.
  EXPECT_EQ(testing::ErrorOf([&] { root_.OpenFile("abs", O_RDONLY | O_NOFOLLOW); }),
            "open " + root_path_ + "/abs: Too many levels of symbolic links");
  EXPECT_TRUE(S_ISLNK(root_.Lstat("abs").st_mode));
  EXPECT_TRUE(S_ISDIR(root_.Stat(".").st_mode));
  EXPECT_EQ(root_.Stat("a/b/file").st_size, 6);

  try {
    root_.OpenFile("a/none", O_RDONLY);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + root_path_ + "/a/none: No such file or directory");
    EXPECT_TRUE(is(e, ErrNotExist));
    EXPECT_EQ(ErrnoOf(e), ENOENT);
  }
  EXPECT_FALSE(root_.StatIfExists("a/none").has_value());
  EXPECT_TRUE(root_.StatIfExists("a/b").has_value());
  EXPECT_EQ(testing::ErrorOf([&] { root_.OpenFile("a/b/file/x", O_RDONLY); }),
            "open " + root_path_ + "/a/b/file/x: Not a directory");
}

TEST_P(RootTest, ChangesStayInside) {
  root_.MkdirAll("cam/2026/01/02", 0755);
  root_.MkdirAll("cam/2026/01/02");
  EXPECT_TRUE(fs::is_directory(root_path_ + "/cam/2026/01/02"));
  EXPECT_EQ(testing::ErrorOf([&] { root_.MkdirAll("a/b/file/x"); }),
            "mkdir " + root_path_ + "/a/b/file: Not a directory");

  root_.WriteFileAtomic("cam/2026/01/02/00.midx", "index", {.sync_dir = true});
  root_.WriteFileAtomic("top", "t");
  EXPECT_EQ(root_.ReadFile("cam/2026/01/02/00.midx"), "index");
  EXPECT_THAT(names(root_path_ + "/cam/2026/01/02"), ElementsAre("00.midx"));
  EXPECT_THAT(testing::ErrorOf([&] { root_.WriteFileAtomic("nope/x", "x"); }),
              StartsWith("open " + root_path_ + "/nope/x: No such file or directory"));

  root_.Rename("cam/2026/01/02/00.midx", "a/moved");
  EXPECT_EQ(slurp(root_path_ + "/a/moved"), "index");
  root_.Remove("a/moved");
  EXPECT_FALSE(fs::exists(root_path_ + "/a/moved"));

  // Removing a link removes the link, never what it points to.
  root_.Remove("abs");
  EXPECT_FALSE(fs::is_symlink(root_path_ + "/abs"));
  EXPECT_EQ(slurp(base_ / "outside/secret"), "secret");

  try {
    root_.RemoveDir("cam/2026");
    ADD_FAILURE() << "removed a full directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "remove " + root_path_ + "/cam/2026: Directory not empty");
    EXPECT_TRUE(is(e, ErrExist));
  }
  root_.RemoveDir("cam/2026/01/02");
  EXPECT_FALSE(fs::exists(root_path_ + "/cam/2026/01/02"));
  EXPECT_EQ(testing::ErrorOf([&] { root_.Remove("."); }), "remove " + root_path_ + ": Invalid argument");

  UniqueFd made = root_.OpenFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  WriteAll(made.Get(), "n", "a/new");
  EXPECT_EQ(slurp(root_path_ + "/a/new"), "n");
  try {
    root_.OpenFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ADD_FAILURE() << "created twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + root_path_ + "/a/new: File exists");
    EXPECT_TRUE(is(e, ErrExist));
  }
}

TEST_P(RootTest, ListDirAndDescriptorsOutliveTheRoot) {
  std::vector<std::pair<std::string, char>> got;
  for (const auto& e : root_.ListDir()) {
    got.emplace_back(e.name, e.IsDir() ? 'd' : e.IsSymlink() ? 'l' : e.IsRegular() ? 'f' : '?');
  }
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, char>{"a", 'd'},
                               std::pair<std::string, char>{"abs", 'l'},
                               std::pair<std::string, char>{"in", 'l'},
                               std::pair<std::string, char>{"out", 'l'},
                               std::pair<std::string, char>{"up", 'l'}));
  ASSERT_EQ(root_.ListDir("a/b").size(), 1u);
  EXPECT_EQ(root_.ListDir("a/b")[0].name, "file");
  EXPECT_EQ(testing::ErrorOf([&] { root_.ListDir("a/b/file"); }),
            "open " + root_path_ + "/a/b/file: Not a directory");
  root_.SyncDir("a");

  UniqueFd fd = root_.OpenFile("a/b/file", O_RDONLY);
  root_.Close();
  EXPECT_FALSE(root_.IsOpen());
  EXPECT_EQ(ReadAll(fd.Get(), 100, "file"), "inside");
}

TEST_P(RootTest, OpenNeedsAReadableDirectory) {
  EXPECT_EQ(testing::ErrorOf([&] { Root::Open(root_path_ + "/none"); }),
            "open " + root_path_ + "/none: No such file or directory");
  EXPECT_EQ(testing::ErrorOf([&] { Root::Open(root_path_ + "/a/b/file"); }),
            "open " + root_path_ + "/a/b/file: Not a directory");
  Root r = Root::Open(root_path_ + "/a");
  EXPECT_EQ(r.Path(), root_path_ + "/a");
  EXPECT_EQ(r.ReadFile("b/file"), "inside");
  // From a root on a subdirectory, the parent is outside.
  EXPECT_THAT(testing::ErrorOf([&] { r.ReadFile("../a/b/file"); }), StartsWith("путь вне хранилища"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Kernel"; });

}  // namespace
}  // namespace korvanta::base
