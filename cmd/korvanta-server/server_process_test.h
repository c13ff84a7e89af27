// Test helper: korvanta-server run as a child process, its output kept.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/process.h"
#include "config/value.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/settings.h"
#include "support/check.h"

namespace korvanta::server {

// Stores update.url (the schema is made first when missing).
inline void SetUpdateURL(const std::string& dsn, const std::string& url) {
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<store::DB> db = base::RunSync(store::Open(ctx, dsn));
  base::RunSync(store::Migrate(ctx, *db));
  base::RunSync(store::SetOverride(ctx, *db, "system", "", "update.url", config::Value(url),
                                   std::nullopt));
  db->Close();
}

// update.url set empty, so a server a test starts never asks the
// publisher's host for releases.
inline void WithoutUpdateChecks(const std::string& dsn) { SetUpdateURL(dsn, ""); }

// korvanta-server with the given arguments; standard output and error kept.
class ServerProcess {
 public:
  // prefix: a command the server runs under (it must exec the rest).
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    base::ChildOptions o;
    o.argv = std::move(prefix);
    o.argv.push_back(KORVANTA_SERVER_BIN);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    child_ = base::Child::Start(o);
    reader_ = std::thread([this] { drain(); });
  }
  ~ServerProcess() {
    child_->Kill();
    Wait();
  }
  bool SeenInLog(const std::string& text) {
    return testing::Eventually([&] { return Log().find(text) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  // Whether the web listener came up; start-up migrates a fresh database,
  // hence the minute.
  bool Listening() {
    auto up = [&] { return Log().find("интерфейс слушает") != std::string::npos; };
    return testing::Eventually(up, std::chrono::seconds(60));
  }
  void Terminate() { ::kill(child_->Pid(), SIGTERM); }
  // As a crash or a power cut would end it: no clean-up at all.
  void KillHard() { ::kill(child_->Pid(), SIGKILL); }
  pid_t Pid() const { return child_->Pid(); }
  base::ExitStatus Wait() {
    auto st = child_->Wait();
    if (reader_.joinable()) reader_.join();
    return st;
  }

 private:
  void drain() {
    pollfd fds[2] = {{child_->StdoutFd(), POLLIN, 0}, {child_->StderrFd(), POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, 1000) < 0) return;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> l(mu_);
          out_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          p.fd = -1;
          --open;
        }
      }
    }
  }

  std::unique_ptr<base::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// A server over dataDir/archive and dsn listening on 127.0.0.1:port.
inline std::unique_ptr<ServerProcess> StartServer(const std::string& dataDir, const std::string& dsn,
                                                  int port) {
  return std::make_unique<ServerProcess>(std::vector<std::string>{
      "-data", dataDir + "/archive", "-dsn", dsn, "-listen", "127.0.0.1:" + std::to_string(port)});
}

}  // namespace korvanta::server
