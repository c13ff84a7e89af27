#include "health/mounts.h"
#include "health/lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace korvanta::health {

namespace {

using lines::kMaxLine;

// The kernel escapes blanks and tabs inside a field; nothing else separates.
std::vector<std::string_view> fields(std::string_view s) { return lines::Fields(s, " \t"); }

// The kernel writes blanks, tabs, line feeds and backslashes of a mount
// point as three octal digits after a backslash.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                        (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool encloses(const std::string& mount, const std::string& path) {
  if (mount == "/" || mount == path) return true;
  std::string m = mount;
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  return path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/';
}

// The whole disk of a device number from sysfs: a partition's directory
// holds a file "partition" and sits inside its disk's directory.
std::string diskFromSysfs(const std::string& sysfs, const std::string& majmin) {
  std::error_code ec;
  std::filesystem::path p =
      std::filesystem::canonical(std::filesystem::path(sysfs) / "dev/block" / majmin, ec);
  if (ec || p.filename().empty()) return "";
  struct stat st;
  if (::stat((p / "partition").c_str(), &st) == 0) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  return "/dev/" + name;
}

struct Mount {
  std::string point, source, majmin;
};

}  // namespace

std::string mountDevice(const std::string& path, const MountSources& src) {
  std::ifstream in(src.mountinfo, std::ios::binary);
  if (!in) throw base::OSError("open", src.mountinfo, errno);
  std::optional<Mount> best;
  std::string line;
  bool tooLong = false;
  while (true) {
    line.clear();
    char c;
    bool got = false;
    while (in.get(c)) {
      got = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) {
        tooLong = true;
        break;
      }
      line.push_back(c);
    }
    if (tooLong || !got) break;
    // id parent major:minor root point options [optional...] - type source super
    auto f = fields(line);
    if (f.size() < 5) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    std::string source = unescape(f[dash + 2]);
    if (source.rfind("/dev/", 0) != 0) continue;
    Mount m{unescape(f[4]), source, std::string(f[2])};
    if (!encloses(m.point, path)) continue;
    // Among mounts on the same point the later one hides the earlier.
    if (!best || m.point.size() >= best->point.size()) best = std::move(m);
  }
  if (tooLong) throw base::Error("строка таблицы монтирования длиннее 64 КиБ");
  if (!best) throw base::Error("устройство не найдено");
  std::string disk = diskFromSysfs(src.sysfs, best->majmin);
  if (!disk.empty()) return disk;
  return baseDevice(best->source);
}

std::string baseDevice(const std::string& device) {
  std::string name = device;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  auto starts = [&](std::string_view p) { return name.rfind(p, 0) == 0; };
  if (starts("mapper/") || starts("md") || starts("dm-")) return device;
  auto cutAt = [&](char sep) -> std::string {
    auto i = name.rfind(sep);
    if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return device;
    for (std::size_t k = i + 1; k < name.size(); ++k) {
      if (name[k] < '0' || name[k] > '9') return device;
    }
    return "/dev/" + name.substr(0, i);
  };
  if (starts("nvme") || starts("mmcblk") || starts("nbd")) return cutAt('p');
  if (starts("disk")) return cutAt('s');
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
  return "/dev/" + name;
}

std::string deviceFor(const std::string& path, const MountSources& src) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw base::Error(ec.message());
    abs = cwd.string() + "/" + abs;
  }
  return mountDevice(base::CleanPath(abs), src);
}

}  // namespace korvanta::health
