#include "store/pgconn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/asio.h"
#include "base/format.h"
#include "base/log.h"
#include "store/pool.h"

namespace korvanta::store::detail {

namespace asio = boost::asio;
using wait_type = asio::posix::descriptor_base::wait_type;

namespace {

// Prepared statements a connection keeps before it is retired.
constexpr std::size_t kMaxStatements = 1024;
// How long a cancelled statement may take to finish before the connection
// is given up.
constexpr base::Duration kDrainLimit = std::chrono::seconds(2);

std::string trimmed(const char* s) {
  std::string r = s ? s : "";
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ' || r.back() == '\t')) r.pop_back();
  return r;
}

void noticeToLog(void*, const char* message) {
  if (base::log::DebugEnabled()) base::log::Debug("сообщение базы", {{"msg", trimmed(message)}});
}

class SocketLoop;

// Every bind and release of a socket wait, and every loop's shut-down.
std::mutex gBinding;

}  // namespace

// Our own duplicate of libpq's socket, registered with an event loop once
// for the connection's life, not once a statement: registering costs more
// system calls than a short statement itself. Waiting on a duplicate keeps
// the reactor away from libpq's descriptor number. A connection that moves
// to another loop (tools and tests run each call on a loop of its own) is
// registered there afresh.
struct SocketWait {
  std::mutex mu;
  std::optional<asio::posix::stream_descriptor> sd;
  int fd = -1;
  bool cancel = false;
  SocketLoop* loop = nullptr;  // where sd is registered; under gBinding and mu

  // Registered with ex's loop; at once when it already is, unless again
  // (libpq moves to another socket while it connects).
  void Bind(const asio::any_io_executor& ex, int pqfd, bool again = false);
  // Leaves the loop and closes the duplicate.
  void Unbind();
  void Cancel() {
    std::lock_guard lk(mu);
    cancel = true;
    if (sd) sd->cancel();
  }
  void ClearCancel() {
    std::lock_guard lk(mu);
    cancel = false;
  }
  ~SocketWait() { Unbind(); }

  // Under gBinding and mu.
  void releaseLocked() {
    if (sd) {
      boost::system::error_code ec;
      sd->close(ec);
      sd.reset();
    }
    fd = -1;
    loop = nullptr;
  }
};

namespace {

// The socket waits registered with one loop. A reactor must not be touched
// once its loop is gone, so when the loop shuts down this service releases
// every socket still registered there. It is made after the loop's reactor
// (a descriptor exists before it is asked for), so it is shut down first,
// while the reactor still works.
class SocketLoop : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SocketLoop(asio::execution_context& ctx) : service(ctx) {}
  std::unordered_set<SocketWait*> members;  // under gBinding

 private:
  void shutdown() override {
    std::lock_guard g(gBinding);
    for (SocketWait* w : members) {
      std::lock_guard lk(w->mu);
      w->releaseLocked();
    }
    members.clear();
  }
};

}  // namespace

void SocketWait::Bind(const asio::any_io_executor& ex, int pqfd, bool again) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!again) {
    std::lock_guard lk(mu);
    if (loop != nullptr && &loop->context() == &ctx && sd) return;
  }
  if (pqfd < 0) throw base::Error("connection has no socket");
  std::lock_guard g(gBinding);
  std::lock_guard lk(mu);
  if (loop) loop->members.erase(this);
  releaseLocked();
  int d = ::fcntl(pqfd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) throw base::Error(base::sprintf("dup: %s", std::strerror(errno)));
  sd.emplace(ex);
  boost::system::error_code ec;
  sd->assign(d, ec);
  if (ec) {
    ::close(d);
    sd.reset();
    throw base::Error(base::sprintf("register socket: %s", ec.message()));
  }
  fd = d;
  loop = &asio::use_service<SocketLoop>(ctx);
  loop->members.insert(this);
}

void SocketWait::Unbind() {
  std::lock_guard g(gBinding);
  std::lock_guard lk(mu);
  if (loop) loop->members.erase(this);
  releaseLocked();
}

namespace {

// Waits until the socket may be ready. An error code of operation_aborted
// means "look again": the context may have ended.
asio::awaitable<boost::system::error_code> waitFd(SocketWait* w, wait_type t) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // A named initiation that holds only plain values: GCC 12 may destroy the
  // temporaries of a co_await expression twice.
  auto init = [w, t](auto handler) {
    // Locals, not the captures: once the wait is queued another thread may
    // complete it and free this closure while the lines below still run.
    SocketWait* const sw = w;
    const wait_type type = t;
    std::lock_guard lk(sw->mu);
    if (!sw->sd) {
      // Released: the connection broke, or its loop is shutting down.
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, asio::append(std::move(handler),
                                  boost::system::error_code(asio::error::bad_descriptor)));
      return;
    }
    // Queuing the wait re-arms the socket with the reactor, which then
    // reports readiness that came before it; a cancel that ran before the
    // wait existed ends it now.
    sw->sd->async_wait(type, std::move(handler));
    if (sw->cancel) sw->sd->cancel();
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  co_return ec;
}

// A cancel request sent for one exchange. It reaches the server some time
// after the context ended, possibly after the statement finished; until it
// has been delivered the session must not run anything else, or the request
// would cancel that instead (another task's statement, when the connection
// went back to the pool).
struct CancelFlight {
  std::mutex mu;
  bool started = false;
  bool done = false;
  base::Signal finished;

  // Starts the request unless one is under way (PQcancel blocks on its own
  // connection to the server: it runs off the loop).
  static void Start(const std::shared_ptr<CancelFlight>& f,
                    const std::shared_ptr<pg_cancel>& c) {
    {
      std::lock_guard lk(f->mu);
      if (f->started) return;
      f->started = true;
      if (!c) f->done = true;
    }
    if (!c) return;
    try {
      std::thread([c, f] {
        char buf[256];
        if (!PQcancel(c.get(), buf, sizeof buf)) {
          base::log::Debug("отмена запроса не отправлена", {{"err", trimmed(buf)}});
        }
        f->Finish();
      }).detach();
    } catch (const std::exception& e) {
      base::log::Warn("отмена запроса не отправлена", {{"err", e}});
      f->Finish();
    }
  }
  bool Started() {
    std::lock_guard lk(mu);
    return started;
  }
  bool Done() {
    std::lock_guard lk(mu);
    return done;
  }

 private:
  void Finish() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    finished.Notify();
  }
};

std::exception_ptr errorFrom(const PGresult* r) {
  auto field = [r](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  PgError::Fields f;
  f.code = field(PG_DIAG_SQLSTATE);
  if (f.code.empty()) return std::make_exception_ptr(base::Error(trimmed(PQresultErrorMessage(r))));
  f.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (f.severity.empty()) f.severity = field(PG_DIAG_SEVERITY);
  f.message = field(PG_DIAG_MESSAGE_PRIMARY);
  f.detail = field(PG_DIAG_MESSAGE_DETAIL);
  f.hint = field(PG_DIAG_MESSAGE_HINT);
  f.schema = field(PG_DIAG_SCHEMA_NAME);
  f.table = field(PG_DIAG_TABLE_NAME);
  f.column = field(PG_DIAG_COLUMN_NAME);
  f.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  return std::make_exception_ptr(PgError(std::move(f)));
}

ResultPtr wrap(PGresult* r) { return ResultPtr(r, PQclear); }

void checkText(const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    throw base::Error("invalid byte sequence for encoding \"UTF8\": 0x00");
  }
}

}  // namespace

// One exchange of statements with the server under a context: the socket
// wait, the cancel when the context ends, and draining what the server still
// sends after a cancel.
class Exchange {
 public:
  Exchange(PgConn& c, base::Context ctx)
      : c_(c), ctx_(std::move(ctx)), w_(c.wait_), flight_(std::make_shared<CancelFlight>()) {}
  ~Exchange() {
    reg_.Reset();
    // Left without Finish (a coroutine destroyed mid-statement): a cancel
    // still on its way makes the session unfit for anything else.
    if (flight_->Started() && !flight_->Done()) c_.fail();
  }

  // Ends the exchange: when the context ended while it ran, waits until the
  // cancel request sent for it has been delivered, so it cannot hit the next
  // statement on the session. Call on every way out that can await.
  asio::awaitable<void> Finish() {
    reg_.Reset();
    if (!flight_->Started()) co_return;
    c_.retire_ = true;
    auto limit = base::Context().WithTimeout(kDrainLimit);
    while (!flight_->Done()) {
      std::exception_ptr late;
      try {
        co_await flight_->finished.Wait(limit);
      } catch (...) {
        late = std::current_exception();
      }
      if (late) {
        // Undelivered: only closing the session makes it harmless.
        c_.fail();
        co_return;
      }
    }
  }

  asio::awaitable<void> Begin() {
    auto ex = co_await asio::this_coro::executor;
    try {
      w_->Bind(ex, PQsocket(c_.c_));
    } catch (...) {
      c_.fail();
      throw;
    }
    // A cancel of an earlier exchange is over.
    w_->ClearCancel();
    auto w = w_;
    auto cancel = c_.cancel_;
    auto flight = flight_;
    reg_ = ctx_.OnDone([w, cancel, flight] {
      w->Cancel();
      CancelFlight::Start(flight, cancel);
    });
  }

  // Sends what start queued (start returns libpq's 1 on success).
  template <class F>
  asio::awaitable<void> Send(F start) {
    if (!start()) {
      auto err = base::Error(trimmed(PQerrorMessage(c_.c_)));
      if (PQstatus(c_.c_) == CONNECTION_BAD) c_.fail();
      throw err;
    }
    for (;;) {
      int r = PQflush(c_.c_);
      if (r == 0) co_return;
      if (r < 0) {
        auto err = base::Error(trimmed(PQerrorMessage(c_.c_)));
        c_.fail();
        throw err;
      }
      if (ctx_.Done()) {
        // Half a message on the wire: the session cannot be trusted.
        c_.fail();
        std::rethrow_exception(ctx_.Err());
      }
      auto ec = co_await waitFd(w_.get(), wait_type::wait_write);
      if (ec && ec != asio::error::operation_aborted) {
        c_.fail();
        throw base::Error(base::sprintf("wait for socket: %s", ec.message()));
      }
      if (!PQconsumeInput(c_.c_)) {
        auto err = base::Error(trimmed(PQerrorMessage(c_.c_)));
        c_.fail();
        throw err;
      }
    }
  }

  // Reads every result of what was sent; throws the first error.
  asio::awaitable<ResultPtr> Collect() {
    ResultPtr last;
    std::exception_ptr err;
    // Just sent: the answer is rarely there yet, and a read now would mostly
    // find nothing. What libpq already holds is parsed; the wait's own check
    // finds an answer that came meanwhile.
    for (bool sent = true;; sent = false) {
      if (!sent && !PQconsumeInput(c_.c_)) {
        auto e = base::Error(trimmed(PQerrorMessage(c_.c_)));
        c_.fail();
        throw e;
      }
      while (!PQisBusy(c_.c_)) {
        PGresult* r = PQgetResult(c_.c_);
        if (r == nullptr) {
          if (PQstatus(c_.c_) == CONNECTION_BAD) c_.fail();
          // A statement its caller gave up on ends with the server's cancel
          // error, which can come in before the wait sees the context end:
          // the caller hears of its own cancel, as when the wait saw it.
          if (err && ctx_.Done()) std::rethrow_exception(ctx_.Err());
          if (err) std::rethrow_exception(err);
          co_return last;
        }
        switch (PQresultStatus(r)) {
          case PGRES_TUPLES_OK:
          case PGRES_COMMAND_OK:
          case PGRES_EMPTY_QUERY:
          case PGRES_SINGLE_TUPLE:
            last = wrap(r);
            break;
          case PGRES_COPY_IN:
          case PGRES_COPY_OUT:
          case PGRES_COPY_BOTH:
            PQclear(r);
            c_.fail();
            throw base::Error("COPY is not supported");
          default:
            if (!err) err = errorFrom(r);
            PQclear(r);
            break;
        }
      }
      if (ctx_.Done()) {
        co_await drain();
        std::rethrow_exception(ctx_.Err());
      }
      auto ec = co_await waitFd(w_.get(), wait_type::wait_read);
      if (ec && ec != asio::error::operation_aborted) {
        c_.fail();
        throw base::Error(base::sprintf("wait for socket: %s", ec.message()));
      }
    }
  }

 private:
  // The context ended mid-statement: make sure the server was asked to
  // cancel, then read what it still sends within a short limit, so the
  // statement is over on the server (no lock left waiting) before the caller
  // hears of the cancellation. The connection is never reused.
  asio::awaitable<void> drain() {
    c_.retire_ = true;
    if (reg_.Reset()) CancelFlight::Start(flight_, c_.cancel_);
    w_->ClearCancel();
    auto dctx = base::Context().WithTimeout(kDrainLimit);
    auto w = w_;
    reg_ = dctx.OnDone([w] { w->Cancel(); });
    for (;;) {
      if (!PQconsumeInput(c_.c_)) {
        c_.fail();
        co_return;
      }
      while (!PQisBusy(c_.c_)) {
        PGresult* r = PQgetResult(c_.c_);
        if (r == nullptr) co_return;
        ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
          c_.fail();
          co_return;
        }
      }
      if (dctx.Done()) {
        c_.fail();
        co_return;
      }
      auto ec = co_await waitFd(w_.get(), wait_type::wait_read);
      if (ec && ec != asio::error::operation_aborted) {
        c_.fail();
        co_return;
      }
    }
  }

  PgConn& c_;
  base::Context ctx_;
  std::shared_ptr<SocketWait> w_;
  std::shared_ptr<CancelFlight> flight_;
  base::Registration reg_;
};

PgConn::PgConn(pg_conn* c) : c_(c), wait_(std::make_shared<SocketWait>()) {
  created_at = base::MonoClock::now();
  idle_since = created_at;
}

PgConn::~PgConn() {
  wait_->Unbind();
  if (c_) PQfinish(c_);
}

void PgConn::fail() {
  broken_ = true;
  // Nothing waits on a broken session: it leaves the loop at once.
  wait_->Unbind();
}

bool PgConn::InTransaction() const {
  return PQtransactionStatus(c_) != PQTRANS_IDLE;
}

bool PgConn::Reusable() const {
  return !broken_ && !retire_ && PQstatus(c_) == CONNECTION_OK &&
         PQtransactionStatus(c_) == PQTRANS_IDLE;
}

int PgConn::BackendPID() const { return PQbackendPID(c_); }

bool PgConn::Alive() {
  if (broken_ || PQstatus(c_) != CONNECTION_OK) return false;
  // An idle session gets nothing from the server unless it is going away
  // (its last words before the close, or the close itself).
  pollfd p{PQsocket(c_), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0) broken_ = true;
  return !broken_;
}

asio::awaitable<std::unique_ptr<PgConn>> PgConn::Connect(base::Context ctx,
                                                          std::shared_ptr<const ConnParams> p) {
  ctx.Check();
  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < p->keys.size(); ++i) {
    keys.push_back(p->keys[i].c_str());
    values.push_back(p->values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) throw base::Error("out of memory allocating a connection");
  std::unique_ptr<PgConn> conn(new PgConn(raw));
  PQsetNoticeProcessor(raw, noticeToLog, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) throw base::Error(trimmed(PQerrorMessage(raw)));

  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<SocketWait>();
  base::Registration reg = ctx.OnDone([w] { w->Cancel(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) throw base::Error(trimmed(PQerrorMessage(raw)));
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    // libpq may move to another socket between polls (next address, SSL
    // retry), so the wait is bound afresh each time.
    w->Bind(ex, PQsocket(raw), true);
    // (No conditional operator inside co_await: GCC 12 miscompiles the
    // temporaries of such expressions.)
    wait_type t = wait_type::wait_write;
    if (st == PGRES_POLLING_READING) t = wait_type::wait_read;
    auto ec = co_await waitFd(w.get(), t);
    if (ec && ec != asio::error::operation_aborted) {
      throw base::Error(base::sprintf("wait for socket: %s", ec.message()));
    }
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    st = PQconnectPoll(raw);
  }
  reg.Reset();
  w->Unbind();
  if (PQsetnonblocking(raw, 1) != 0) throw base::Error(trimmed(PQerrorMessage(raw)));
  conn->cancel_ = std::shared_ptr<pg_cancel>(PQgetCancel(raw), [](pg_cancel* c) {
    if (c) PQfreeCancel(c);
  });
  conn->created_at = base::MonoClock::now();
  conn->idle_since = conn->created_at;
  co_return conn;
}

asio::awaitable<ResultPtr> PgConn::Run(base::Context ctx, const std::string& sql,
                                       const Args& args) {
  checkText(sql);
  const auto& params = args.params();
  for (const auto& p : params) {
    if (p.value && !p.binary) checkText(*p.value);
  }
  if (broken_) throw base::Error("conn closed");
  ctx.Check();

  const int n = static_cast<int>(params.size());
  std::vector<Oid> oids(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  bool typed = false;
  for (int i = 0; i < n; ++i) {
    const Param& p = params[i];
    oids[i] = p.oid;
    typed = typed || p.oid != 0;
    values[i] = p.value ? p.value->data() : nullptr;
    lengths[i] = p.value ? static_cast<int>(p.value->size()) : 0;
    formats[i] = p.binary ? 1 : 0;
  }
  // Statements are kept by text, and by parameter types when any is given,
  // since the types are fixed when the statement is prepared.
  std::string key = sql;
  if (typed) {
    key.push_back('\0');
    for (Oid o : oids) key += std::to_string(o) + ",";
  }

  Exchange x(*this, ctx);
  ResultPtr res;
  std::exception_ptr err;
  try {
    co_await x.Begin();
    for (int attempt = 0;; ++attempt) {
      auto it = stmts_.find(key);
      if (it == stmts_.end()) {
        std::string name = "k" + std::to_string(++next_stmt_);
        co_await x.Send([&] {
          return PQsendPrepare(c_, name.c_str(), sql.c_str(), n, typed ? oids.data() : nullptr);
        });
        co_await x.Collect();
        it = stmts_.emplace(key, std::move(name)).first;
        if (stmts_.size() > kMaxStatements) retire_ = true;
      }
      const std::string& name = it->second;
      co_await x.Send([&] {
        return PQsendQueryPrepared(c_, name.c_str(), n, values.data(), lengths.data(),
                                   formats.data(), 0);
      });
      try {
        res = co_await x.Collect();
        break;
      } catch (const PgError& e) {
        // A schema change under a cached statement: prepare it again once,
        // when no transaction was spoiled by the failure.
        if (e.Code() != "0A000" || attempt > 0 || InTransaction()) throw;
        stmts_.erase(key);
      }
    }
  } catch (...) {
    err = std::current_exception();
  }
  co_await x.Finish();
  if (err) std::rethrow_exception(err);
  co_return res;
}

asio::awaitable<ResultPtr> PgConn::RunScript(base::Context ctx, const std::string& sql) {
  checkText(sql);
  if (broken_) throw base::Error("conn closed");
  ctx.Check();
  Exchange x(*this, ctx);
  ResultPtr res;
  std::exception_ptr err;
  try {
    co_await x.Begin();
    co_await x.Send([&] { return PQsendQuery(c_, sql.c_str()); });
    res = co_await x.Collect();
  } catch (...) {
    err = std::current_exception();
  }
  co_await x.Finish();
  if (err) std::rethrow_exception(err);
  co_return res;
}

}  // namespace korvanta::store::detail
