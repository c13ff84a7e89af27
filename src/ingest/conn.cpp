// One RTSP session on Boost.Asio coroutines: the control connection, the
// RTP/RTCP transports, keep-alives, receiver reports and the time base.
#include <sys/prctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/cores.h"
#include "base/crypto.h"
#include "base/format.h"
#include "ingest/client.h"
#include "ingest/rtsp.h"
#include "ingest/steps.h"
#include "media/aac.h"

namespace korvanta::ingest {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kIoTimeout = 10s;
constexpr base::Duration kUdpFirstData = 5s;
constexpr base::Duration kReportInterval = 5s;
constexpr int kMaxRedirects = 5;
constexpr base::Duration kNoReportsAfter = 6s;
// While streaming over TCP a read that found little waits this long (one
// picture at 25 fps) before the next, so the packets of a picture and its
// sound are taken in one wake-up instead of one each.
constexpr base::Duration kReadBatch = 40ms;
// The pause of a session whose pictures nobody takes as they come (no live
// viewer): recording and analysis keep the pictures' own times, so only
// the reads, and the acknowledgement the kernel sends with each, go down.
// A multiple of kReadBatch, so that the loop's grid steps still line up.
constexpr base::Duration kIdleBatch = 4 * kReadBatch;
constexpr std::size_t kReadChunk = 65536;
// How late a session loop's timers may fire, so that the pauses of many
// cameras end together in one timer interrupt.
constexpr unsigned long kTimerSlackNs = 4'000'000;

// The automatic choice found no RTP over UDP.
const base::Sentinel ErrNoUdpData{"по UDP не пришло ни одного пакета RTP"};
// The camera does not support the transport asked for (461).
const base::Sentinel ErrTransport{"камера не поддерживает транспорт"};

// The event loops every session runs on, one thread each, made at first
// use and kept for the process. Sessions share them so that the read
// pauses of many cameras end in a few wake-ups of one thread, not one each.
// Each loop's grid has kPhases steps, set off from each other and from the
// other loops' steps. A step takes up to kStepSessions sessions before the
// next is used: few cameras then cost one wake-up per pause, while many are
// spread so that neither the loops nor the record writers the pictures wake
// take all cameras at the same instant (a burst that holds up the requests
// served meanwhile).
constexpr int kPhases = 4;
constexpr int kStepSessions = 8;

class Loops {
 public:
  // A session's place on a loop's grid, given back when it ends.
  class Slot {
   public:
    Slot(Loops& loops, detail::StepPlan::Pick pick)
        : io(loops.loops_[pick.loop]->io()), phase(loops.phaseOf(pick)), loops_(loops),
          pick_(pick) {}
    ~Slot() { loops_.plan_.Release(pick_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    asio::io_context& io;
    const base::Duration phase;

   private:
    Loops& loops_;
    const detail::StepPlan::Pick pick_;
  };

  Loops() : Loops(std::clamp(base::UsableCores() / 4, 1, 4)) {}
  Slot Next() { return Slot(*this, plan_.Take()); }

 private:
  explicit Loops(int n) : plan_(n, kPhases, kStepSessions) {
    for (int i = 0; i < n; ++i) {
      auto& rt = loops_.emplace_back(std::make_unique<base::Runtime>(1));
      asio::post(rt->io(), [] { ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0); });
    }
  }

  // Step s of loop l lies between the other loops' steps.
  base::Duration phaseOf(detail::StepPlan::Pick p) const {
    const auto n = static_cast<std::int64_t>(loops_.size());
    return kReadBatch * (p.step * n + p.loop) / (n * kPhases);
  }

  std::vector<std::unique_ptr<base::Runtime>> loops_;
  detail::StepPlan plan_;
};

Loops& sessionLoops() {
  // Never destroyed: a loop thread may still be ending a session while
  // the process exits.
  static Loops* loops = new Loops();
  return *loops;
}

// The first point of a loop's pause grid (period apart, set off by phase)
// after now + after: the pauses that end on the same point end in one
// wake-up, and a session's other timers wake the loop with them.
base::MonoClock::time_point nextBatchPoint(base::Duration phase, base::Duration after,
                                           base::Duration period) {
  const auto t = base::MonoClock::now().time_since_epoch() + after - phase;
  return base::MonoClock::time_point((t / period + 1) * period + phase);
}

// The unparsed bytes of the control connection. Reads land in its free
// tail and taken bytes leave from its head without moving the rest; what
// is left is moved to the front only when the tail runs short.
class InBuffer {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  char operator[](std::size_t i) const { return buf_[begin_ + i]; }
  const char* data() const { return buf_.get() + begin_; }
  operator std::string_view() const { return {data(), size()}; }
  void clear() { begin_ = end_ = 0; }
  void erase_front(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) clear();
  }
  // The free tail, at least n bytes; commit says how much a read put there.
  asio::mutable_buffer tail(std::size_t n) {
    if (cap_ - end_ < n) {
      const std::size_t len = size();
      if (cap_ < len + n) {
        const std::size_t cap = std::max(2 * cap_, len + n);
        // Not zeroed: pages the reads never reach stay out of the resident set.
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (len > 0) std::memcpy(grown.get(), data(), len);
        buf_ = std::move(grown);
        cap_ = cap;
      } else if (len > 0) {
        std::memmove(buf_.get(), data(), len);
      }
      begin_ = 0;
      end_ = len;
    }
    return asio::buffer(buf_.get() + end_, cap_ - end_);
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0, cap_ = 0;
};

std::int64_t wallNanos() { return base::Time::Now().UnixNano(); }

// ts extended to the unwrapped counter nearest to ref.
std::int64_t extend(std::uint32_t ts, std::int64_t ref) {
  return ref + static_cast<std::int32_t>(ts - static_cast<std::uint32_t>(ref));
}

// ns as ticks of rate (signed, truncating).
std::int64_t nanosToTicks(std::int64_t ns, std::int64_t rate) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  return (ns / kSecond) * rate + ((ns % kSecond) * rate) / kSecond;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of key=value in a ";"-separated header, or empty.
std::string headerParam(std::string_view header, std::string_view key) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view part = trimmed(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && trimmed(part.substr(0, eq)) == key) {
      return std::string(trimmed(part.substr(eq + 1)));
    }
  }
  return {};
}

bool parsePair(std::string_view v, int& a, int& b) {
  const std::size_t dash = v.find('-');
  try {
    a = std::stoi(std::string(v.substr(0, dash)));
    b = dash == std::string_view::npos ? a + 1 : std::stoi(std::string(v.substr(dash + 1)));
  } catch (const std::exception&) {
    return false;
  }
  return a >= 0 && a <= 65535 && b >= 0 && b <= 65535;
}

int fmtpInt(const SdpFormat& f, const char* key, int def = 0) {
  auto it = f.fmtp.find(key);
  if (it == f.fmtp.end()) return def;
  try {
    return std::stoi(it->second);
  } catch (const std::exception&) {
    return def;
  }
}

base::Error statusError(const Message& resp) {
  return base::errorf("камера ответила %d %s", resp.status, resp.reason);
}

}  // namespace

namespace detail {

struct Track {
  bool video = false;
  SdpFormat format;
  std::string url;
  std::uint32_t clock_rate = 90000;
  int rtp_channel = -1, rtcp_channel = -1;  // interleaved
  std::unique_ptr<udp::socket> rtp_sock, rtcp_sock;
  udp::endpoint server_rtcp;
  bool server_rtcp_known = false;
  ReceptionStats stats;
  // Time base.
  bool have_ext = false;
  std::int64_t last_ext = 0;
  bool have_first = false;
  std::int64_t first_ext = 0;
  std::int64_t first_arrival_ns = 0;
  bool have_sr = false;
  bool by_arrival = false;  // audio placed by arrival times (no reports)
  std::int64_t sr_ntp_ns = 0;
  std::int64_t sr_ext = 0;
  std::unique_ptr<H264Depacketizer> h264;
  std::unique_ptr<AacDepacketizer> aac;
  std::vector<media::ByteView> units;

  std::int64_t Extend(std::uint32_t ts) {
    if (!have_ext) {
      have_ext = true;
      last_ext = ts;
    } else {
      last_ext = extend(ts, last_ext);
    }
    return last_ext;
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, base::Duration phase, Client& client, const base::Context& ctx,
       const FrameCallback& cb, bool tcp_transport)
      : io_(io), phase_(phase), c_(client), ctx_(ctx), cb_(cb), tcp_(tcp_transport),
        auto_(!isFixed()),
        socket_(io), watchdog_(io), done_(io), keepalive_(io), reports_(io), pause_(io) {
    std::lock_guard lk(client.rng_mu_);
    own_ssrc_ = static_cast<std::uint32_t>(client.rng_());
  }

  bool isFixed() const {
    return c_.opts_.Transport == "tcp" || c_.opts_.Transport == "udp";
  }

  awaitable<void> Main();
  // Main, then TEARDOWN when a session exists, then everything closed.
  awaitable<void> Run();
  // Runs Run on the loop; ended gets Run's error once every task of the
  // session has finished. On the loop's thread.
  void Start(std::function<void(std::exception_ptr)> ended);
  void Fail(std::exception_ptr e);
  // The context ended: stop, still saying goodbye to the camera.
  void Stop(std::exception_ptr e);
  bool usedTcp() const { return tcp_; }
  // Someone now takes the pictures as they come: a pause under way ends.
  void Hurry() {
    if (!closed_) pause_.cancel();
  }

 private:
  awaitable<void> connect(const Url& u);
  awaitable<Message> request(std::string method, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {});
  awaitable<Message> readResponse(long cseq);
  void send(std::string data);
  awaitable<void> writer();
  awaitable<void> reader();
  awaitable<void> watchdog();
  awaitable<void> keepalive(std::string method, std::string url, base::Duration every);
  awaitable<void> reportLoop();
  awaitable<void> udpReader(Track* t, bool rtcp);
  bool consumeInterleaved();
  // Starts one of the session's tasks; a failure escaping it fails the
  // session.
  void spawn(awaitable<void> task);
  void taskEnded();
  void dispatch(Track* t, bool rtcp, media::ByteView data);
  void onRtp(Track* t, media::ByteView data);
  void onRtcp(Track* t, media::ByteView data);
  void sendReport(Track* t);
  void answerServer(const Message& req);
  void closeAll();
  awaitable<void> setupUdp(Track& t, std::vector<std::pair<std::string, std::string>>& headers);
  awaitable<Message> setup(Track& t);
  // The pause grid's period now.
  base::Duration batch() const {
    return c_.prompt_.load(std::memory_order_relaxed) ? kReadBatch : kIdleBatch;
  }
  void checkFailed() {
    if (fail_) std::rethrow_exception(fail_);
  }

  asio::io_context& io_;
  const base::Duration phase_;  // of the loop's pause grid
  Client& c_;
  base::Context ctx_;
  const FrameCallback& cb_;
  bool tcp_;
  bool auto_;
  tcp::socket socket_;
  asio::steady_timer watchdog_, done_, keepalive_, reports_, pause_;
  int tasks_ = 0;  // the session's tasks still running
  bool finished_ = false;  // every task has ended
  std::exception_ptr runErr_;
  std::function<void(std::exception_ptr)> ended_cb_;
  InBuffer in_;
  std::deque<std::string> out_;
  bool writing_ = false;
  base::MonoClock::time_point write_started_{};
  base::MonoClock::time_point last_rx_ = base::MonoClock::now();
  base::MonoClock::time_point play_at_{};
  bool playing_ = false;
  bool waiting_ = false;  // Main waits for the end of the stream
  bool media_seen_ = false;
  bool closed_ = false;
  bool ended_ = false;  // the camera ended the stream (BYE, end of connection)
  std::exception_ptr fail_;
  long cseq_ = 0;
  std::string session_id_;
  base::Duration timeout_ = 60s;
  std::string aggregate_;
  Authenticator auth_;
  std::string user_agent_ = "Korvanta/2.0.4";
  std::vector<std::unique_ptr<Track>> tracks_;
  Track* video_ = nullptr;
  Track* audio_ = nullptr;
  std::unique_ptr<SessionReceiver> rx_;
  std::uint32_t own_ssrc_ = 0;
  asio::ip::address server_addr_;
};

void Conn::Start(std::function<void(std::exception_ptr)> ended) {
  ended_cb_ = std::move(ended);
  ++tasks_;
  asio::co_spawn(io_, Run(), [self = shared_from_this()](std::exception_ptr e) {
    self->runErr_ = e;
    self->taskEnded();
  });
}

void Conn::spawn(awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(io_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->Fail(e);
    self->taskEnded();
  });
}

void Conn::taskEnded() {
  if (--tasks_ > 0 || !ended_cb_) return;
  auto cb = std::move(ended_cb_);
  ended_cb_ = nullptr;
  finished_ = true;
  // The waiting thread owns the error from here on: this connection may be
  // destroyed on the loop afterwards and must not hold it then.
  std::exception_ptr err = std::move(runErr_);  // leaves runErr_ empty
  fail_ = nullptr;
  cb(std::move(err));
}

void Conn::Fail(std::exception_ptr e) {
  if (!fail_ && !ended_) fail_ = e;
  closeAll();
}

void Conn::Stop(std::exception_ptr e) {
  if (finished_) return;  // a stop that came after the end
  if (!fail_) fail_ = e;
  if (waiting_ && !closed_) {
    done_.cancel();  // Main returns and Run says goodbye
  } else {
    closeAll();
  }
}

awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  std::exception_ptr err;
  try {
    co_await Main();
  } catch (...) {
    err = std::current_exception();
  }
  if (!closed_ && !session_id_.empty()) {
    std::string out = "TEARDOWN " + (aggregate_.empty() ? video_->url : aggregate_) +
                      " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                      "\r\nUser-Agent: " + user_agent_ + "\r\n";
    const std::string authz = auth_.Header("TEARDOWN", aggregate_);
    if (!authz.empty()) out += "Authorization: " + authz + "\r\n";
    out += "Session: " + session_id_ + "\r\n\r\n";
    send(std::move(out));
    asio::steady_timer wait(io_);
    for (int i = 0; i < 100 && writing_ && !closed_; ++i) {
      wait.expires_after(10ms);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  closeAll();
  if (err) std::rethrow_exception(err);
}

void Conn::closeAll() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  for (auto& t : tracks_) {
    if (t->rtp_sock) t->rtp_sock->close(ec);
    if (t->rtcp_sock) t->rtcp_sock->close(ec);
  }
  watchdog_.cancel();
  done_.cancel();
  keepalive_.cancel();
  reports_.cancel();
  pause_.cancel();
}

awaitable<void> Conn::watchdog() {
  auto self = shared_from_this();
  while (!closed_) {
    watchdog_.expires_at(nextBatchPoint(phase_, 500ms, batch()));
    boost::system::error_code ec;
    co_await watchdog_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    const auto now = base::MonoClock::now();
    if (writing_ && now - write_started_ > kIoTimeout) {
      Fail(std::make_exception_ptr(base::Error("таймаут записи: камера не принимает данные 10 с")));
    } else if (now - last_rx_ > kIoTimeout) {
      Fail(std::make_exception_ptr(base::Error("таймаут чтения: камера молчит 10 с")));
    } else if (playing_ && !tcp_ && auto_ && !media_seen_ && now - play_at_ > kUdpFirstData) {
      Fail(std::make_exception_ptr(base::Error(ErrNoUdpData)));
    }
  }
}

awaitable<void> Conn::connect(const Url& u) {
  boost::system::error_code ec;
  socket_.close(ec);
  in_.clear();
  last_rx_ = base::MonoClock::now();
  tcp::resolver resolver(io_);
  auto results = co_await resolver.async_resolve(u.host, std::to_string(u.port),
                                                 asio::redirect_error(use_awaitable, ec));
  checkFailed();
  if (ec) throw base::errorf("узел %s не найден: %s", u.host, ec.message());
  co_await asio::async_connect(socket_, results, asio::redirect_error(use_awaitable, ec));
  checkFailed();
  if (ec) throw base::errorf("%s:%d: %s", u.host, static_cast<int>(u.port), ec.message());
  socket_.set_option(tcp::no_delay(true), ec);
  // The reader takes what a pause gathered without waiting (read_some
  // answers would_block when nothing came).
  socket_.non_blocking(true, ec);
  server_addr_ = socket_.remote_endpoint(ec).address();
}

void Conn::send(std::string data) {
  if (closed_) return;
  out_.push_back(std::move(data));
  if (!writing_) {
    writing_ = true;
    spawn(writer());
  }
}

awaitable<void> Conn::writer() {
  auto self = shared_from_this();
  while (!out_.empty() && !closed_) {
    std::string buf = std::move(out_.front());
    out_.pop_front();
    write_started_ = base::MonoClock::now();
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      Fail(std::make_exception_ptr(base::errorf("запись: %s", ec.message())));
      break;
    }
  }
  writing_ = false;
}

// Takes interleaved packets at the head of in_; false when in_ holds the
// start of a message or an incomplete packet.
bool Conn::consumeInterleaved() {
  std::size_t at = 0;
  bool whole = true;
  while (at < in_.size() && in_[at] == '$') {
    if (in_.size() - at < 4) {
      whole = false;
      break;
    }
    const auto channel = static_cast<std::uint8_t>(in_[at + 1]);
    const std::size_t len = (static_cast<std::uint8_t>(in_[at + 2]) << 8) |
                            static_cast<std::uint8_t>(in_[at + 3]);
    if (in_.size() - at < 4 + len) {
      whole = false;
      break;
    }
    const media::ByteView data(reinterpret_cast<const std::uint8_t*>(in_.data()) + at + 4, len);
    at += 4 + len;
    for (auto& t : tracks_) {
      if (channel == t->rtp_channel) dispatch(t.get(), false, data);
      if (channel == t->rtcp_channel) dispatch(t.get(), true, data);
    }
  }
  in_.erase_front(at);
  return whole;
}

awaitable<Message> Conn::readResponse(long cseq) {
  while (true) {
    checkFailed();
    if (consumeInterleaved() && !in_.empty() && in_[0] != '$') {
      Message m;
      const std::size_t n = ParseMessage(in_, m);
      if (n > 0) {
        in_.erase_front(n);
        if (m.request) {
          answerServer(m);
        } else if (m.CSeq() == cseq || (m.CSeq() < 0 && cseq >= 0)) {
          co_return m;
        }
        continue;  // a late answer to another request
      }
    }
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(in_.tail(16384),
                                                           asio::redirect_error(use_awaitable, ec));
    checkFailed();
    if (ec == asio::error::eof) throw base::Error("камера закрыла соединение");
    if (ec) throw base::errorf("чтение: %s", ec.message());
    last_rx_ = base::MonoClock::now();
    in_.commit(n);
  }
}

void Conn::answerServer(const Message& req) {
  // Cameras ask for keep-alives of their own now and then; anything else is
  // refused politely.
  const bool known = req.method == "OPTIONS" || req.method == "GET_PARAMETER" ||
                     req.method == "SET_PARAMETER";
  std::string out = known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
  out += "CSeq: " + std::to_string(std::max(req.CSeq(), 0L)) + "\r\n";
  if (!session_id_.empty()) out += "Session: " + session_id_ + "\r\n";
  out += "\r\n";
  send(std::move(out));
}

awaitable<Message> Conn::request(std::string method, const std::string& url,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  for (int round = 0; round < 4; ++round) {
    const long cseq = ++cseq_;
    std::string out = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nUser-Agent: " + user_agent_ + "\r\n";
    const std::string authz = auth_.Header(method, url);
    if (!authz.empty()) out += "Authorization: " + authz + "\r\n";
    if (!session_id_.empty() && method != "OPTIONS" && method != "DESCRIBE") {
      out += "Session: " + session_id_ + "\r\n";
    }
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    send(std::move(out));
    Message resp = co_await readResponse(cseq);
    if (resp.status == 401 && auth_.Challenged(resp)) continue;
    if (resp.status == 401) throw base::Error(ErrUnauthorized);
    co_return resp;
  }
  throw base::Error(ErrUnauthorized);
}

void Conn::dispatch(Track* t, bool rtcp, media::ByteView data) {
  if (rtcp) {
    onRtcp(t, data);
  } else {
    onRtp(t, data);
  }
}

void Conn::onRtp(Track* t, media::ByteView data) {
  RtpPacket p;
  if (!ParseRtp(data, p) || p.payload_type != t->format.payload_type) return;
  const std::int64_t arrival = wallNanos();
  t->stats.Packet(p.seq, p.timestamp, p.ssrc, arrival, t->clock_rate);
  media_seen_ = true;
  const std::int64_t ext = t->Extend(p.timestamp);
  if (!t->have_first) {
    t->have_first = true;
    t->first_ext = ext;
    t->first_arrival_ns = arrival;
  }
  if (!rx_) return;
  std::lock_guard lk(rx_->PacketLock());
  if (t->video) {
    if (const char* err = t->h264->Push(p)) {
      c_.log(base::log::Level::Debug, "разбор RTP", {{"err", err}});
    }
    return;
  }
  // Audio: its time on the video's time base.
  if (!video_ || !video_->have_first || !rx_->Started()) return;
  // Both sender reports place audio exactly; a camera that sends none gets
  // the placement by arrival times once it has been silent for long enough.
  std::int64_t ticks = 0;
  if (!t->by_arrival && t->have_sr && video_->have_sr) {
    const std::int64_t audio_ns =
        t->sr_ntp_ns + RTPDuration(ext - t->sr_ext, t->clock_rate).count();
    const std::int64_t video_base_ns =
        video_->sr_ntp_ns + RTPDuration(video_->first_ext - video_->sr_ext, 90000).count();
    ticks = nanosToTicks(audio_ns - video_base_ns, t->clock_rate);
  } else if (t->by_arrival || arrival - t->first_arrival_ns > kNoReportsAfter.count()) {
    t->by_arrival = true;
    ticks = nanosToTicks(t->first_arrival_ns - video_->first_arrival_ns, t->clock_rate) +
            (ext - t->first_ext);
  } else {
    return;  // no presentation time yet
  }
  t->units.clear();
  if (t->aac->Push(p, t->units)) return;  // undecodable audio is dropped silently
  rx_->Audio(ticks, t->clock_rate, t->units);
}

void Conn::onRtcp(Track* t, media::ByteView data) {
  RtcpInfo info;
  if (!ParseRtcp(data, info)) return;
  const std::int64_t arrival = wallNanos();
  for (const auto& sr : info.reports) {
    t->stats.Report(sr, arrival);
    if (!t->have_ext) continue;
    t->have_sr = true;
    t->sr_ntp_ns = NtpToUnixNano(sr.ntp);
    t->sr_ext = extend(sr.rtp_timestamp, t->last_ext);
  }
  if (info.bye) {
    ended_ = true;
    closeAll();
  }
}

void Conn::sendReport(Track* t) {
  if (!t->stats.HasSource()) return;
  media::Bytes rr = BuildReceiverReport(own_ssrc_, "korvanta", {&t->stats}, wallNanos());
  if (tcp_) {
    if (t->rtcp_channel < 0) return;
    std::string frame = {'$', static_cast<char>(t->rtcp_channel),
                         static_cast<char>(rr.size() >> 8), static_cast<char>(rr.size() & 0xff)};
    frame.append(reinterpret_cast<const char*>(rr.data()), rr.size());
    send(std::move(frame));
  } else if (t->rtcp_sock && t->server_rtcp_known) {
    boost::system::error_code ec;
    t->rtcp_sock->send_to(asio::buffer(rr), t->server_rtcp, 0, ec);
  }
}

awaitable<void> Conn::reportLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    reports_.expires_at(nextBatchPoint(phase_, kReportInterval, batch()));
    boost::system::error_code ec;
    co_await reports_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    for (auto& t : tracks_) sendReport(t.get());
  }
}

awaitable<void> Conn::keepalive(std::string method, std::string url, base::Duration every) {
  auto self = shared_from_this();
  while (!closed_) {
    keepalive_.expires_at(nextBatchPoint(phase_, every, batch()));
    boost::system::error_code ec;
    co_await keepalive_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    // The answer is read (and passed over) by the reader.
    const long cseq = ++cseq_;
    std::string out = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nUser-Agent: " + user_agent_ + "\r\n";
    const std::string authz = auth_.Header(method, url);
    if (!authz.empty()) out += "Authorization: " + authz + "\r\n";
    if (!session_id_.empty()) out += "Session: " + session_id_ + "\r\n";
    out += "\r\n";
    send(std::move(out));
  }
}

awaitable<void> Conn::reader() {
  auto self = shared_from_this();
  // Over TCP a streaming session reads on the pause grid all sessions
  // share, so that the loop wakes once for every camera whose pause ends
  // there, and takes what the pause gathered without waiting. A read that
  // filled its room reads on at once; a pause that gathered nothing waits
  // on the socket (a slow or silent camera). The control connection of a
  // UDP session always waits on the socket.
  bool pause = false;
  bool await = !tcp_;
  try {
    while (!closed_) {
      while (consumeInterleaved() && !in_.empty() && in_[0] != '$') {
        Message m;
        const std::size_t n = ParseMessage(in_, m);
        if (n == 0) break;
        in_.erase_front(n);
        if (m.request) answerServer(m);
      }
      if (closed_) break;
      boost::system::error_code ec;
      if (pause) {
        pause_.expires_at(nextBatchPoint(phase_, base::Duration::zero(), batch()));
        co_await pause_.async_wait(asio::redirect_error(use_awaitable, ec));
        if (closed_) break;
        ec.clear();
      }
      const asio::mutable_buffer room = in_.tail(kReadChunk);
      std::size_t n = 0;
      if (await) {
        n = co_await socket_.async_read_some(room, asio::redirect_error(use_awaitable, ec));
      } else {
        n = socket_.read_some(room, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          await = pause;
          pause = !pause;
          continue;
        }
      }
      if (closed_) break;
      if (ec == asio::error::eof) {
        ended_ = true;
        closeAll();
        break;
      }
      if (ec) throw base::errorf("чтение: %s", ec.message());
      if (tcp_) last_rx_ = base::MonoClock::now();
      in_.commit(n);
      await = !tcp_;
      pause = tcp_ && n < room.size();
    }
  } catch (...) {
    Fail(std::current_exception());
  }
}

awaitable<void> Conn::udpReader(Track* t, bool rtcp) {
  auto self = shared_from_this();
  udp::socket& s = rtcp ? *t->rtcp_sock : *t->rtp_sock;
  std::vector<std::uint8_t> buf(65536);
  while (!closed_) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from,
                                                        asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;  // e.g. an ICMP error reported on the socket
    }
    // Only the camera's own packets are taken.
    if (from.address() != server_addr_) continue;
    if (!rtcp) last_rx_ = base::MonoClock::now();
    dispatch(t, rtcp, media::ByteView(buf.data(), n));
  }
}

awaitable<void> Conn::setupUdp(Track& t, std::vector<std::pair<std::string, std::string>>& headers) {
  const bool v6 = server_addr_.is_v6();
  // An even RTP port and the odd one above it.
  std::uint32_t seed = 0;
  {
    std::lock_guard lk(c_.rng_mu_);
    seed = static_cast<std::uint32_t>(c_.rng_());
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    const unsigned short port = static_cast<unsigned short>(20000 + 2 * ((seed + attempt * 7919) % 20000));
    auto rtp = std::make_unique<udp::socket>(io_);
    auto rtcp = std::make_unique<udp::socket>(io_);
    boost::system::error_code ec;
    rtp->open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) rtp->bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), port), ec);
    if (ec) continue;
    rtcp->open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) rtcp->bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), port + 1), ec);
    if (ec) continue;
    rtp->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    rtcp->set_option(asio::socket_base::receive_buffer_size(256 << 10), ec);
    t.rtp_sock = std::move(rtp);
    t.rtcp_sock = std::move(rtcp);
    headers.emplace_back("Transport", base::sprintf("RTP/AVP;unicast;client_port=%d-%d",
                                                    static_cast<int>(port), port + 1));
    co_return;
  }
  throw base::Error("нет свободной пары портов UDP");
}

awaitable<Message> Conn::setup(Track& t) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (tcp_) {
    const int ch = static_cast<int>(2 * (&t == video_ ? 0 : 1));
    headers.emplace_back("Transport", base::sprintf("RTP/AVP/TCP;unicast;interleaved=%d-%d", ch, ch + 1));
    t.rtp_channel = ch;
    t.rtcp_channel = ch + 1;
  } else {
    co_await setupUdp(t, headers);
  }
  Message resp = co_await request("SETUP", t.url, headers);
  if (resp.status == 461) throw base::Error(ErrTransport, statusError(resp).message());
  if (resp.status < 200 || resp.status >= 300) throw statusError(resp);
  if (const std::string* s = resp.Header("Session")) {
    std::string_view sv = *s;
    const std::size_t semi = sv.find(';');
    session_id_ = std::string(trimmed(sv.substr(0, semi)));
    timeout_ = 60s;
    const std::string to = headerParam(sv, "timeout");
    if (!to.empty()) {
      try {
        const int secs = std::stoi(to);
        if (secs > 0) timeout_ = std::chrono::seconds(secs);
      } catch (const std::exception&) {
      }
    }
  }
  const std::string* tr = resp.Header("Transport");
  if (tcp_) {
    int a = 0, b = 0;
    if (tr && parsePair(headerParam(*tr, "interleaved"), a, b)) {
      t.rtp_channel = a;
      t.rtcp_channel = b;
    }
  } else {
    int a = 0, b = 0;
    if (tr && parsePair(headerParam(*tr, "server_port"), a, b)) {
      t.server_rtcp = udp::endpoint(server_addr_, static_cast<unsigned short>(b));
      t.server_rtcp_known = true;
    }
  }
  co_return resp;
}

awaitable<void> Conn::Main() {
  auto self = shared_from_this();
  spawn(watchdog());
  std::string url_text = c_.opts_.URL;
  Url url;
  try {
    url = ParseUrl(url_text);
  } catch (...) {
    base::rethrow_wrapped("разбор адреса");
  }
  if (url.has_user) auth_ = Authenticator(url.user, url.password);

  try {
    co_await connect(url);
  } catch (...) {
    checkFailed();
    base::rethrow_wrapped("подключение");
  }

  bool get_parameter = false;
  Message desc;
  std::string request_url;
  try {
    Message opt = co_await request("OPTIONS", url.String());
    if (const std::string* pub = opt.Header("Public")) {
      get_parameter = pub->find("GET_PARAMETER") != std::string::npos;
    }
    for (int redirects = 0;; ++redirects) {
      request_url = url.String();
      std::vector<std::pair<std::string, std::string>> accept;
      accept.emplace_back(std::string("Accept"), std::string("application/sdp"));
      desc = co_await request("DESCRIBE", request_url, std::move(accept));
      if (desc.status >= 300 && desc.status < 400 && redirects < kMaxRedirects) {
        const std::string* loc = desc.Header("Location");
        if (!loc) throw statusError(desc);
        Url next = ParseUrl(*loc);
        if (!next.has_user && url.has_user) {
          next.user = url.user;
          next.password = url.password;
          next.has_user = true;
        }
        const bool same = next.host == url.host && next.port == url.port;
        url = next;
        if (!same) {
          if (url.has_user) auth_ = Authenticator(url.user, url.password);
          co_await connect(url);
        }
        continue;
      }
      if (desc.status < 200 || desc.status >= 300) throw statusError(desc);
      break;
    }
  } catch (...) {
    checkFailed();
    base::rethrow_wrapped("DESCRIBE");
  }

  std::string base_url = request_url;
  if (const std::string* cb = desc.Header("Content-Base")) {
    base_url = *cb;
  } else if (const std::string* cl = desc.Header("Content-Location")) {
    base_url = *cl;
  }
  const Sdp sdp = ParseSdp(desc.body);
  // Session-level control: the aggregate address and the base of media ones.
  const std::string aggregate = ResolveControl(base_url, sdp.control);
  const std::string media_base =
      (sdp.control.empty() || sdp.control == "*") ? base_url : aggregate;

  const SdpMedia* vmedia = nullptr;
  const SdpFormat* vformat = nullptr;
  for (const auto& m : sdp.media) {
    for (const auto& f : m.formats) {
      if (SameEncoding(f.encoding, "H264")) {
        vmedia = &m;
        vformat = &f;
        break;
      }
    }
    if (vmedia) break;
  }
  if (!vmedia) throw base::Error(std::string(kNoVideoTrack));
  {
    media::Bytes sps, pps;
    auto it = vformat->fmtp.find("sprop-parameter-sets");
    if (it != vformat->fmtp.end()) {
      for (auto& u : DecodeSpropParameterSets(it->second)) {
        const int type = u[0] & 0x1f;
        if (type == 7 && sps.empty()) sps = u;
        if (type == 8 && pps.empty()) pps = u;
      }
    }
    c_.SetSessionParameters(std::move(sps), std::move(pps));
  }

  auto vt = std::make_unique<Track>();
  vt->video = true;
  vt->format = *vformat;
  vt->url = ResolveControl(media_base, vmedia->control);
  vt->clock_rate = 90000;
  video_ = vt.get();
  tracks_.push_back(std::move(vt));

  try {
    bool retry_tcp = false;
    try {
      co_await setup(*video_);
    } catch (const base::Error& e) {
      if (!auto_ || tcp_ || !base::is(e, ErrTransport)) throw;
      retry_tcp = true;
    }
    if (retry_tcp) {
      // The automatic choice: the camera wants TCP.
      boost::system::error_code ec;
      video_->rtp_sock->close(ec);
      video_->rtcp_sock->close(ec);
      video_->rtp_sock.reset();
      video_->rtcp_sock.reset();
      tcp_ = true;
      c_.auto_tcp_ = true;
      co_await setup(*video_);
    }
  } catch (...) {
    checkFailed();
    base::rethrow_wrapped("SETUP");
  }

  bool announced = false;
  for (const auto& m : sdp.media) announced |= m.type == "audio";
  {
    std::unique_lock lk(c_.mu_);
    c_.stats_.AudioCodec.clear();
    c_.stats_.AudioError.clear();
    c_.stats_.AudioAnnounced = announced;
    c_.stats_.LastAudioAt = base::Time();
  }

  AudioConfigPtr audio_config;
  if (c_.opts_.EnableAudio) {
    const SdpMedia* amedia = nullptr;
    const SdpFormat* aformat = nullptr;
    for (const auto& m : sdp.media) {
      for (const auto& f : m.formats) {
        if (SameEncoding(f.encoding, "mpeg4-generic")) {
          auto mode = f.fmtp.find("mode");
          if (mode != f.fmtp.end() && !SameEncoding(mode->second, "AAC-hbr") &&
              !SameEncoding(mode->second, "AAC-lbr")) {
            continue;
          }
          amedia = &m;
          aformat = &f;
          break;
        }
      }
      if (amedia) break;
    }
    std::shared_ptr<AudioConfig> cfg;
    if (aformat) {
      try {
        auto it = aformat->fmtp.find("config");
        if (it != aformat->fmtp.end()) {
          cfg = std::make_shared<AudioConfig>();
          cfg->AAC = media::ParseAudioSpecificConfig(DecodeHex(it->second));
        }
      } catch (const std::exception&) {
        cfg.reset();
      }
    }
    AacParams params;
    if (aformat) {
      params = {fmtpInt(*aformat, "sizelength"),         fmtpInt(*aformat, "indexlength"),
                fmtpInt(*aformat, "indexdeltalength"),   fmtpInt(*aformat, "ctsdeltalength"),
                fmtpInt(*aformat, "dtsdeltalength"),     fmtpInt(*aformat, "randomaccessindication"),
                fmtpInt(*aformat, "streamstateindication")};
    }
    if (!cfg || !SupportedAudioConfig(cfg.get()) || params.sizelength <= 0) {
      std::unique_lock lk(c_.mu_);
      c_.stats_.AudioError = std::string(kNoAacAudio);
    } else {
      auto at = std::make_unique<Track>();
      at->format = *aformat;
      at->url = ResolveControl(media_base, amedia->control);
      at->clock_rate = cfg->AAC.sample_rate;
      at->aac = std::make_unique<AacDepacketizer>(params);
      Track* a = at.get();
      tracks_.push_back(std::move(at));
      audio_ = a;
      bool ok = true;
      try {
        Message r = co_await setup(*a);
        (void)r;
      } catch (const std::exception&) {
        checkFailed();
        ok = false;
      }
      if (ok) {
        audio_config = cfg;
        std::unique_lock lk(c_.mu_);
        c_.stats_.AudioCodec = "AAC-LC";
        c_.stats_.AudioError.clear();
      } else {
        boost::system::error_code ec;
        if (a->rtp_sock) a->rtp_sock->close(ec);
        if (a->rtcp_sock) a->rtcp_sock->close(ec);
        a->rtp_channel = a->rtcp_channel = -1;
        audio_ = nullptr;
        std::unique_lock lk(c_.mu_);
        c_.stats_.AudioError = std::string(kAudioRefused);
      }
    }
  }

  rx_ = std::make_unique<SessionReceiver>(c_, audio_config, c_.opts_.Now);
  video_->h264 = std::make_unique<H264Depacketizer>([this](AccessUnit& au) {
    const std::int64_t ext = extend(au.timestamp, video_->last_ext);
    rx_->Video(ext - video_->first_ext, au, cb_);
  });

  for (auto& t : tracks_) {
    if (!tcp_ && t->rtp_sock && (t.get() == video_ || t.get() == audio_)) {
      spawn(udpReader(t.get(), false));
      spawn(udpReader(t.get(), true));
    }
  }

  try {
    playing_ = true;
    play_at_ = base::MonoClock::now();
    aggregate_ = aggregate;
    Message r = co_await request("PLAY", aggregate);
    if (r.status < 200 || r.status >= 300) throw statusError(r);
  } catch (...) {
    checkFailed();
    base::rethrow_wrapped("PLAY");
  }
  play_at_ = base::MonoClock::now();

  spawn(reader());
  spawn(reportLoop());
  spawn(keepalive(get_parameter ? "GET_PARAMETER" : "OPTIONS",
                  get_parameter ? aggregate : url.String(), timeout_ / 2));

  done_.expires_at(asio::steady_timer::time_point::max());
  waiting_ = true;
  boost::system::error_code ec;
  // A task starts at once on this thread: the reader may have met the end
  // of the stream, and closed everything, before this wait begins.
  if (!closed_) co_await done_.async_wait(asio::redirect_error(use_awaitable, ec));
  checkFailed();
  if (!closed_) co_return;
  // The camera ended the stream.
  throw base::Error(std::string(kStreamEnded));
}

}  // namespace detail

std::exception_ptr Client::session(const base::Context& ctx, const FrameCallback& cb) {
  const std::string& t = opts_.Transport;
  bool tcp_transport = t != "udp";
  if (t != "tcp" && t != "udp") tcp_transport = auto_tcp_;  // automatic: UDP first
  for (int round = 0; round < 2; ++round) {
    const Loops::Slot slot = sessionLoops().Next();
    asio::io_context& io = slot.io;  // the loop outlives the session
    auto conn = std::make_shared<detail::Conn>(io, slot.phase, *this, ctx, cb, tcp_transport);
    {
      std::lock_guard lk(hurry_mu_);
      hurry_ = [&io, weak = std::weak_ptr<detail::Conn>(conn)] {
        if (auto c = weak.lock()) asio::post(io, [c] { c->Hurry(); });
      };
    }
    // The session runs on a shared loop; this thread waits for all of its
    // tasks to end, since they use cb and this client.
    struct Ended {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::exception_ptr err;
    };
    auto ended = std::make_shared<Ended>();
    asio::post(io, [conn, ended] {
      conn->Start([ended](std::exception_ptr e) {
        std::lock_guard lk(ended->mu);
        ended->err = std::move(e);
        ended->done = true;
        ended->cv.notify_all();
      });
    });
    base::Registration reg = ctx.OnDone([&io, conn, ctx] {
      asio::post(io, [conn, ctx] { conn->Stop(ctx.Err()); });
    });
    std::exception_ptr err;
    {
      std::unique_lock lk(ended->mu);
      ended->cv.wait(lk, [&] { return ended->done; });
      err = std::move(ended->err);  // the loop may drop its share of ended last
    }
    reg.Reset();
    {
      std::lock_guard lk(hurry_mu_);
      hurry_ = nullptr;
    }
    if (ctx.Done()) return ctx.Err();
    if (err && !conn->usedTcp() && t != "udp" && t != "tcp") {
      bool no_udp = false;
      try {
        std::rethrow_exception(err);
      } catch (const base::Error& e) {
        no_udp = base::is(e, ErrNoUdpData);
      } catch (...) {
      }
      if (no_udp) {
        // Nothing came over UDP: the automatic choice takes TCP from now on.
        auto_tcp_ = true;
        tcp_transport = true;
        log(base::log::Level::Warn, "RTP по UDP не приходит, переход на TCP", {});
        continue;
      }
    }
    return err ? err : std::make_exception_ptr(base::Error(std::string(kStreamEnded)));
  }
  return std::make_exception_ptr(base::Error(std::string(kStreamEnded)));
}

}  // namespace korvanta::ingest
