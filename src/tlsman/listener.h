// The single-port listener: HTTPS and plain HTTP on one TCP port. Each
// accepted connection is decided in a task of its own: while TLS is on, its
// first byte tells a TLS handshake (0x16) from plain HTTP; while it is off
// nothing is read. At most 128 connections wait to be decided or taken by
// Accept; more are closed at once.
//
// Pulls in Boost.Asio: include it only where the server is started.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvanta::tlsman {

class Manager;

// What Accept answers once the listener is closed.
inline const base::Sentinel ErrClosed{"use of closed network connection"};

// A decided connection.
struct Accepted {
  boost::asio::ip::tcp::socket sock;
  std::string head;  // bytes already read from sock, to be read first
  bool tls = false;  // head begins a TLS handshake
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr int kSlots = 128;

  // Starts the accept task on the acceptor's executor at once.
  static std::shared_ptr<Listener> Listen(boost::asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<Manager> man);
  ~Listener();

  // The next decided connection; throws base::Error(ErrClosed) (or the
  // error that ended accepting) once the listener is shut down.
  boost::asio::awaitable<Accepted> Accept();
  // Shuts the listener down: no more accepting, undecided connections
  // closed. Any thread, any number of times.
  void Close();
  boost::asio::ip::tcp::endpoint Addr() const;

  // Connections between acceptance and Accept (tests).
  int Pending() const;

  struct Impl;  // shared with the tasks of the listener

 private:
  Listener() = default;
  std::shared_ptr<Impl> shared_;  // shared with the accept and deciding tasks
};

}  // namespace korvanta::tlsman
