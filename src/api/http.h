// Transport-neutral HTTP request and response objects.
//
// Handlers see only these types; the connection code (http_server.h) fills
// them from Beast and sends what they hold. A reply is buffered and sent
// when the handler returns, unless the handler flushes: then the header goes
// out at once with a chunked body and every later Flush sends what was
// written since.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace korvanta::auth {
struct User;
}
namespace korvanta::base {
class WebSocket;
}

namespace korvanta::api {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request's body comes from; the transport reads it only when a
// handler asks.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most limit bytes; more throws base::Error(kBodyTooLarge).
  virtual awaitable<std::string> ReadAll(std::uint64_t limit) = 0;
};

// The reading of a body stopped at the request's limit.
extern const char* const kBodyTooLarge;  // "http: request body too large"

// One piece of a body sent from a file: Length bytes of the file from
// Offset, or, when Text is not empty, that text (the part headers of a
// multipart reply).
struct BodyPart {
  std::string Text;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
};

class Request {
 public:
  std::string Method;    // "GET", "POST", ...
  std::string Target;    // as sent: path and query
  std::string Path;      // the path, still escaped
  std::string RawQuery;  // after "?", empty when none
  Headers Header;
  std::string Peer;  // "host:port" of the connection's peer ("[::1]:5" for IPv6)
  bool TLS = false;
  // Ends when the request has been served, the server shuts down or a
  // handler narrows it.
  base::Context Ctx;
  // Declared Content-Length; absent for a chunked or missing length.
  std::optional<std::uint64_t> ContentLength;
  // The signed-in user, set by the session layer.
  std::shared_ptr<const auth::User> User;

  // Values of the pattern's {name} segments.
  std::vector<std::pair<std::string, std::string>> Params;
  std::string_view PathValue(std::string_view name) const;

  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Every value of a query parameter, decoded, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // The first cookie of that name, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The most a handler may read of the body (default: unlimited).
  void SetBodyLimit(std::uint64_t n) { bodyLimit_ = n; }
  std::uint64_t BodyLimit() const { return bodyLimit_; }
  // Reads the body once (later calls give the same text). A body beyond the
  // limit throws base::Error(kBodyTooLarge) and the connection is closed
  // after the reply.
  awaitable<std::string> Body();
  bool BodyTooLarge() const { return bodyTooLarge_; }

  void SetBodySource(BodySource* src) { source_ = src; }

  // From now until the reply is done, Ctx ends when the client closes the
  // connection (for long replies: streams, downloads). Only once the body
  // has been read, or when there is none; otherwise nothing happens.
  void WatchClient() {
    if (watch_) watch_();
  }
  void SetClientWatch(std::function<void()> fn) { watch_ = std::move(fn); }

 private:
  std::uint64_t bodyLimit_ = UINT64_MAX;
  BodySource* source_ = nullptr;
  std::function<void()> watch_;
  std::optional<std::string> body_;
  bool bodyTooLarge_ = false;
};

class Response;

// The transport behind a Response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the header (when not yet sent) and the body written so far.
  virtual awaitable<void> Flush(Response& r) = 0;
  // Sends the header with its Content-Length, then the parts (the header
  // only for HEAD). The default reads the file and flushes it in pieces.
  virtual awaitable<void> SendFile(Response& r, int fd, const std::vector<BodyPart>& parts);
  // From any thread; applies to a write already pending too.
  virtual void SetWriteDeadline(std::optional<base::MonoClock::time_point> at) = 0;
  // Drops the connection without completing the reply.
  virtual void Abort() = 0;
  // Drops the connection with a reset from any thread: what the kernel
  // still holds for the client is discarded, not delivered. Applies to a
  // WebSocket made of the connection too.
  virtual void Reset() {}
  // Hands the connection over to a WebSocket (api/websocket.h); the
  // default cannot.
  virtual awaitable<std::shared_ptr<base::WebSocket>> Upgrade(Response& r);
};

class Response {
 public:
  Response() = default;
  explicit Response(ResponseSink* sink, bool head = false) : sink_(sink), head_(head) {}

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // The first call fixes the status; later ones are ignored.
  void WriteHeader(int code);
  // Appends to the body (status 200 when none was written).
  void Write(std::string_view data);
  // The same, taking the text over when nothing is pending: a whole
  // document is then not copied again.
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // Sends what was written so far; afterwards the header cannot change.
  awaitable<void> Flush();
  // A body from the open file fd (it must stay open until this returns):
  // sets Content-Length to the parts' total and sends the header and the
  // parts; a HEAD request gets the header alone. Throws when the client is
  // gone, the write deadline passes or the file ends early; the connection
  // is then closed. Nothing may be written to the reply afterwards.
  awaitable<void> SendFile(int fd, std::vector<BodyPart> parts);
  // Bounds every write of the reply, one already pending included; nullopt
  // removes the bound. Safe from any thread.
  void SetWriteDeadline(std::optional<base::MonoClock::time_point> at);
  void Abort();
  // Ends the connection at once with a reset (SO_LINGER 0), a WebSocket
  // made of it included, so the client gets nothing more of what is
  // queued for it: for streams whose session has ended. Safe from any
  // thread; nothing may be written afterwards.
  void Reset() {
    if (sink_ != nullptr) sink_->Reset();
  }
  // The connection as a WebSocket: use AcceptWebSocket (api/websocket.h).
  awaitable<std::shared_ptr<base::WebSocket>> Upgrade();

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  bool HeaderSent() const { return headerSent_; }
  bool Aborted() const { return aborted_; }
  bool Head() const { return head_; }
  // Body bytes written in all (also for HEAD, whose body is dropped).
  std::uint64_t Written() const { return written_; }
  // Body bytes written and not yet flushed.
  std::string& Pending() { return pending_; }
  const std::string& Pending() const { return pending_; }
  void MarkHeaderSent() { headerSent_ = true; }

 private:
  ResponseSink* sink_ = nullptr;
  bool head_ = false;
  Headers header_;
  int status_ = 0;
  std::string pending_;
  std::uint64_t written_ = 0;
  bool headerSent_ = false;
  bool aborted_ = false;
};

using Handler = std::function<awaitable<void>(Request&, Response&)>;

// Percent-decoding of a query component ("+" is a blank); invalid escapes
// are kept as they are.
std::string QueryUnescape(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(base::Time t);
// The standard reason phrase of a status ("" when unknown).
std::string_view StatusText(int code);

}  // namespace korvanta::api
