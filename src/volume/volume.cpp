#include "volume/volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <thread>

#include "base/error.h"
#include "base/uuid.h"

namespace korvanta::volume {
namespace {

// The longest accepted form ("urn:uuid:" and 36 characters) is 45 bytes;
// reading a little more lets a longer file fail as damaged.
constexpr std::size_t kReadLimit = 65;

// A racing binder may look between the winner's exclusive creation and its
// single write of the identity, and see an empty file; it waits up to this
// many times 1 ms for the marker to fill before judging it.
constexpr int kSettleTries = 1000;

const char* const kBadFile = "неверный файл идентичности хранилища";
const char* const kDamaged = "повреждена идентичность хранилища";
const char* const kNotBound = "хранилище ещё не привязано к каталогу";
const char* const kGone = "диск хранилища отсутствует или заменён";

std::string markerShown(const base::Root& root) {
  std::string s = root.Path();
  if (s.empty() || s.back() != '/') s += '/';
  s += kMarkerName;
  return s;
}

// Read, telling through *empty whether the marker was an empty file.
std::string readMarker(const base::Root& root, bool* empty) {
  // No link is followed and no pipe or device can block the open.
  base::UniqueFd fd = root.OpenFile(kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw base::Error(kBadFile);
  std::string data = base::ReadUpTo(fd.Get(), kReadLimit, markerShown(root));
  *empty = data.empty();
  auto id = base::UUID::TryParse(data);
  if (!id) throw base::Error(kDamaged);
  return id->ToString();
}

std::string readSettled(const base::Root& root) {
  for (int i = 1;; ++i) {
    bool empty = false;
    try {
      return readMarker(root, &empty);
    } catch (const std::exception&) {
      if (!empty || i >= kSettleTries) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::string Read(const base::Root& root) {
  bool empty = false;
  return readMarker(root, &empty);
}

std::string BindAt(const base::Root& root) {
  try {
    return readSettled(root);
  } catch (const std::exception& e) {
    // Only a missing marker may be created; one that exists stays as it is.
    if (!base::is(e, base::ErrNotExist)) throw;
  }

  const std::string id = base::UUID::NewV4().ToString();
  const std::string shown = markerShown(root);
  base::UniqueFd fd;
  try {
    fd = root.OpenFile(kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  } catch (const std::exception& e) {
    if (base::is(e, base::ErrExist)) return readSettled(root);
    throw;
  }

  try {
    base::WriteAll(fd.Get(), id, shown);
  } catch (...) {
    fd.Reset();
    try {
      root.Remove(kMarkerName);
    } catch (const std::exception&) {
      // The write error is the one to report.
    }
    throw;
  }
  base::SyncFd(fd.Get(), shown);
  fd.Close(shown);
  // The new directory entry must survive a power loss as well.
  root.SyncDir(".");
  return id;
}

std::string Bind(const std::string& dir) {
  base::Root root = base::Root::Open(dir);
  return BindAt(root);
}

base::Root Open(const std::string& dir, std::string_view expected) {
  if (expected.empty()) throw base::Error(kNotBound);
  base::Root root = base::Root::Open(dir);
  std::string id;
  try {
    id = Read(root);
  } catch (const std::exception&) {
    // Which way the marker is wrong does not matter to the caller.
    throw base::Error(kGone);
  }
  if (id != expected) throw base::Error(kGone);
  return root;
}

void Check(const std::string& dir, std::string_view expected) {
  base::Root root = Open(dir, expected);
  root.Close();
}

}  // namespace korvanta::volume
