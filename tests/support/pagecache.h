// Dropping a file's pages from the page cache, so that a read of it must
// wait for the disk.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace korvanta::testing {

// Writes the file's dirty pages out and asks the kernel to drop them all;
// whether none is left (a file system may keep them, or the file may be
// empty).
inline bool EvictFromPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool out = false;
  struct stat st {};
  if (::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
      ::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> resident((size + page - 1) / page);
      out = ::mincore(map, size, resident.data()) == 0;
      for (unsigned char r : resident) out = out && (r & 1) == 0;
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace korvanta::testing
