// The write side of one HTTP connection: writes bounded by a deadline that
// any thread may move (a write already pending included), file bodies sent
// with sendfile or in large positioned-read chunks, and the watch that ends
// a request's context when the client closes the connection.
//
// Pulls in Boost.Asio: for the HTTP server's own files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace korvanta::api {

// A write of the reply outlived its deadline.
inline const base::Sentinel ErrWriteTimeout{"время записи ответа истекло"};

class ConnWriter : public std::enable_shared_from_this<ConnWriter> {
 public:
  // Writes all of a buffer through the connection's stream (TLS), returning
  // its error; the socket's cancel must end a pending one.
  using StreamWrite = std::function<boost::asio::awaitable<boost::system::error_code>(
      boost::asio::const_buffer)>;

  // sock must stay alive until Detach. sendfile false: file bodies are read
  // in chunks and written like any other bytes (streams that cannot take
  // sendfile, such as TLS). With through, bytes go through it instead of
  // onto sock, and file bodies never go by sendfile; sock still carries
  // the deadline (its cancel cuts the write off).
  ConnWriter(boost::asio::ip::tcp::socket& sock, bool sendfile, StreamWrite through = {});

  // Any thread.
  void SetDeadline(std::optional<base::MonoClock::time_point> at);
  // The rest run on the connection's strand.
  // A new request: no deadline, no time-out.
  void Reset();
  // The socket is going away: late timer and deadline callbacks do nothing.
  void Detach();

  // Around every write on the socket: Begin puts the write under the
  // deadline (false when it has passed already; nothing may be written
  // then), End takes it out and turns the write's error into
  // ErrWriteTimeout's when the deadline cut it off. The timer outlives the
  // write and lapses when it fires with none under way.
  bool Begin();
  boost::system::error_code End(boost::system::error_code ec);
  bool TimedOut() const { return timedOut_; }

  // Writes all of bufs on the socket (never through), inside Begin and End;
  // answers the write's error.
  // bufs must outlive the returned awaitable.
  boost::asio::awaitable<boost::system::error_code> SendBuffers(
      std::span<const boost::asio::const_buffer> bufs);
  // Writes all of data; throws base::Error on failure.
  boost::asio::awaitable<void> WriteAll(std::string_view data);
  // Sends length bytes of fd from offset; throws base::Error on failure
  // ("unexpected EOF" when the file ends first).
  boost::asio::awaitable<void> SendFile(int fd, std::int64_t offset, std::int64_t length);

 private:
  std::optional<base::MonoClock::time_point> deadline();
  bool arm();
  boost::asio::awaitable<void> copyChunks(int fd, std::int64_t offset, std::int64_t length);
  [[noreturn]] void fail(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket* sock_;
  bool sendfile_;
  StreamWrite through_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> writing_{false};  // set on the strand, read by SetDeadline
  bool timedOut_ = false;
  std::uint64_t gen_ = 0;  // of the timer's wait in force
  std::mutex mu_;
  std::optional<base::MonoClock::time_point> deadline_;  // under mu_
  bool armed_ = false;                                    // under mu_
  base::MonoClock::time_point armedAt_{};                 // under mu_
};

// Writes all of bufs on sock, up to 64 buffers a call (asio's own writes
// stop at 16, and each further step is a turn of the event loop), waiting
// for room when the socket is full. Answers the
// error, operation_aborted when a wait was cancelled. bufs must outlive
// the returned awaitable.
boost::asio::awaitable<boost::system::error_code> SendAll(
    boost::asio::ip::tcp::socket& sock, std::span<const boost::asio::const_buffer> bufs);

// Closes sock (already closed: nothing). reset: with SO_LINGER 0, so the
// peer gets a reset and the bytes still queued for it are dropped; else
// after shutting both directions down, the queued bytes still going out.
void CloseSocket(boost::asio::ip::tcp::socket& sock, bool reset);

// Ends ctx when the peer of sock closes its side or resets. It watches a
// duplicate of the descriptor without reading: bytes the client sends are
// left for the connection (and end the watch).
class PeerWatch {
 public:
  PeerWatch() = default;
  ~PeerWatch() { Stop(); }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // On the socket's strand; a second Start while one runs does nothing.
  void Start(boost::asio::ip::tcp::socket& sock, base::Context ctx);
  void Stop();
  bool Running() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvanta::api
