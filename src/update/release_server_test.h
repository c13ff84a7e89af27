// The loopback release server of the tests (release_server_test.py): files
// put into its directory are served; every request line is logged.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace korvanta::update {

class ReleaseServer {
 public:
  ReleaseServer() {
    base::MkdirAll(dir_ / "files");
    base::ChildOptions o;
    o.argv = {"/usr/bin/python3", KORVANTA_SOURCE_DIR "/src/update/release_server_test.py", dir_ / "files", dir_ / "requests.log"};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Null;
    child_ = base::Child::Start(o);
    std::string line;
    for (int i = 0; i < 300; ++i) {
      pollfd p{child_->StdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = ::read(child_->StdoutFd(), &c, 1);
      if (n == 0) break;
      if (n < 0) continue;
      if (c == '\n') break;
      line += c;
    }
    if (line.empty()) throw std::runtime_error("release server did not start");
    port_ = std::stoi(line);
  }
  ~ReleaseServer() {
    child_->Kill();
    child_->Wait();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Put(const std::string& name, const std::string& bytes) {
    base::WriteFileAtomic(dir_ / ("files/" + name), bytes);
  }
  // Lets slow and hanging answers finish.
  void Release() { Put("release", ""); }
  std::string Log() const {
    try {
      return base::ReadFile(dir_ / "requests.log");
    } catch (const std::exception&) {
      return "";
    }
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<base::Child> child_;
  int port_ = 0;
};

}  // namespace korvanta::update
