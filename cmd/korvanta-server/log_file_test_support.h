// Test helper: the process's log lines go to a file for the helper's life.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/log.h"
#include "support/tempdir.h"

namespace korvanta::server {

// Log lines of the process go to a file for the test's life.
class LogFile {
 public:
  LogFile() : fd_(::open((dir_ / "log").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600)) {
    base::log::SetOutputFd(fd_);
  }
  ~LogFile() {
    base::log::SetOutputFd(2);
    ::close(fd_);
  }
  // How many times text occurs in the log so far.
  int Count(const std::string& text) {
    const std::string all = base::ReadFile(dir_ / "log");
    int n = 0;
    for (auto i = all.find(text); i != std::string::npos; i = all.find(text, i + 1)) ++n;
    return n;
  }

 private:
  testing::TempDir dir_;
  int fd_;
};

}  // namespace korvanta::server
