#include "api/conn_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  bool check;
  {
    std::lock_guard lock(mu_);
    deadline_ = at;
    // A write under way whose armed timer would fire too late gets it moved
    // on the strand; otherwise the next write or the timer reads the value.
    check = at && writing_.load() && (!armed_ || *at < armedAt_);
  }
  if (!check) return;
  // The timer and the socket belong to the strand.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    if (self->sock_ != nullptr && self->writing_.load()) self->arm();
  });
}

void ConnWriter::Reset() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  timedOut_ = false;
  writing_.store(false);
}

void ConnWriter::Detach() {
  sock_ = nullptr;
  writing_.store(false);
  {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  ++gen_;
  timer_.cancel();
}

// One timer watches every write: it stays armed across writes and is moved
// only when a deadline comes before it. When it fires it cuts the write
// under way off once its deadline has passed, waits on for a later
// deadline, and lapses while no write is under way (the next write arms it).
bool ConnWriter::arm() {
  const auto now = base::MonoClock::now();
  std::unique_lock lock(mu_);
  const auto dl = deadline_;
  if (!dl) return true;
  if (*dl <= now) {
    lock.unlock();
    timedOut_ = true;
    if (writing_.load() && sock_ != nullptr) {
      // The cancel reaches only an operation waiting on the socket now; a
      // write between two steps (one done, its handler queued) would start
      // the next unchecked. With our side shut, that one fails at once.
      boost::system::error_code ec;
      sock_->shutdown(tcp::socket::shutdown_send, ec);
      sock_->cancel(ec);
    }
    return false;
  }
  if (armed_ && armedAt_ <= *dl) return true;
  armed_ = true;
  armedAt_ = *dl;
  lock.unlock();
  const std::uint64_t gen = ++gen_;
  timer_.expires_at(*dl);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (gen != self->gen_) return;  // moved or detached since
    {
      std::lock_guard lk(self->mu_);
      self->armed_ = false;
    }
    if (ec || self->sock_ == nullptr || !self->writing_.load()) return;
    self->arm();
  });
  return true;
}

bool ConnWriter::Begin() {
  if (timedOut_ || sock_ == nullptr) return false;
  writing_.store(true);
  if (!arm()) {
    writing_.store(false);
    return false;
  }
  return true;
}

boost::system::error_code ConnWriter::End(boost::system::error_code ec) {
  writing_.store(false);
  if (timedOut_) return asio::error::timed_out;
  return ec;
}

void ConnWriter::fail(const boost::system::error_code& ec) {
  if (timedOut_ || ec == asio::error::timed_out) throw base::Error(ErrWriteTimeout);
  throw base::Error(ec.message());
}

asio::awaitable<boost::system::error_code> SendAll(tcp::socket& sock,
                                                   std::span<const asio::const_buffer> bufs) {
  // The buffers of one call, taken from bufs in order; the first may be
  // the rest of one a call took in part.
  constexpr std::size_t kIov = 64;
  std::array<iovec, kIov> iov{};
  std::size_t next = 0;  // first buffer of bufs not in iov yet
  std::size_t skip = 0;  // bytes of bufs[next] sent already
  for (;;) {
    std::size_t count = 0;
    for (std::size_t i = next, off = skip; i < bufs.size() && count < kIov; ++i, off = 0) {
      if (bufs[i].size() <= off) continue;
      // NOLINTNEXTLINE: sendmsg only reads
      iov[count++] = {const_cast<char*>(static_cast<const char*>(bufs[i].data())) + off,
                      bufs[i].size() - off};
    }
    if (count == 0) co_return boost::system::error_code{};
    if (!sock.is_open()) co_return asio::error::bad_descriptor;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return boost::system::error_code(errno, boost::system::system_category());
      }
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return ec;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (next < bufs.size() && left >= bufs[next].size() - skip) {
      left -= bufs[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
}

asio::awaitable<boost::system::error_code> ConnWriter::SendBuffers(
    std::span<const asio::const_buffer> bufs) {
  if (sock_ == nullptr) co_return asio::error::bad_descriptor;
  // What the socket takes at once goes out here, without a turn of the
  // event loop.
  co_return co_await SendAll(*sock_, bufs);
}

asio::awaitable<void> ConnWriter::WriteAll(std::string_view data) {
  if (!Begin()) fail(asio::error::timed_out);
  boost::system::error_code ec;
  if (through_) {
    ec = co_await through_(asio::buffer(data));
  } else {
    // What the socket takes at once goes out here: a write the event loop
    // completes is handed to another thread to resume this one.
    const ssize_t n = ::send(sock_->native_handle(), data.data(), data.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    if (!data.empty()) {
      auto [wec, wn] = co_await asio::async_write(*sock_, asio::buffer(data), kTuple);
      (void)wn;
      ec = wec;
    }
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
