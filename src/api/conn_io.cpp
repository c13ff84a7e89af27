#include "api/conn_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "base/files.h"

namespace korvanta::api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One sendfile call at most; the kernel sends what the socket takes.
constexpr std::int64_t kSendfileCall = 2 << 20;
// Bytes sent without a pause before other work of this thread gets a turn.
constexpr std::int64_t kYieldEvery = 16 << 20;
// Positioned reads of a body that cannot go by sendfile.
constexpr std::int64_t kChunk = 1 << 20;

}  // namespace

ConnWriter::ConnWriter(tcp::socket& sock, bool sendfile, StreamWrite through)
    : sock_(&sock),
      sendfile_(sendfile && !through),
      through_(std::move(through)),
      timer_(sock.get_executor()) {}

std::optional<base::MonoClock::time_point> ConnWriter::deadline() {
  std::lock_guard lock(mu_);
  return deadline_;
}

void ConnWriter::SetDeadline(std::optional<base::MonoClock::time_point> at) {
  {
    std::lock_guard lock(mu_);
    deadline_ = at;
  }
  // The timer and the socket belong to the strand.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    if (self->sock_ != nullptr && self->writing_) self->arm();
  });
}

void ConnWriter::Reset() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  timedOut_ = false;
  writing_ = false;
  ++gen_;
  timer_.cancel();
}

void ConnWriter::Detach() {
  sock_ = nullptr;
  writing_ = false;
  ++gen_;
  timer_.cancel();
}

bool ConnWriter::arm() {
  const auto dl = deadline();
  const std::uint64_t gen = ++gen_;
  if (!dl) {
    timer_.cancel();
    return true;
  }
  if (*dl <= base::MonoClock::now()) {
    timedOut_ = true;
    timer_.cancel();
    if (writing_ && sock_ != nullptr) {
      boost::system::error_code ec;
      sock_->cancel(ec);
    }
    return false;
  }
  timer_.expires_at(*dl);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->gen_ || !self->writing_ || self->sock_ == nullptr) return;
    self->timedOut_ = true;
    boost::system::error_code cec;
    self->sock_->cancel(cec);
  });
  return true;
}

bool ConnWriter::Begin() {
  if (timedOut_ || sock_ == nullptr) return false;
  writing_ = true;
  if (!arm()) {
    writing_ = false;
    return false;
  }
  return true;
}

boost::system::error_code ConnWriter::End(boost::system::error_code ec) {
  writing_ = false;
  ++gen_;
  timer_.cancel();
  if (timedOut_) return asio::error::timed_out;
  return ec;
}

void ConnWriter::fail(const boost::system::error_code& ec) {
  if (timedOut_ || ec == asio::error::timed_out) throw base::Error(ErrWriteTimeout);
  throw base::Error(ec.message());
}

asio::awaitable<void> ConnWriter::WriteAll(std::string_view data) {
  if (!Begin()) fail(asio::error::timed_out);
  boost::system::error_code ec;
  if (through_) {
    ec = co_await through_(asio::buffer(data));
  } else {
    auto [wec, n] = co_await asio::async_write(*sock_, asio::buffer(data), kTuple);
    (void)n;
    ec = wec;
  }
  ec = End(ec);
  if (ec) fail(ec);
}

asio::awaitable<void> ConnWriter::copyChunks(int fd, std::int64_t offset, std::int64_t length) {
  std::vector<char> buf(static_cast<std::size_t>(std::min(length, kChunk)));
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error("read: " + base::ErrnoText(errno));
    if (n == 0) throw base::Error("unexpected EOF");
    co_await WriteAll(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
    length -= n;
  }
}

asio::awaitable<void> ConnWriter::SendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (sock_ == nullptr) throw base::Error("http: соединение закрыто");
  if (!sendfile_) {
    co_await copyChunks(fd, offset, length);
    co_return;
  }
  boost::system::error_code ec;
  sock_->native_non_blocking(true, ec);
  if (ec) fail(ec);
  // One arming of the deadline for the whole transfer: a timer per wait
  // costs more than the wait itself on a fast client.
  if (!Begin()) fail(asio::error::timed_out);
  struct Armed {
    ConnWriter* w;
    ~Armed() { w->End({}); }
  } armed{this};
  std::int64_t sinceYield = 0;
  while (length > 0) {
    if (auto dl = deadline(); timedOut_ || (dl && *dl <= base::MonoClock::now())) {
      timedOut_ = true;
      fail(asio::error::timed_out);
    }
    off_t at = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(sock_->native_handle(), fd, &at,
                           static_cast<std::size_t>(std::min(length, kSendfileCall)));
    if (n > 0) {
      offset += n;
      length -= n;
      sinceYield += n;
      if (sinceYield >= kYieldEvery) {
        sinceYield = 0;
        co_await asio::post(sock_->get_executor(), asio::use_awaitable);
        if (sock_ == nullptr) throw base::Error("http: соединение закрыто");
      }
      continue;
    }
    if (n == 0) throw base::Error("unexpected EOF");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await sock_->async_wait(tcp::socket::wait_write, kTuple);
      if (timedOut_) fail(asio::error::timed_out);
      if (wec) fail(wec);
      continue;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // A file system without sendfile: the rest by reading.
      End({});
      co_await copyChunks(fd, offset, length);
      co_return;
    }
    fail(boost::system::error_code(err, boost::system::system_category()));
  }
}

void CloseSocket(tcp::socket& sock, bool reset) {
  if (!sock.is_open()) return;
  boost::system::error_code ec;
  if (reset) {
    sock.set_option(tcp::socket::linger(true, 0), ec);
  } else {
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  sock.close(ec);
}

struct PeerWatch::State {
  explicit State(const asio::any_io_executor& ex) : desc(ex) {}
  asio::posix::stream_descriptor desc;
  bool stopped = false;
};

void PeerWatch::Start(tcp::socket& sock, base::Context ctx) {
  if (state_) return;
  int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  auto st = std::make_shared<State>(sock.get_executor());
  boost::system::error_code ec;
  st->desc.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  state_ = st;
  auto watch = [](std::shared_ptr<State> s, base::Context c) -> asio::awaitable<void> {
    for (;;) {
      auto [wec] = co_await s->desc.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (s->stopped) co_return;
      if (wec) {
        c.Cancel();
        co_return;
      }
      char b;
      ssize_t n = ::recv(s->desc.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) co_return;  // the client's next request: left for the connection
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      c.Cancel();  // end of stream or reset
      co_return;
    }
  };
  asio::co_spawn(sock.get_executor(), watch(st, std::move(ctx)), asio::detached);
}

void PeerWatch::Stop() {
  if (!state_) return;
  state_->stopped = true;
  boost::system::error_code ec;
  state_->desc.cancel(ec);
  state_->desc.close(ec);
  state_.reset();
}

}  // namespace korvanta::api
