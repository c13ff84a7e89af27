#include "base/files.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/format.h"
#include "base/uuid.h"

namespace korvanta::base {
namespace {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  switch (err) {
    case ENOENT:
      return Error(ErrNotExist, std::move(msg));
    case EEXIST:
    case ENOTEMPTY:
      return Error(ErrExist, std::move(msg));
    case EACCES:
    case EPERM:
      return Error(ErrPermission, std::move(msg));
    default:
      return Error(std::move(msg));
  }
}

std::string joinShown(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string s(dir);
  if (s.back() != '/') s += '/';
  s += name;
  return s;
}

}  // namespace

OSError::OSError(std::string_view op, std::string_view path, int err)
    : Error(osError(op, path, err)), op_(op), path_(path), errno_(err) {}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: the text may or may not be put into buf.
  return strerror_r(err, buf, sizeof buf);
}

int ErrnoOf(const std::exception& e) {
  if (const auto* os = dynamic_cast<const OSError*>(&e)) return os->Errno();
  if (const auto* err = dynamic_cast<const Error*>(&e)) return ErrnoOf(err->cause());
  return 0;
}

int ErrnoOf(const std::exception_ptr& e) {
  const OSError* os = as<OSError>(e);
  return os ? os->Errno() : 0;
}

// --- UniqueFd ---

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

int UniqueFd::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::Close(std::string_view shown_path) {
  int fd = Release();
  // EINTR after close still means the descriptor is gone on Linux.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw OSError("close", shown_path, errno);
}

// --- lexical paths ---

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string PathDir(std::string_view p) {
  auto i = p.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

// --- whole files ---

void WriteAll(int fd, std::string_view data, std::string_view shown_path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("write", shown_path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Reads up to limit bytes; *more tells whether the file went on.
std::string readBounded(int fd, std::size_t limit, std::string_view shown_path, bool* more) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  *more = false;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("read", shown_path, errno);
    }
    if (n == 0) return out;
    auto got = static_cast<std::size_t>(n);
    if (out.size() + got > limit) {
      out.append(buf, limit - out.size());
      *more = true;
      return out;
    }
    out.append(buf, got);
  }
}

}  // namespace

std::string ReadAll(int fd, std::size_t max, std::string_view shown_path) {
  bool more = false;
  std::string out = readBounded(fd, max, shown_path, &more);
  if (more) throw errorf("файл %s больше %d байт", shown_path, max);
  return out;
}

std::string ReadUpTo(int fd, std::size_t max, std::string_view shown_path) {
  bool more = false;
  return readBounded(fd, max, shown_path, &more);
}

std::string ReadFile(const std::string& path, std::size_t max) {
  // Non-blocking: a pipe under the name must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw OSError("open", path, errno);
  return ReadAll(fd.Get(), max, path);
}

void MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw OSError("mkdir", path, ENOTDIR);
  }
  std::string parent = PathDir(path);
  if (parent != "." && parent != "/" && parent != CleanPath(path)) MkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw OSError("mkdir", path, e);
  }
}

void SyncFd(int fd, std::string_view shown_path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw OSError("sync", shown_path, errno);
  }
}

namespace {

// Flushes directory rel (relative to dirfd, which may be an O_PATH handle).
void syncDirAt(int dirfd, std::string_view rel, std::string_view shown_path) {
  std::string r = rel.empty() ? std::string(".") : std::string(rel);
  UniqueFd fd(::openat(dirfd, r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw OSError("open", shown_path, errno);
  SyncFd(fd.Get(), shown_path);
}

}  // namespace

void SyncDir(const std::string& path) { syncDirAt(AT_FDCWD, path, path); }

// --- atomic replacement ---

TempFile CreateTempAt(int dirfd, std::string_view dir, const AtomicOptions& opts,
                      std::string_view shown_dir) {
  std::string last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    if (opts.uuid_suffix) {
      suffix = UUID::NewV4().ToString();
    } else {
      std::uint32_t v = 0;
      RandomFill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
      suffix = std::to_string(v);
    }
    std::string name = dir.empty() ? std::string() : joinShown(dir, "");
    name += opts.temp_prefix;
    name += suffix;
    // Created private; the final mode is set by the caller once written.
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) throw OSError("open", joinShown(shown_dir, name), errno);
    last = std::move(name);
  }
  throw OSError("open", joinShown(shown_dir, last), EEXIST);
}

TempFile CreateTemp(const std::string& dir, const AtomicOptions& opts) {
  return CreateTempAt(AT_FDCWD, dir.empty() ? std::string_view(".") : std::string_view(dir), opts);
}

void WriteFileAtomicAt(int dirfd, std::string_view name, std::string_view data,
                       const AtomicOptions& opts, std::string_view shown_dir) {
  const std::string target(name);
  const std::string shown = joinShown(shown_dir, name);
  std::string_view dir;
  if (auto i = name.rfind('/'); i != std::string_view::npos) dir = i == 0 ? "/" : name.substr(0, i);
  if (name.empty() || name.back() == '/') throw OSError("open", shown, EISDIR);

  TempFile tmp = CreateTempAt(dirfd, dir, opts, shown_dir);
  const std::string shown_tmp = joinShown(shown_dir, tmp.name);
  try {
    if (::fchmod(tmp.fd.Get(), opts.mode) != 0) throw OSError("chmod", shown_tmp, errno);
    WriteAll(tmp.fd.Get(), data, shown_tmp);
    SyncFd(tmp.fd.Get(), shown_tmp);
    tmp.fd.Close(shown_tmp);
    if (::renameat(dirfd, tmp.name.c_str(), dirfd, target.c_str()) != 0) {
      throw OSError("rename", shown_tmp + " " + shown, errno);
    }
  } catch (...) {
    tmp.fd.Reset();
    ::unlinkat(dirfd, tmp.name.c_str(), 0);
    throw;
  }
  if (opts.sync_dir) syncDirAt(dirfd, dir, joinShown(shown_dir, dir.empty() ? "." : dir));
}

void WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& opts) {
  WriteFileAtomicAt(AT_FDCWD, path, data, opts);
}

// --- advisory locks ---

std::optional<FileLock> FileLock::TryLock(int fd, std::string_view shown_path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw OSError("flock", shown_path, errno);
  }
  return FileLock(fd, false);
}

std::optional<FileLock> FileLock::TryLockPath(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) throw OSError("open", path, errno);
  auto lock = TryLock(fd.Get(), path);
  if (!lock) return std::nullopt;
  lock->owned_ = true;
  fd.Release();
  return lock;
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    owned_ = o.owned_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Unlock() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  if (owned_) ::close(fd_);
  fd_ = -1;
}

bool IsLocked(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw OSError("open", path, errno);
  return !FileLock::TryLock(fd.Get(), path).has_value();
}

// --- confined root ---

namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

using Parts = std::vector<std::string_view>;

// The elements of a relative name; nullopt when it is absolute or holds
// "..". Empty and "." elements are dropped.
std::optional<Parts> splitRel(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::nullopt;
  Parts parts;
  while (!rel.empty()) {
    auto i = rel.find('/');
    std::string_view el = rel.substr(0, i);
    rel = i == std::string_view::npos ? std::string_view() : rel.substr(i + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") return std::nullopt;
    parts.push_back(el);
  }
  return parts;
}

std::string joinParts(const Parts& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s.empty() ? std::string(".") : s;
}

[[noreturn]] void escape(std::string_view rel) {
  throw Error(ErrOutsideRoot, sprintf("путь вне хранилища: %s", rel));
}

bool isSymlinkAt(int dirfd, std::string_view name) {
  struct stat st;
  std::string n(name);
  return ::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Without confined resolution from the kernel: one element at a time, no
// symbolic link followed at all.
int openWalk(int dirfd, const Parts& parts, std::size_t n, int flags, mode_t mode) {
  if (n == 0) {
    int fd = ::openat(dirfd, ".", flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  UniqueFd owned;
  int cur = dirfd;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::string el(parts[i]);
    int fd = ::openat(cur, el.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && isSymlinkAt(cur, el)) return -EXDEV;
      return -e;
    }
    owned.Reset(fd);
    cur = fd;
  }
  const bool follow = (flags & O_NOFOLLOW) == 0;
  std::string last(parts[n - 1]);
  int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    int e = errno;
    if (follow && (e == ELOOP || e == ENOTDIR) && isSymlinkAt(cur, last)) return -EXDEV;
    return -e;
  }
  if (follow && (flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -EXDEV;
    }
  }
  return fd;
}

// Opens the first n elements beneath dirfd: a descriptor, or -errno with
// -EXDEV standing for a way out of the tree.
int openBeneath(int dirfd, const Parts& parts, std::size_t n, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!(flags & (O_CREAT | O_TMPFILE))) mode = 0;
  if (!g_force_walk.load(std::memory_order_relaxed) &&
      !g_no_openat2.load(std::memory_order_relaxed)) {
    std::string p = joinParts(parts, n);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int again = 0;;) {
      long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int e = errno;
      if (e == EINTR) continue;
      // A concurrent rename may make the kernel unsure: it asks to retry.
      if (e == EAGAIN && ++again < 16) continue;
      if (e == ENOSYS) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      // A sandbox may refuse the call itself; the walk then gives the answer.
      if (e == EPERM) break;
      return -e;
    }
  }
  return openWalk(dirfd, parts, n, flags, mode);
}

Parts checked(std::string_view rel) {
  auto parts = splitRel(rel);
  if (!parts) escape(rel);
  return std::move(*parts);
}

}  // namespace

namespace detail {
void ForceWalkResolution(bool on) { g_force_walk.store(on); }
}  // namespace detail

struct Root::Parent {
  UniqueFd owned;
  int fd = -1;
  std::string leaf;
  std::string dir_rel;
};

Root Root::Open(const std::string& path) {
  Root r;
  r.fd_.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_) throw OSError("open", path, errno);
  r.path_ = path;
  return r;
}

std::string Root::shown(std::string_view rel) const {
  std::string c = CleanPath(rel);
  return c == "." ? path_ : joinShown(path_, c);
}

Root::Parent Root::openParent(std::string_view op, std::string_view rel) const {
  Parts parts = checked(rel);
  if (parts.empty()) throw OSError(op, shown(rel), EINVAL);
  Parent p;
  p.leaf = std::string(parts.back());
  if (parts.size() == 1) {
    p.fd = fd_.Get();
    return p;
  }
  int fd = openBeneath(fd_.Get(), parts, parts.size() - 1, O_PATH | O_DIRECTORY, 0);
  if (fd == -EXDEV) escape(rel);
  if (fd < 0) throw OSError(op, shown(rel), -fd);
  p.owned.Reset(fd);
  p.fd = fd;
  p.dir_rel = joinParts(parts, parts.size() - 1);
  return p;
}

UniqueFd Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  Parts parts = checked(rel);
  int fd = openBeneath(fd_.Get(), parts, parts.size(), flags, mode);
  if (fd == -EXDEV) escape(rel);
  if (fd < 0) throw OSError("open", shown(rel), -fd);
  return UniqueFd(fd);
}

std::optional<struct stat> Root::StatIfExists(std::string_view rel) const {
  Parts parts = checked(rel);
  int fd = openBeneath(fd_.Get(), parts, parts.size(), O_PATH, 0);
  if (fd == -ENOENT) return std::nullopt;
  if (fd == -EXDEV) escape(rel);
  if (fd < 0) throw OSError("stat", shown(rel), -fd);
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw OSError("stat", shown(rel), errno);
  return st;
}

struct stat Root::Stat(std::string_view rel) const {
  auto st = StatIfExists(rel);
  if (!st) throw OSError("stat", shown(rel), ENOENT);
  return *st;
}

struct stat Root::Lstat(std::string_view rel) const {
  struct stat st;
  Parts parts = checked(rel);
  if (parts.empty()) {
    if (::fstat(fd_.Get(), &st) != 0) throw OSError("lstat", path_, errno);
    return st;
  }
  Parent p = openParent("lstat", rel);
  if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw OSError("lstat", shown(rel), errno);
  }
  return st;
}

void Root::MkdirAll(std::string_view rel, mode_t mode) const {
  Parts parts = checked(rel);
  UniqueFd owned;
  int cur = fd_.Get();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Parts one{parts[i]};
    int fd = openBeneath(cur, one, 1, O_PATH | O_DIRECTORY, 0);
    if (fd == -ENOENT) {
      std::string el(parts[i]);
      if (::mkdirat(cur, el.c_str(), mode) != 0 && errno != EEXIST) {
        throw OSError("mkdir", shown(joinParts(parts, i + 1)), errno);
      }
      fd = openBeneath(cur, one, 1, O_PATH | O_DIRECTORY, 0);
    }
    if (fd == -EXDEV) escape(rel);
    if (fd < 0) throw OSError("mkdir", shown(joinParts(parts, i + 1)), -fd);
    owned.Reset(fd);
    cur = fd;
  }
}

void Root::Remove(std::string_view rel) const {
  Parent p = openParent("remove", rel);
  if (::unlinkat(p.fd, p.leaf.c_str(), 0) != 0) throw OSError("remove", shown(rel), errno);
}

void Root::RemoveDir(std::string_view rel) const {
  Parent p = openParent("remove", rel);
  if (::unlinkat(p.fd, p.leaf.c_str(), AT_REMOVEDIR) != 0) {
    throw OSError("remove", shown(rel), errno);
  }
}

void Root::Rename(std::string_view old_rel, std::string_view new_rel) const {
  Parent from = openParent("rename", old_rel);
  Parent to = openParent("rename", new_rel);
  if (::renameat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str()) != 0) {
    throw OSError("rename", shown(old_rel) + " " + shown(new_rel), errno);
  }
}

std::string Root::ReadFile(std::string_view rel, std::size_t max) const {
  UniqueFd fd = OpenFile(rel, O_RDONLY | O_NONBLOCK);
  return ReadAll(fd.Get(), max, shown(rel));
}

void Root::WriteFileAtomic(std::string_view rel, std::string_view data,
                           const AtomicOptions& opts) const {
  Parent p = openParent("open", rel);
  std::string dir_shown = p.dir_rel.empty() ? path_ : shown(p.dir_rel);
  WriteFileAtomicAt(p.fd, p.leaf, data, opts, dir_shown);
}

std::vector<DirEntry> Root::ListDir(std::string_view rel) const {
  UniqueFd fd = OpenFile(rel, O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(fd.Get());
  if (!d) throw OSError("open", shown(rel), errno);
  fd.Release();
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), static_cast<mode_t>(DTTOIF(e->d_type))};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        de.type = st.st_mode & S_IFMT;
      }
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  if (err != 0) throw OSError("readdirent", shown(rel), err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void Root::SyncDir(std::string_view rel) const {
  UniqueFd fd = OpenFile(rel, O_RDONLY | O_DIRECTORY);
  SyncFd(fd.Get(), shown(rel));
}

}  // namespace korvanta::base
