#include "volume/volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/uuid.h"
#include "support/tempdir.h"

namespace korvanta::volume {
namespace {

using korvanta::testing::TempDir;

namespace fs = std::filesystem;

const std::string kID = "6f1c2a8e-3b4d-4c5e-9f60-7a8b9c0d1e2f";


void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("write " + path);
}

std::string readFile(const std::string& path) { return base::ReadFile(path); }

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::string marker(const TempDir& d) { return d / std::string(kMarkerName); }

TEST(VolumeMarker, AcceptedFormsReadCanonical) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"canonical", kID},
      {"upper case", "6F1C2A8E-3B4D-4C5E-9F60-7A8B9C0D1E2F"},
      {"braces", "{" + kID + "}"},
      {"urn", "urn:uuid:" + kID},
      {"bare hex", "6f1c2a8e3b4d4c5e9F607a8b9c0d1e2f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    writeFile(marker(d), c.content);
    EXPECT_EQ(Read(base::Root::Open(d.path())), kID);
    // The stored identity is canonical, so Open must compare canonical forms.
    EXPECT_NO_THROW(Check(d.path(), kID));
    EXPECT_EQ(BindAt(base::Root::Open(d.path())), kID);
    EXPECT_EQ(readFile(marker(d)), c.content) << "an adopted marker must stay unchanged";
  }
}

TEST(VolumeMarker, DamagedContentIsRefusedAndKept) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"trailing line feed", kID + "\n"},
      {"leading blank", " " + kID},
      {"100 bytes", kID + std::string(64, 'a')},
      {"empty", ""},
      {"not hex", "6f1c2a8e-3b4d-4c5e-9f60-7a8b9c0d1e2g"},
      {"wrong urn prefix", "urn:uid:" + kID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    writeFile(marker(d), c.content);
    EXPECT_EQ(messageOf([&] { Read(base::Root::Open(d.path())); }),
              "повреждена идентичность хранилища");
    EXPECT_EQ(messageOf([&] { Open(d.path(), kID); }), "диск хранилища отсутствует или заменён");
    EXPECT_EQ(messageOf([&] { BindAt(base::Root::Open(d.path())); }),
              "повреждена идентичность хранилища");
    EXPECT_EQ(readFile(marker(d)), c.content) << "a damaged marker must never be rewritten";
  }
}

TEST(VolumeMarker, NonRegularMarkerIsRefusedAndLeftInPlace) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make;
    mode_t type;
    std::string read_error;  // empty: the open error passes through
  } cases[] = {
      {"symlink to a valid marker",
       [](const TempDir& d) {
         writeFile(d / "real", kID);
         fs::create_symlink(d / "real", marker(d));
       },
       S_IFLNK, ""},
      {"directory", [](const TempDir& d) { fs::create_directory(marker(d)); }, S_IFDIR,
       "неверный файл идентичности хранилища"},
      {"pipe",
       [](const TempDir& d) {
         if (::mkfifo(marker(d).c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
       },
       S_IFIFO, "неверный файл идентичности хранилища"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.make(d);
    base::Root root = base::Root::Open(d.path());
    std::string readErr = messageOf([&] { Read(root); });
    if (c.read_error.empty()) {
      EXPECT_NE(readErr, "(no error)");
      EXPECT_NE(readErr.find(std::string(kMarkerName)), std::string::npos) << readErr;
    } else {
      EXPECT_EQ(readErr, c.read_error);
    }
    EXPECT_EQ(messageOf([&] { BindAt(root); }), readErr) << "BindAt returns Read's error";
    EXPECT_EQ(messageOf([&] { Open(d.path(), kID); }), "диск хранилища отсутствует или заменён");
    struct stat st;
    ASSERT_EQ(::lstat(marker(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << "the thing under the marker's name was replaced";
  }
}

TEST(VolumeBind, CreatesMarkerOnceAndAdoptsIt) {
  TempDir d;
  const mode_t mask = ::umask(022);
  ::umask(mask);

  std::string id = Bind(d.path());
  auto parsed = base::UUID::TryParse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ToString(), id);
  EXPECT_EQ(parsed->Version(), 4);
  EXPECT_EQ(readFile(marker(d)), id) << "exactly 36 bytes, no line end";
  struct stat st;
  ASSERT_EQ(::stat(marker(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  EXPECT_EQ(Bind(d.path()), id);
  EXPECT_EQ(BindAt(base::Root::Open(d.path())), id);
  EXPECT_NO_THROW(Check(d.path(), id));
}

TEST(VolumeBind, ConcurrentBindersAgree) {
  TempDir d;
  constexpr int kBinders = 20;
  std::vector<std::string> ids(kBinders);
  std::vector<std::string> errors(kBinders);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kBinders; ++i) {
      threads.emplace_back([&, i] {
        try {
          ids[i] = BindAt(base::Root::Open(d.path()));
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kBinders; ++i) EXPECT_EQ(errors[i], "") << "binder " << i;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(readFile(marker(d)), ids[0]);
}

TEST(VolumeOpen, RefusesWithoutTouchingTheDisk) {
  TempDir d;
  // An unbound pool is refused before anything is opened, even a missing path.
  EXPECT_EQ(messageOf([&] { Open(d / "missing", ""); }), "хранилище ещё не привязано к каталогу");
  EXPECT_EQ(messageOf([&] { Check(d.path(), ""); }), "хранилище ещё не привязано к каталогу");

  // A missing directory: the system's error passes through.
  try {
    Open(d / "missing", kID);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist)) << e.what();
  }

  // An empty mount point is never bound by looking at it.
  EXPECT_EQ(messageOf([&] { Open(d.path(), kID); }), "диск хранилища отсутствует или заменён");
  EXPECT_EQ(messageOf([&] { Check(d.path(), kID); }), "диск хранилища отсутствует или заменён");
  EXPECT_TRUE(fs::is_empty(d.path()));

  // Another disk's marker.
  writeFile(marker(d), "0b7a2f60-1111-4222-8333-944455556666");
  EXPECT_EQ(messageOf([&] { Open(d.path(), kID); }), "диск хранилища отсутствует или заменён");
}

TEST(VolumeOpen, RootStaysInsideThePool) {
  TempDir outside;
  writeFile(outside / "secret", "x");
  TempDir d;
  writeFile(marker(d), kID);
  fs::create_directory(d / "cam");
  writeFile(d / "cam/seg.m4s", "data");
  fs::create_symlink(outside.path(), d / "cam/out");
  fs::create_symlink("../cam", d / "cam/inside");

  base::Root root = Open(d.path(), kID);
  EXPECT_EQ(root.ReadFile("cam/seg.m4s"), "data");
  EXPECT_EQ(root.ReadFile("cam/inside/seg.m4s"), "data") << "a link that stays inside is fine";
  for (const char* rel : {"../x", "cam/../../x", "cam/out/secret", "/etc/hostname"}) {
    SCOPED_TRACE(rel);
    try {
      root.OpenFile(rel, O_RDONLY);
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::is(e, base::ErrOutsideRoot)) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvanta::volume
