#include "detect/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "recorder/files.h"
#include "volume/volume.h"

namespace korvanta::detect {

namespace {

using namespace std::chrono_literals;

std::string twoDigits(int v) { return base::sprintf("%02d", v); }

std::string dayDir(std::string_view cameraID, const base::Civil& c) {
  return base::sprintf("%s/motion/%04d/%02d/%02d", cameraID, c.year, c.month, c.day);
}

void putRecord(std::vector<std::uint8_t>& buf, const Frame& f) {
  auto us = static_cast<std::uint64_t>(f.Time.UnixMicro());
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<std::uint8_t>(us >> (8 * i)));
  buf.insert(buf.end(), f.Mask.begin(), f.Mask.end());
}

// Errors of two steps joined, one message a line.
[[noreturn]] void throwJoined(const std::exception_ptr& a, const std::exception_ptr& b) {
  if (a && b) throw base::Error(base::message(a) + "\n" + base::message(b), a);
  std::rethrow_exception(a ? a : b);
}

// Whether a directory exists: false only for a missing name.
bool dirExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw base::OSError("stat", path, errno);
}

// The times of the records of one file that fall in [from, to] and touch
// mask (any: every record).
void scanFile(int fd, const std::string& path, base::Time from, base::Time to, bool any,
              const CellMask& mask, std::vector<base::Time>& out) {
  std::vector<std::uint8_t> buf(kIndexBuffer);
  std::size_t have = 0;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + have, buf.size() - have);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw base::OSError("read", path, errno);
    if (n == 0) return;  // a partial record at the end is still being written
    have += static_cast<std::size_t>(n);
    std::size_t off = 0;
    for (; off + kRecordSize <= have; off += kRecordSize) {
      const std::uint8_t* r = buf.data() + off;
      std::uint64_t us = 0;
      for (int i = 7; i >= 0; --i) us = (us << 8) | r[i];
      base::Time t = base::Time::FromUnixNano(static_cast<std::int64_t>(us) * 1000);
      if (t < from || t > to) continue;
      if (!any) {
        CellMask m;
        std::memcpy(m.data(), r + 8, kMaskBytes);
        if (!MaskIntersects(m, mask)) continue;
      }
      out.push_back(t);
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

}  // namespace

std::string IndexDayDir(std::string_view cameraID, base::Time t) {
  return dayDir(cameraID, t.UTC());
}

std::string IndexPath(std::string_view cameraID, base::Time t) {
  base::Civil c = t.UTC();
  return dayDir(cameraID, c) + "/" + twoDigits(c.hour) + ".midx";
}

void to_json(nlohmann::ordered_json& j, const Interval& iv) {
  j = nlohmann::ordered_json::object();
  j["start"] = base::FormatRFC3339Nano(iv.Start);
  j["end"] = base::FormatRFC3339Nano(iv.End);
}

// --- writer ---

IndexWriter::IndexWriter(std::string root, std::string cameraID, std::string volumeID)
    : root_(std::move(root)), cameraID_(std::move(cameraID)), volumeID_(std::move(volumeID)) {}

IndexWriter::~IndexWriter() {
  try {
    Close();
  } catch (...) {
    // The owner closes explicitly to see the error; here it is too late.
  }
}

void IndexWriter::flushLocked() {
  if (bufErr_) std::rethrow_exception(bufErr_);
  if (buf_.empty() || !file_) return;
  try {
    base::WriteAll(file_.Get(), {reinterpret_cast<const char*>(buf_.data()), buf_.size()}, shown_);
  } catch (...) {
    bufErr_ = std::current_exception();
    throw;
  }
  buf_.clear();
}

void IndexWriter::closeLocked() {
  std::exception_ptr flushErr, closeErr;
  try {
    flushLocked();
  } catch (...) {
    flushErr = std::current_exception();
  }
  if (file_) {
    try {
      file_.Close(shown_);
    } catch (...) {
      closeErr = std::current_exception();
    }
  }
  file_.Reset();
  buf_.clear();
  bufErr_ = nullptr;
  flushed_ = false;
  if (flushErr || closeErr) throwJoined(flushErr, closeErr);
}

void IndexWriter::rotateLocked(base::Time hour) {
  closeLocked();
  base::Root root = volume::Open(root_, requireVolume_ ? volumeID_ : std::string_view{});
  const std::string rel = IndexPath(cameraID_, hour);
  root.MkdirAll(IndexDayDir(cameraID_, hour), 0755);
  base::UniqueFd fd = root.OpenFile(rel, O_WRONLY | O_APPEND | O_CREAT, 0644);
  const std::string shown = base::JoinPath(root_, rel);
  recorder::LockRecording(fd.Get(), shown);
  // The name must still be the file we hold: the orphan clean-up may have
  // removed it between the open and the lock.
  struct stat held{};
  bool same = ::fstat(fd.Get(), &held) == 0;
  if (same) {
    try {
      struct stat named = root.Stat(rel);
      same = named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    } catch (...) {
      same = false;
    }
  }
  if (!same) throw base::Error(std::string(kIndexChanged));
  file_ = std::move(fd);
  shown_ = shown;
  buf_.clear();
  buf_.reserve(kIndexBuffer);
  bufErr_ = nullptr;
  hour_ = hour;
}

void IndexWriter::Write(const Frame& f) {
  std::lock_guard lock(mu_);
  if (MaskEmpty(f.Mask)) {
    flushed_ = false;
    if (file_) flushLocked();
    return;
  }
  base::Time hour = f.Time.Truncate(1h);
  if (!file_ || hour != hour_) rotateLocked(hour);
  if (bufErr_) std::rethrow_exception(bufErr_);
  if (buf_.size() + kRecordSize > kIndexBuffer) flushLocked();
  putRecord(buf_, f);
  if (!flushed_ || f.Time < lastFlushed_ || f.Time - lastFlushed_ >= 1s) {
    flushed_ = true;
    lastFlushed_ = f.Time;
    flushLocked();
  }
}

void IndexWriter::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// --- search ---

std::vector<Interval> Search(const base::Context& ctx, const std::string& root,
                             std::string_view cameraID, base::Time from, base::Time to,
                             const CellMask& mask, base::Duration gap) {
  if (to < from) std::swap(from, to);
  const bool any = MaskEmpty(mask);
  if (gap <= base::Duration::zero()) gap = 3s;

  std::vector<base::Time> times;
  const std::string motion = base::JoinPath(root, std::string(cameraID) + "/motion");
  if (dirExists(motion)) {
    // Only the directories that exist are walked into: a missing year,
    // month or day is stepped over whole.
    int knownDay = -1, knownMonth = -1, knownYear = -1;
    // At the end of the representable range a step no longer moves on (the
    // calendar saturates, an hour would wrap): the walk ends there.
    const base::Time lastHour =
        base::Time::FromUnixNano(std::numeric_limits<std::int64_t>::max()) - 1h;
    // Rounding the first instant down to its hour would leave the range.
    const base::Time firstHour =
        base::Time::FromUnixNano(std::numeric_limits<std::int64_t>::min()) + 1h;
    base::Time h = from < firstHour ? from : from.Truncate(1h);
    auto skipTo = [&h](base::Time next) {
      if (!(next > h)) return false;
      h = next;
      return true;
    };
    while (!(h > to)) {
      ctx.Check();
      base::Civil c = h.UTC();
      std::string year = base::sprintf("%s/%04d", motion, c.year);
      if (knownYear != c.year) {
        if (!dirExists(year)) {
          if (!skipTo(base::Time::FromUTC(c.year + 1, 1, 1))) break;
          continue;
        }
        knownYear = c.year;
        knownMonth = knownDay = -1;
      }
      std::string month = base::sprintf("%s/%02d", year, c.month);
      if (knownMonth != c.month) {
        if (!dirExists(month)) {
          if (!skipTo(base::Time::FromUTC(c.year, c.month + 1, 1))) break;
          continue;
        }
        knownMonth = c.month;
        knownDay = -1;
      }
      std::string day = base::sprintf("%s/%02d", month, c.day);
      if (knownDay != c.day) {
        if (!dirExists(day)) {
          if (!skipTo(base::Time::FromUTC(c.year, c.month, c.day + 1))) break;
          continue;
        }
        knownDay = c.day;
      }
      std::string path = base::sprintf("%s/%02d.midx", day, c.hour);
      const bool more = !(h > lastHour);
      if (more) h = h + 1h;
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd) {
        scanFile(fd.Get(), path, from, to, any, mask, times);
      } else if (errno != ENOENT) {
        throw base::OSError("open", path, errno);
      }
      if (!more) break;
    }
  }

  std::sort(times.begin(), times.end());
  std::vector<Interval> out;
  for (base::Time t : times) {
    if (!out.empty() && t - out.back().End <= gap) {
      out.back().End = t;
    } else {
      out.push_back({t, t});
    }
  }
  return out;
}

}  // namespace korvanta::detect
