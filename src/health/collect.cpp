#include "health/collect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"

namespace korvanta::health {

namespace {

constexpr std::size_t kMaxDisks = 128;

bool qualifies(const BlockSources& src, const std::string& name) {
  if (!validDeviceName(name)) return false;
  for (const char* p : {"loop", "ram", "zram"}) {
    if (name.rfind(p, 0) == 0) return false;
  }
  struct stat st;
  // Partitions carry this file; whole disks do not.
  if (::stat((src.classBlock + "/" + name + "/partition").c_str(), &st) == 0) return false;
  if (::stat((src.dev + "/" + name).c_str(), &st) != 0) return false;
  return S_ISBLK(st.st_mode);
}

}  // namespace

SmartSnapshot CollectSmart(const base::Context& ctx, const BlockSources& src) {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(src.classBlock.c_str());
    if (!dir) throw base::OSError("open", src.classBlock, errno);
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) throw base::OSError("readdirent", src.classBlock, err);
  }
  std::sort(names.begin(), names.end());

  SmartSnapshot s;
  s.Version = 1;
  s.At = base::Time::Now();
  for (const std::string& n : names) {
    if (s.Disks.size() >= kMaxDisks) break;
    if (!qualifies(src, n)) continue;
    s.Disks.push_back(readSmart(ctx, "/dev/" + n));
  }
  return s;
}

void WriteSmartSnapshot(const std::string& path, const SmartSnapshot& s) {
  const std::string data = EncodeSnapshot(s);
  if (data.size() > kMaxSnapshot) throw base::Error("SMART snapshot too large");
  base::AtomicOptions o;
  o.mode = 0644;
  o.sync_dir = false;
  o.temp_prefix = ".smart-";
  base::WriteFileAtomic(path, data, o);
}

}  // namespace korvanta::health
