#include "support/testcamera.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "base/process.h"

#ifndef KORVANTA_TEST_CAMERA_SCRIPT
#error "KORVANTA_TEST_CAMERA_SCRIPT must name tests/camera/test_camera.py"
#endif

namespace korvanta::testing {
namespace {

// Debian's interpreter: it has gi, the one first on PATH may not.
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::size_t kMaxStderr = 64 * 1024;
constexpr auto kGrace = std::chrono::seconds(5);

std::string percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string CameraScript() {
  const char* env = std::getenv("KORVANTA_TEST_CAMERA");
  return env && *env ? env : KORVANTA_TEST_CAMERA_SCRIPT;
}

TestCamera::TestCamera(CameraOptions opts) : opts_(std::move(opts)) {
  std::vector<std::string> argv = {kPython,     CameraScript(),
                                   "--port",    std::to_string(opts_.port),
                                   "--path",    opts_.path,
                                   "--width",   std::to_string(opts_.width),
                                   "--height",  std::to_string(opts_.height),
                                   "--fps",     std::to_string(opts_.fps),
                                   "--gop",     std::to_string(opts_.gop),
                                   "--bitrate", std::to_string(opts_.bitrate_kbps),
                                   "--profile", opts_.profile,
                                   "--pattern", opts_.pattern,
                                   "--background", opts_.background};
  for (const auto& p : opts_.also_paths) argv.insert(argv.end(), {"--also-path", p});
  argv.insert(argv.end(), {"--address", opts_.address});
  if (!opts_.netns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", opts_.netns});
  if (opts_.audio) argv.push_back("--audio");
  if (opts_.params_in_sdp_only) argv.push_back("--params-in-sdp-only");
  if (opts_.silent_audio) argv.push_back("--silent-audio");
  if (!opts_.file.empty()) argv.insert(argv.end(), {"--file", opts_.file});
  if (!opts_.user.empty()) {
    argv.insert(argv.end(), {"--user", opts_.user, "--password", opts_.password, "--auth",
                             opts_.auth == CameraOptions::Auth::Digest ? "digest" : "basic"});
    if (!opts_.qop.empty()) argv.insert(argv.end(), {"--qop", opts_.qop});
  }
  base::ChildOptions co;
  co.argv = std::move(argv);
  co.in = base::Stdio::Null;
  co.out = base::Stdio::Pipe;
  co.err = base::Stdio::Pipe;
  child_ = base::Child::Start(co);
  drain_ = std::thread([this] { Drain(); });

  std::unique_lock lock(mu_);
  bool up = cv_.wait_for(lock, opts_.ready_timeout, [this] { return ready_ || out_closed_; });
  if (up && ready_ && port_ > 0 && (opts_.port == 0 || port_ == opts_.port)) return;
  std::string why;
  if (!up) {
    why = "did not become ready within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(opts_.ready_timeout).count()) +
          " s";
  } else if (!ready_) {
    why = "exited before it was ready";
  } else {
    why = "listens on port " + std::to_string(port_) + " instead of " + std::to_string(opts_.port);
  }
  lock.unlock();
  Stop();
  throw base::Error("test camera " + why + ": " + Stderr());
}

TestCamera::~TestCamera() { Stop(); }

void TestCamera::Drain() {
  int out = child_->StdoutFd(), err = child_->StderrFd();
  char buf[4096];
  while (out >= 0 || err >= 0) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n == 0) {
      // Nothing more to read from a reaped camera (a leftover descendant
      // may still hold the pipes open).
      std::lock_guard lock(mu_);
      if (stopping_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard lock(mu_);
      if (got <= 0) {
        if (i == 0) {
          out = -1;
          out_closed_ = true;
          cv_.notify_all();
        } else {
          err = -1;
        }
        continue;
      }
      if (i == 1) {
        err_.append(buf, static_cast<std::size_t>(got));
        if (err_.size() > kMaxStderr) err_.erase(0, err_.size() - kMaxStderr);
        continue;
      }
      out_line_.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = out_line_.find('\n')) != std::string::npos;) {
        std::string line = out_line_.substr(0, nl);
        out_line_.erase(0, nl + 1);
        if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
        if (line == "ready") ready_ = true;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  out_closed_ = true;
  cv_.notify_all();
}

void TestCamera::Stop() {
  if (!child_) return;
  if (!child_->TryWait().has_value()) {
    ::kill(child_->Pid(), SIGTERM);
    auto deadline = base::MonoClock::now() + kGrace;
    while (!child_->TryWait().has_value() && base::MonoClock::now() < deadline) {
      pollfd pfd{child_->PidFd(), POLLIN, 0};
      if (pfd.fd >= 0) {
        ::poll(&pfd, 1, 50);
      } else {
        ::usleep(20 * 1000);
      }
    }
    child_->Kill();
    child_->Wait();
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (drain_.joinable()) drain_.join();
  child_.reset();
}

pid_t TestCamera::Pid() const { return child_ ? child_->Pid() : -1; }

void TestCamera::SwitchPattern() {
  if (child_) ::kill(child_->Pid(), SIGUSR1);
}

std::string TestCamera::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string TestCamera::UrlWithCredentials(const std::string& user,
                                           const std::string& password) const {
  std::string auth;
  if (!user.empty()) auth = percent_encoded(user) + ":" + percent_encoded(password) + "@";
  return "rtsp://" + auth + opts_.address + ":" + std::to_string(port_) + opts_.path;
}

std::string TestCamera::Url() const { return UrlWithCredentials(opts_.user, opts_.password); }

std::string TestCamera::UrlWithoutCredentials() const { return UrlWithCredentials("", ""); }

}  // namespace korvanta::testing
