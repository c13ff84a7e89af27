// Plain loopback sockets for tests and benches: a connection to a port, one
// with a small receive buffer, whole sends and a client's WebSocket text
// frame made by hand. Header-only and free of Asio, so benches can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace korvanta::testing {

namespace detail {
inline int connectLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace detail

// A TCP connection to 127.0.0.1:port; -1 when refused.
inline int dial(int port) { return detail::connectLoopback(::socket(AF_INET, SOCK_STREAM, 0), port); }

// A connection whose receive buffer is shrunk to rcvbuf before it connects
// (a reader that holds little), reads bounded to 15 s; -1 when refused.
inline int dialSmall(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return detail::connectLoopback(fd, port);
}

inline bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One masked WebSocket text frame of a client (payloads under 64 KiB).
inline std::string wsText(const std::string& text) {
  std::string f = "\x81";
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

}  // namespace korvanta::testing
