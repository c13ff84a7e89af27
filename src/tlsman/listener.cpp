#include "tlsman/listener.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "base/log.h"
#include "tlsman/manager.h"

namespace korvanta::tlsman {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace log = base::log;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstByte = std::chrono::seconds(5);

// One connection taken from the TCP listener and not yet handed on.
struct Raw {
  explicit Raw(tcp::socket s) : strand(s.get_executor()), sock(std::move(s)) {}
  const asio::any_io_executor strand;  // where the socket's operations run
  std::mutex mu;  // the socket is closed by shut-down or moved by Accept
  tcp::socket sock;
  bool gone = false;
  std::string head;
  bool tls = false;

  // On the socket's own strand, where its operations run.
  static void close(const std::shared_ptr<Raw>& self) {
    asio::post(self->strand, [self] {
      std::lock_guard lock(self->mu);
      if (self->gone) return;
      self->gone = true;
      boost::system::error_code ec;
      self->sock.close(ec);
    });
  }
};

bool closedError(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

struct Listener::Impl {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Raw>)>;

  Impl(tcp::acceptor a, std::shared_ptr<Manager> m)
      : strand(asio::make_strand(a.get_executor())),
        acceptor(strand),
        man(std::move(m)),
        ready(a.get_executor(), 0) {
    // The descriptor moves onto the strand of the accept task.
    addr = a.local_endpoint();
    acceptor.assign(addr.protocol(), a.release());
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  tcp::endpoint addr;
  std::shared_ptr<Manager> man;
  Channel ready;
  std::atomic<int> slots{0};
  std::once_flag once;
  mutable std::mutex mu;
  std::set<std::shared_ptr<Raw>> pending;
  std::exception_ptr err;

  void shutdown(std::exception_ptr cause) {
    std::call_once(once, [&] {
      std::lock_guard lock(mu);
      err = cause;
      ready.close();
      asio::post(strand, [this] {
        boost::system::error_code ec;
        acceptor.close(ec);
      });
      for (const auto& r : pending) Raw::close(r);
    });
  }
};

Listener::~Listener() { Close(); }

namespace {

asio::awaitable<void> decide(std::shared_ptr<Listener::Impl> keepalive, Listener::Impl* l,
                             std::shared_ptr<Raw> raw) {
  struct Slot {
    Listener::Impl* l;
    std::shared_ptr<Raw> raw;
    ~Slot() {
      {
        std::lock_guard lock(l->mu);
        l->pending.erase(raw);
      }
      l->slots.fetch_sub(1);
    }
  } slot{l, raw};
  (void)keepalive;
  if (l->man->Enabled()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(kFirstByte);
    timer.async_wait([raw](const boost::system::error_code& ec) {
      std::lock_guard lock(raw->mu);
      if (!ec && !raw->gone) {
        boost::system::error_code e;
        raw->sock.cancel(e);
      }
    });
    char b = 0;
    auto [ec, n] = co_await raw->sock.async_read_some(asio::buffer(&b, 1), kTuple);
    timer.cancel();
    if (ec || n == 0) {
      Raw::close(raw);
      co_return;
    }
    raw->head.assign(1, b);
    raw->tls = static_cast<unsigned char>(b) == 0x16;
  }
  auto [ec] = co_await l->ready.async_send(boost::system::error_code{}, raw, kTuple);
  if (ec) Raw::close(raw);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::Impl> l) {
  auto backoff = std::chrono::milliseconds(5);
  std::optional<base::MonoClock::time_point> warned;
  for (;;) {
    auto [ec, sock] = co_await l->acceptor.async_accept(kTuple);
    if (ec) {
      if (closedError(ec) || !l->acceptor.is_open()) {
        l->shutdown(std::make_exception_ptr(base::Error(ErrClosed)));
        co_return;
      }
      // Out of descriptors or memory, or a peer gone before accept: it
      // passes, and ending here would stop the server and its recording.
      const auto now = base::MonoClock::now();
      if (!warned || now - *warned >= std::chrono::minutes(1)) {
        warned = now;
        log::Warn("соединения временно не принимаются", {{"err", ec.message()}});
      }
      asio::steady_timer t(l->strand);
      t.expires_after(backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (l->slots.fetch_add(1) >= Listener::kSlots) {
      l->slots.fetch_sub(1);
      boost::system::error_code e;
      sock.close(e);
      continue;
    }
    auto strand = asio::make_strand(l->strand.get_inner_executor());
    tcp::socket own(strand);
    {
      boost::system::error_code e;
      auto proto = sock.local_endpoint(e).protocol();
      if (!e) own.assign(proto, sock.release(), e);
      if (e) {
        l->slots.fetch_sub(1);
        continue;
      }
    }
    auto raw = std::make_shared<Raw>(std::move(own));
    {
      std::lock_guard lock(l->mu);
      if (l->err) {
        l->slots.fetch_sub(1);
        Raw::close(raw);
        co_return;
      }
      l->pending.insert(raw);
    }
    asio::co_spawn(strand, decide(l, l.get(), raw), asio::detached);
  }
}

}  // namespace

std::shared_ptr<Listener> Listener::Listen(tcp::acceptor acceptor, std::shared_ptr<Manager> man) {
  auto impl = std::make_shared<Impl>(std::move(acceptor), std::move(man));
  auto l = std::shared_ptr<Listener>(new Listener());
  l->shared_ = impl;
  asio::co_spawn(impl->strand, acceptLoop(impl), asio::detached);
  return l;
}

asio::awaitable<Accepted> Listener::Accept() {
  Impl& l = *shared_;
  auto [ec, raw] = co_await l.ready.async_receive(kTuple);
  if (ec) {
    std::lock_guard lock(l.mu);
    if (l.err) std::rethrow_exception(l.err);
    throw base::Error(ErrClosed);
  }
  {
    std::lock_guard lock(l.mu);
    l.pending.erase(raw);
    if (l.err) {
      Raw::close(raw);
      std::rethrow_exception(l.err);
    }
  }
  std::lock_guard lock(raw->mu);
  if (raw->gone) throw base::Error(ErrClosed);
  raw->gone = true;
  co_return Accepted{std::move(raw->sock), std::move(raw->head), raw->tls};
}

void Listener::Close() {
  if (shared_) shared_->shutdown(std::make_exception_ptr(base::Error(ErrClosed)));
}

tcp::endpoint Listener::Addr() const { return shared_->addr; }

int Listener::Pending() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<int>(shared_->pending.size());
}

}  // namespace korvanta::tlsman
