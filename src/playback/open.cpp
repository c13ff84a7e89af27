#include "playback/open.h"

#include <fcntl.h>

namespace korvanta::playback {

OpenFunc PlainOpen() {
  return [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::OSError("open", path, errno);
    return base::UniqueFd(fd);
  };
}

OpenFunc RootOpen(const base::Root& root) {
  return [&root](const std::string& path) { return root.OpenFile(path, O_RDONLY); };
}

OpenFunc RootOpen(std::shared_ptr<const base::Root> root) {
  return [root = std::move(root)](const std::string& path) {
    return root->OpenFile(path, O_RDONLY);
  };
}

}  // namespace korvanta::playback
