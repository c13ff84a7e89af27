// Test helpers of the server's process tests: a shell command's output, a
// free loopback port, a plain TCP connection to one, a WebSocket spoken by
// hand and a reader that keeps a slow pace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sockets.h"

namespace korvanta::server::looptest {

// Runs a shell command; its standard output and error together.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A loopback port free a moment ago; 0 when none could be had.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

using testing::dial;
using testing::dialSmall;

// Asks for the WebSocket upgrade of target on fd and reads the answer's
// head; true when it is 101.
inline bool upgradeByHand(int fd, int port, const std::string& target) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
  return head.find(" 101 ") != std::string::npos;
}

// Sends text as one masked WebSocket text frame of a client.
inline bool sendText(int fd, const std::string& text) {
  return testing::sendAll(fd, testing::wsText(text));
}

// Reads fd 1 KiB every 20 ms (about 50 kB/s) on a thread of its own until
// the server ends the connection, keeping when each byte came. Owns fd.
class SlowReader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SlowReader(int fd) : fd_(fd), began_(Clock::now()) {
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] { loop(); });
  }
  ~SlowReader() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // The server ended the connection (closed or reset it).
  bool Ended() const { return ended_.load(); }
  // Bytes that came at or after from.
  std::size_t Since(Clock::time_point from) const {
    std::lock_guard lk(mu_);
    std::size_t sum = 0;
    for (const auto& [t, n] : reads_) {
      if (t >= from) sum += n;
    }
    return sum;
  }
  // Bytes per second from the start until to.
  double Pace(Clock::time_point to) const {
    return static_cast<double>(Since(began_)) /
           std::chrono::duration<double>(to - began_).count();
  }

 private:
  void loop() {
    char buf[1024];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      {
        std::lock_guard lk(mu_);
        reads_.emplace_back(Clock::now(), static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int fd_;
  Clock::time_point began_;
  std::atomic<bool> stop_{false}, ended_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::size_t>> reads_;
  std::thread th_;
};

}  // namespace korvanta::server::looptest
