// One accepted WebSocket connection, whatever carries it (plain TCP or TLS).
// The streaming handlers see only this; the API's HTTP server makes it from
// a request (api/websocket.h: AcceptWebSocket).
//
// Threads: Read, Write and Close are called from coroutines running on the
// connection's executor: the handler's own (`co_await this_coro::executor`
// in the handler, and tasks spawned there). One Read and one Write may be
// pending at a time, and a Close beside both. CloseNow is safe from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"

namespace korvanta::base {

class WebSocket {
 public:
  enum class Kind { Text, Binary };
  struct Message {
    Kind kind = Kind::Text;
    std::string data;
  };

  virtual ~WebSocket() = default;

  // The largest incoming message in bytes; a larger one fails the read and
  // the connection. Set before the first Read.
  virtual void SetReadLimit(std::uint64_t bytes) = 0;

  // The next whole message. Throws base::Error when the peer closes, the
  // connection fails, a message is over the read limit, or ctx ends (the
  // connection is then dropped at once, pending writes fail).
  virtual boost::asio::awaitable<Message> Read(Context ctx) = 0;

  // One message made of parts in order, sent unfragmented and uncompressed
  // within timeout. Throws base::Error when the write fails or the time
  // passes; the connection is then dropped at once. The parts must stay
  // alive until this returns.
  virtual boost::asio::awaitable<void> Write(Kind kind, std::span<const std::string_view> parts,
                                             Duration timeout) = 0;

  // One outgoing message of a batch: its kind and its bytes in parts.
  struct Outgoing {
    Kind kind = Kind::Binary;
    std::span<const std::string_view> parts;
  };
  // Several whole messages in order, as one write where the connection
  // allows it, within timeout; otherwise as Write. The parts must stay
  // alive until this returns.
  virtual boost::asio::awaitable<void> WriteBatch(std::span<const Outgoing> messages,
                                                  Duration timeout) {
    for (const Outgoing& m : messages) co_await Write(m.kind, m.parts, timeout);
  }

  // The closing handshake with code and reason (at most 123 bytes); waits
  // for the peer's answer for at most a few seconds and then drops the
  // connection. Never throws; a second Close, or one after CloseNow, does
  // nothing.
  virtual boost::asio::awaitable<void> Close(int code, std::string_view reason) = 0;

  // Drops the connection without a closing handshake; pending reads and
  // writes fail.
  virtual void CloseNow() = 0;
};

}  // namespace korvanta::base
