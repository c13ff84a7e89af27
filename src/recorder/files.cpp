#include "recorder/files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <exception>

#include "base/uuid.h"

namespace korvanta::recorder {
namespace {

std::string shownAt(const base::Root& root, std::string_view rel) {
  std::string s = root.Path();
  if (!s.empty() && s.back() != '/') s += '/';
  s += rel;
  return s;
}

void removeQuietly(const base::Root& root, std::string_view rel) {
  try {
    root.Remove(rel);
  } catch (const std::exception&) {
    // The failure that brought us here is the one to report.
  }
}

}  // namespace

void LockRecording(int fd, std::string_view shown_path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) throw base::OSError("flock", shown_path, errno);
  }
}

void atomicFileAt(const base::Root& root, std::string_view rel, const WriteAction& write) {
  const std::string dir = base::PathDir(rel);
  const std::string temp =
      base::JoinPath(dir, std::string(kTempPrefix) + base::UUID::NewV4().ToString());
  const std::string shown = shownAt(root, temp);
  base::UniqueFd fd = root.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  try {
    write(fd.Get(), shown);
    base::SyncFd(fd.Get(), shown);
    fd.Close(shown);
    root.Rename(temp, rel);
  } catch (...) {
    fd.Reset();
    removeQuietly(root, temp);
    throw;
  }
}

void syncDirectoryAt(const base::Root& root, std::string_view rel) { root.SyncDir(rel); }

void WriteIndexAt(const base::Root& root, std::string_view segment_rel,
                  const std::vector<IndexEntry>& entries) {
  const std::string data = EncodeIndex(entries);
  atomicFileAt(root, IndexPath(segment_rel),
               [&](int fd, const std::string& shown) { base::WriteAll(fd, data, shown); });
}

void WriteCommitAt(const base::Root& root, std::string_view segment_rel, const Segment& seg) {
  const std::string data = EncodeCommit(seg);
  atomicFileAt(root, CommitPath(segment_rel),
               [&](int fd, const std::string& shown) { base::WriteAll(fd, data, shown); });
}

}  // namespace korvanta::recorder
