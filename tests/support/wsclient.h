// A WebSocket test client over Beast, plain or TLS (no certificate check),
// for loopback servers. Every wait is bounded; nothing here blocks for
// good. Compiled once in the test support library: Beast's WebSocket and
// SSL code is costly to build in every test that uses it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::testing {

class WSClient {
 public:
  struct Options {
    bool tls = false;
    std::string host;  // the Host header; default "127.0.0.1:port"
    std::vector<std::pair<std::string, std::string>> headers;  // Origin, Cookie, ...
    int rcvbuf = 0;  // SO_RCVBUF before connecting when above 0
  };
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Connects and asks for the upgrade of target. Status() tells the answer:
  // 101 when open, else the refusal with Body(); 0 when the connection failed.
  WSClient(int port, const std::string& target, const Options& o);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Options of a client: plain or TLS, one header or none, a receive
  // buffer size.
  static Options With(bool tls, std::string header = "", std::string value = "", int rcvbuf = 0);

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

  // False when the send failed.
  bool Send(const std::string& data, bool binary = false);

  // The next message within the bound; nothing when the connection closed
  // (Closed() tells) or the bound passed.
  std::optional<Message> Next(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Reads until the connection closes; true when it did within the bound.
  bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(10));

  bool Closed() const { return closed_; }
  // The close frame's code and reason; code 0 when the connection ended
  // without one.
  int CloseCode() const;
  std::string CloseReason() const;

  // Ends the connection at once, without a closing handshake.
  void Drop();
  boost::asio::ip::tcp::socket& socket();

 private:
  struct Streams;
  // Runs the loop until done or the bound; on the bound the pending
  // operation is cancelled (and the connection given up). True when done.
  bool run(bool& done, std::chrono::milliseconds bound = std::chrono::seconds(10));

  std::unique_ptr<Streams> s_;
  int status_ = 0;
  std::string body_;
  bool closed_ = false;
  boost::system::error_code closedBy_;
};

}  // namespace korvanta::testing
