// The orphan motion index clean-up: motion index days of a camera on a pool
// whose video is gone. Every walk is bounded by a budget of directory reads
// and never lists a directory larger than the layout allows.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "recorder/files.h"
#include "retention/manager.h"
#include "store/pool.h"
#include "volume/volume.h"

namespace korvanta::retention {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kMotionDay = 24h;
constexpr int kWalkBudget = 256;
constexpr std::size_t kMaxCandidates = 32;
constexpr int kMaxYears = 256;
constexpr int kMaxMonths = 12;
constexpr int kMaxDays = 31;
constexpr int kMaxHourEntries = 25;
constexpr int kMaxIndexFiles = 24;

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

mode_t typeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle openDir(base::UniqueFd fd, const std::string& shown) {
  DIR* d = ::fdopendir(fd.Get());
  if (!d) throw base::OSError("fdopendir", shown, errno);
  fd.Release();
  return DirHandle(d);
}

// The next entry other than "." and ".."; nullptr at the end.
dirent* nextEntry(DIR* d, const std::string& shown) {
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) throw base::OSError("readdir", shown, errno);
      return nullptr;
    }
    const std::string_view name = de->d_name;
    if (name != "." && name != "..") return de;
  }
}

void removeDirQuiet(const base::Root& root, const std::string& rel) {
  try {
    root.RemoveDir(rel);
  } catch (const std::exception&) {
  }
}

// "HH.midx" with a valid hour.
bool indexFileName(std::string_view name) {
  return name.size() == 7 && name.substr(2) == ".midx" && dateComponent(name.substr(0, 2), "15");
}

// One call's walk over the pool: a budget of directory reads.
class motionScan {
 public:
  using Visitor = std::function<bool(const std::string& dayDir, base::Time day)>;

  motionScan(const base::Root& root, int budget) : root_(root), budget_(budget) {}

  // The entries of dir by name; a missing dir lists as empty, more than n
  // entries fail.
  std::vector<base::DirEntry> read(const std::string& dir, int n) {
    if (budget_ <= 0) throw base::Error("проверка каталогов движения отложена: лимит обхода");
    --budget_;
    const std::string shown = base::JoinPath(root_.Path(), dir);
    base::UniqueFd fd;
    try {
      fd = root_.OpenFile(dir, O_RDONLY | O_DIRECTORY);
    } catch (const std::exception& e) {
      if (base::ErrnoOf(e) == ENOENT) return {};
      throw;
    }
    DirHandle d = openDir(std::move(fd), shown);
    std::vector<base::DirEntry> out;
    while (dirent* de = nextEntry(d.get(), shown)) {
      if (out.size() >= static_cast<std::size_t>(n)) {
        throw base::Error(base::sprintf("слишком много записей в каталоге %s", dir));
      }
      base::DirEntry e{de->d_name, typeOf(de->d_type)};
      if (e.type == 0) {
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          throw base::OSError("lstat", base::JoinPath(shown, e.name), errno);
        }
        e.type = st.st_mode & S_IFMT;
      }
      out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(),
              [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Calls visit for every day of tree in date order until it answers stop;
  // months and years walked to their end are removed when empty.
  void visitDays(const std::string& tree, bool allowInit, const Visitor& visit) {
    for (const base::DirEntry& y : read(tree, kMaxYears)) {
      if (allowInit && y.IsRegular() && y.name == "init.mp4") continue;
      if (!y.IsDir() || !dateComponent(y.name, "2006")) {
        throw base::Error(base::sprintf("неизвестная структура архива %s", tree));
      }
      const std::string yearDir = tree + "/" + y.name;
      for (const base::DirEntry& m : read(yearDir, kMaxMonths)) {
        if (!m.IsDir() || !dateComponent(m.name, "01")) {
          throw base::Error(base::sprintf("неизвестный месяц архива %s", yearDir));
        }
        const std::string monthDir = yearDir + "/" + m.name;
        std::vector<std::pair<std::string, base::Time>> days;
        for (const base::DirEntry& d : read(monthDir, kMaxDays)) {
          base::Time at;
          if (!d.IsDir() || !dayDate(y.name, m.name, d.name, &at)) {
            throw base::Error(base::sprintf("неизвестный день архива %s", monthDir));
          }
          days.emplace_back(monthDir + "/" + d.name, at);
        }
        for (const auto& [dir, at] : days) {
          if (visit(dir, at)) return;
        }
        removeDirQuiet(root_, monthDir);
      }
      removeDirQuiet(root_, yearDir);
    }
  }

  // The first day of a video tree that still holds anything but empty hour
  // directories; the empty ones before it are removed on the way.
  std::optional<base::Time> firstVideoDay(const std::string& tree) {
    std::optional<base::Time> found;
    visitDays(tree, true, [&](const std::string& dayDir, base::Time at) {
      if (!emptyDay(dayDir)) {
        found = at;
        return true;
      }
      return false;
    });
    return found;
  }

 private:
  // Removes the day's empty hour directories and then the day; false as
  // soon as something holds video or cannot be removed.
  bool emptyDay(const std::string& dayDir) {
    for (const base::DirEntry& e : read(dayDir, kMaxHourEntries)) {
      if (!e.IsDir() || !dateComponent(e.name, "15")) return false;
      if (budget_ <= 0) throw base::Error("лимит проверки часов архива");
      --budget_;
      const std::string hourDir = dayDir + "/" + e.name;
      const std::string shown = base::JoinPath(root_.Path(), hourDir);
      DirHandle d = openDir(root_.OpenFile(hourDir, O_RDONLY | O_DIRECTORY), shown);
      const bool holds = nextEntry(d.get(), shown) != nullptr;
      d.reset();
      if (holds) return false;
      try {
        root_.RemoveDir(hourDir);
      } catch (const std::exception& err) {
        if (base::ErrnoOf(err) != ENOENT) return false;
      }
    }
    try {
      root_.RemoveDir(dayDir);
    } catch (const std::exception& err) {
      if (base::ErrnoOf(err) != ENOENT) return false;
    }
    return true;
  }

  const base::Root& root_;
  int budget_;
};

struct candidate {
  std::string path;  // the day directory, relative to the pool root
  base::Time at;
};

struct held {
  base::UniqueFd file;
  std::string name;
  std::int64_t size = 0;
};

// Removes the index files of one day, all or none: every file is locked
// without waiting first, and a day whose file is busy is left whole (0
// bytes, no error). Failures before the first removal are thrown; a failed
// removal answers the bytes removed before it.
PruneResult removeMotionDay(const base::Root& root, const std::string& dayDir) {
  motionScan scan(root, 1);
  std::vector<held> files;
  for (const base::DirEntry& e : scan.read(dayDir, kMaxIndexFiles)) {
    if (!e.IsRegular() || !indexFileName(e.name)) {
      throw base::Error(base::sprintf("неизвестный файл индекса %s", dayDir));
    }
    held h;
    h.name = dayDir + "/" + e.name;
    h.file = root.OpenFile(h.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    const int fd = h.file.Get();
    files.push_back(std::move(h));
    const std::string& name = files.back().name;
    try {
      recorder::LockRecording(fd, name);
    } catch (const std::exception& err) {
      if (base::ErrnoOf(err) == EWOULDBLOCK) return {};
      throw;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throw base::OSError("fstat", name, errno);
    const struct stat named = root.Lstat(name);
    const bool same = opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!S_ISREG(opened.st_mode) || !same) {
      throw base::Error("индекс изменён во время очистки");
    }
    files.back().size = static_cast<std::int64_t>(opened.st_size);
  }
  PruneResult out;
  for (const held& h : files) {
    try {
      root.Remove(h.name);
    } catch (...) {
      out.Err = std::current_exception();
      return out;
    }
    out.Bytes += h.size;
  }
  const std::string month = base::PathDir(dayDir);
  removeDirQuiet(root, dayDir);
  removeDirQuiet(root, month);
  removeDirQuiet(root, base::PathDir(month));
  return out;
}

}  // namespace

bool dateComponent(std::string_view name, std::string_view layout) {
  if (name.size() != layout.size() || !digits(name)) return false;
  const int n = number(name);
  if (layout == "2006") return true;
  if (layout == "01") return n >= 1 && n <= 12;
  if (layout == "15") return n <= 23;
  return false;
}

bool dayDate(std::string_view year, std::string_view month, std::string_view day,
             base::Time* at) {
  if (!dateComponent(year, "2006") || !dateComponent(month, "01")) return false;
  if (day.size() != 2 || !digits(day)) return false;
  const int y = number(year), m = number(month), d = number(day);
  if (d < 1 || d > daysIn(y, m)) return false;
  if (at) *at = base::Time::FromUTC(y, m, d);
  return true;
}

boost::asio::awaitable<PruneResult> Manager::pruneOrphanMotion(base::Context ctx,
                                                               std::string cameraID,
                                                               base::Time cutoff,
                                                               store::Pool pool) {
  PruneResult res;
  base::Root root;
  try {
    auto open = [&pool] { return volume::Open(pool.Path, pool.VolumeID); };
    root = co_await base::RunBlocking(open);
  } catch (...) {
    res.Err = std::current_exception();
  }
  if (res.Err) co_return res;

  const base::Time today = base::Time::Now().Truncate(kMotionDay);
  base::Time limit = cutoff.After(today) ? today : cutoff;

  try {
    const store::Row row = co_await db_->QueryRow(
        ctx, "SELECT min(ts_start) FROM segments WHERE camera_id = $1::uuid AND pool_id = $2::uuid",
        cameraID, pool.ID);
    std::optional<base::Time> oldest;
    row.Scan(oldest);
    if (oldest && oldest->Before(limit)) limit = oldest->Truncate(kMotionDay);
  } catch (...) {
    res.Err = std::current_exception();
  }
  if (res.Err) co_return res;

  std::vector<candidate> days;
  try {
    auto walk = [&] {
      motionScan scan(root, kWalkBudget);
      for (const char* role : {"/main", "/sub"}) {
        const std::optional<base::Time> first = scan.firstVideoDay(cameraID + role);
        if (first && first->Before(limit)) limit = *first;
      }
      std::vector<candidate> out;
      scan.visitDays(cameraID + "/motion", false, [&](const std::string& dir, base::Time at) {
        if (at + kMotionDay > limit) return true;
        out.push_back(candidate{dir, at});
        return out.size() >= kMaxCandidates;
      });
      return out;
    };
    days = co_await base::RunBlocking(walk);
  } catch (...) {
    res.Err = std::current_exception();
  }
  if (res.Err) co_return res;

  for (const candidate& day : days) {
    if (ctx.Done()) {
      res.Err = ctx.Err();
      co_return res;
    }
    bool overlap = false;
    try {
      const store::Row row = co_await db_->QueryRow(
          ctx,
          "SELECT EXISTS (SELECT 1 FROM segments WHERE camera_id = $1::uuid "
          "AND pool_id = $2::uuid AND ts_start < $3 AND ts_end > $4)",
          cameraID, pool.ID, day.at + kMotionDay, day.at);
      row.Scan(overlap);
    } catch (...) {
      res.Err = std::current_exception();
    }
    if (res.Err) co_return res;
    if (overlap) continue;
    PruneResult removed;
    try {
      auto remove = [&root, &day] { return removeMotionDay(root, day.path); };
      removed = co_await base::RunBlocking(remove);
    } catch (...) {
      removed.Err = std::current_exception();
    }
    res.Bytes += removed.Bytes;
    if (removed.Err) {
      res.Err = removed.Err;
      co_return res;
    }
  }
  co_return res;
}

}  // namespace korvanta::retention
