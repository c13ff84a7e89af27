// File system helpers: operating-system errors, atomic replacement,
// advisory locks, lexical paths and a directory-confined root.
//
// Failures are OSError values with texts of the form "op path: reason", the
// reason being the C library's text for errno ("open /x/y: Permission
// denied"); the common errno values are also reachable as named values
// (base::is(e, ErrNotExist)).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvanta::base {

inline const Sentinel ErrNotExist{"file does not exist"};       // ENOENT
inline const Sentinel ErrExist{"file already exists"};          // EEXIST, ENOTEMPTY
inline const Sentinel ErrPermission{"permission denied"};       // EACCES, EPERM
inline const Sentinel ErrOutsideRoot{"путь вне хранилища"};      // a confined name leads out

// An operating-system failure of op on path.
class OSError : public Error {
 public:
  OSError(std::string_view op, std::string_view path, int err);
  int Errno() const noexcept { return errno_; }
  const std::string& Op() const noexcept { return op_; }
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string op_, path_;
  int errno_;
};

// The C library's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);
// The errno of the first OSError in the chain of e; 0 when there is none.
int ErrnoOf(const std::exception& e);
int ErrnoOf(const std::exception_ptr& e);

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept;
  void Reset(int fd = -1) noexcept;
  // Closes and reports a close failure (the last chance to see a write
  // error on some file systems).
  void Close(std::string_view shown_path);

 private:
  int fd_ = -1;
};

// --- lexical paths (slash-separated, like Go's package path) ---

// Shortest equivalent path: "//" collapsed, "." elements removed, ".."
// eating the element before it (none above a root "/"), no trailing slash;
// "" gives ".".
std::string CleanPath(std::string_view p);
// The elements joined with "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The last element ("." for "", "/" for "/"), trailing slashes ignored.
std::string PathBase(std::string_view p);
// Everything but the last element, cleaned ("." when there is none).
std::string PathDir(std::string_view p);

// --- whole files ---

inline constexpr std::size_t kMaxReadFile = 64u << 20;

// Writes all of data (partial writes and EINTR handled).
void WriteAll(int fd, std::string_view data, std::string_view shown_path);
// Reads to the end; more than max bytes fail with "файл %s больше %d байт".
std::string ReadAll(int fd, std::size_t max, std::string_view shown_path);
// At most max bytes from the start of the file (no error for more).
std::string ReadUpTo(int fd, std::size_t max, std::string_view shown_path);
std::string ReadFile(const std::string& path, std::size_t max = kMaxReadFile);
// Creates the directory and its missing parents; an existing directory is
// fine, an existing non-directory fails with ENOTDIR.
void MkdirAll(const std::string& path, mode_t mode = 0755);
void SyncFd(int fd, std::string_view shown_path);
// Flushes a directory's entries (after a rename or a create) to disk.
void SyncDir(const std::string& path);

// --- atomic replacement ---

struct AtomicOptions {
  mode_t mode = 0644;             // set exactly, whatever the umask
  bool sync_dir = false;          // flush the directory after the rename
  std::string temp_prefix = ".tmp-";
  bool uuid_suffix = false;       // random UUID text after the prefix, else random digits
};

// A temporary file created exclusively: name is relative to the dirfd the
// call was given (a full path for CreateTemp).
struct TempFile {
  UniqueFd fd;
  std::string name;
};
TempFile CreateTemp(const std::string& dir, const AtomicOptions& opts);
TempFile CreateTempAt(int dirfd, std::string_view dir, const AtomicOptions& opts,
                      std::string_view shown_dir = {});

// Writes data to a temporary file beside path, flushes and closes it and
// renames it over path; the temporary file is removed on any failure.
void WriteFileAtomic(const std::string& path, std::string_view data,
                     const AtomicOptions& opts = {});
// The same with name relative to dirfd (it may hold directories); messages
// show shown_dir joined with name.
void WriteFileAtomicAt(int dirfd, std::string_view name, std::string_view data,
                       const AtomicOptions& opts = {}, std::string_view shown_dir = {});

// --- advisory locks ---

// An exclusive flock on one open file description: two opens of the same
// file conflict even inside one process. Released on destruction.
class FileLock {
 public:
  // nullopt when the lock is held elsewhere (EWOULDBLOCK); other failures
  // throw. The descriptor stays the caller's and must outlive the lock.
  static std::optional<FileLock> TryLock(int fd, std::string_view shown_path = {});
  // Opens path (closed on exec) and locks it; the lock owns that descriptor.
  static std::optional<FileLock> TryLockPath(const std::string& path, int flags = O_RDONLY,
                                             mode_t mode = 0644);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  int Fd() const noexcept { return fd_; }
  bool Locked() const noexcept { return fd_ >= 0; }
  void Unlock() noexcept;

 private:
  FileLock(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = false;
};

// True when some open file description holds the lock on path: tried on a
// fresh descriptor and released at once. Opening failures throw.
bool IsLocked(const std::string& path);

// --- directory-confined root ---

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ... (the S_IFMT bits)
  bool IsDir() const { return S_ISDIR(type); }
  bool IsRegular() const { return S_ISREG(type); }
  bool IsSymlink() const { return S_ISLNK(type); }
};

// A directory through which every later access by relative name stays in
// its tree. Names are refused with ErrOutsideRoot ("путь вне хранилища: %s")
// when absolute, when holding a ".." element, or when a symbolic link would
// lead outside (the kernel's confined resolution; on kernels without it,
// any symbolic link met on the way is refused). Descriptors opened through
// a root stay usable after it is closed.
class Root {
 public:
  // Opens the directory itself (read-only, closed on exec).
  static Root Open(const std::string& path);
  Root() = default;
  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  int Fd() const noexcept { return fd_.Get(); }
  const std::string& Path() const noexcept { return path_; }
  bool IsOpen() const noexcept { return static_cast<bool>(fd_); }
  void Close() noexcept { fd_.Reset(); }

  // O_CLOEXEC is always added; mode is used with O_CREAT.
  UniqueFd OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // Follows a symbolic link that stays inside; Lstat does not follow the
  // last element.
  struct stat Stat(std::string_view rel) const;
  struct stat Lstat(std::string_view rel) const;
  // Like Stat, but nullopt when the name does not exist.
  std::optional<struct stat> StatIfExists(std::string_view rel) const;
  void MkdirAll(std::string_view rel, mode_t mode = 0755) const;
  void Remove(std::string_view rel) const;     // a file or a symbolic link
  void RemoveDir(std::string_view rel) const;  // an empty directory
  void Rename(std::string_view old_rel, std::string_view new_rel) const;
  std::string ReadFile(std::string_view rel, std::size_t max = kMaxReadFile) const;
  void WriteFileAtomic(std::string_view rel, std::string_view data,
                       const AtomicOptions& opts = {}) const;
  // Entries sorted by name, without "." and "..".
  std::vector<DirEntry> ListDir(std::string_view rel = ".") const;
  void SyncDir(std::string_view rel = ".") const;

 private:
  struct Parent;
  Parent openParent(std::string_view op, std::string_view rel) const;
  std::string shown(std::string_view rel) const;

  UniqueFd fd_;
  std::string path_;
};

namespace detail {
// Tests: resolve confined names by the component walk even when the
// kernel offers confined resolution.
void ForceWalkResolution(bool on);
}  // namespace detail

}  // namespace korvanta::base
