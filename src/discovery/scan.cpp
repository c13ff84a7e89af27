#include "discovery/scan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>

#include "base/error.h"
#include "base/format.h"
#include "discovery/vendors.h"
#include "discovery/wsdiscovery.h"

namespace korvanta::discovery {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool parseIPv4(std::string_view s, std::uint32_t& out) {
  std::uint32_t v = 0;
  int parts = 0;
  while (parts < 4) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    std::size_t i = 0;
    unsigned n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + static_cast<unsigned>(s[i] - '0');
      if (n > 255 || i >= 3) return false;
      ++i;
    }
    if (i > 1 && s[0] == '0') return false;  // no leading zeros
    v = (v << 8) | n;
    ++parts;
    s.remove_prefix(i);
    if (parts < 4) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return false;
  out = v;
  return true;
}

bool parsePrefix(std::string_view s, Prefix& p) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || (bits.size() > 1 && bits[0] == '0')) return false;
  int b = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    b = b * 10 + (c - '0');
  }
  if (b > 32) return false;
  std::uint32_t a = 0;
  if (!parseIPv4(s.substr(0, slash), a)) return false;
  p.Bits = b;
  p.Addr = b == 0 ? 0 : a & (0xffffffffu << (32 - b));
  return true;
}

bool containsAddr(const Prefix& p, std::uint32_t a) {
  if (p.Bits == 0) return true;
  return (a & (0xffffffffu << (32 - p.Bits))) == p.Addr;
}

std::string ipText(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Counts started tasks on one strand; Wait returns once all ended.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor strand) : timer_(strand) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void Add() { ++count_; }
  void Done() {
    if (--count_ == 0) timer_.cancel();
  }
  awaitable<void> Wait() {
    while (count_ > 0) co_await timer_.async_wait(tuple_awaitable);
  }

 private:
  int count_ = 0;
  asio::steady_timer timer_;
};

// Opens a TCP connection within the dial limit; closes it at once.
awaitable<bool> dial(base::Context ctx, tcp::endpoint ep, base::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return false;
  auto sock = std::make_shared<tcp::socket>(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  timer.async_wait([sock](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignore;
      sock->close(ignore);
    }
  });
  base::Registration reg = ctx.OnDone([sock, ex] {
    asio::post(ex, [sock] {
      boost::system::error_code ignore;
      sock->close(ignore);
    });
  });
  auto [ec] = co_await sock->async_connect(ep, tuple_awaitable);
  timer.cancel();
  boost::system::error_code ignore;
  sock->close(ignore);
  co_return !ec && !ctx.Done();
}

std::optional<tcp::endpoint> endpointOf(const std::string& host, int port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

struct Answer {
  int status = 0;
  std::string location, server, auth, body;
};

// The request and at most 8 KiB of the answer's body over an open stream.
template <class Stream>
awaitable<std::optional<Answer>> exchange(Stream& stream, const std::string& host, const std::string& port,
                                          bool tls, const std::string& target) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) h += ":" + port;
  req.set(http::field::host, h);
  req.set(http::field::user_agent, "korvanta-discovery");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
  if (wec) co_return std::nullopt;
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, p, tuple_awaitable);
  if (hec) co_return std::nullopt;
  Answer a;
  const auto& msg = p.get();
  a.status = static_cast<int>(msg.result_int());
  a.location = std::string(msg[http::field::location]);
  a.server = std::string(msg[http::field::server]);
  a.auth = std::string(msg[http::field::www_authenticate]);
  constexpr std::size_t kBody = 8192;
  char tmp[kBody];
  while (!p.is_done() && a.body.size() < kBody) {
    const std::size_t want = kBody - a.body.size();
    p.get().body().data = tmp;
    p.get().body().size = want;
    auto [rec2, rn] = co_await http::async_read(stream, buf, p, tuple_awaitable);
    a.body.append(tmp, want - p.get().body().size);
    if (rec2 == http::error::need_buffer) continue;
    if (rec2) break;
  }
  co_return a;
}

// Camera pages behind https carry self-signed certificates; the
// fingerprint sends no credentials and only reads the page, so the
// certificate is not checked.
asio::ssl::context& fingerprintTLS() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return *ctx;
}

// One GET with at most 8 KiB of body read; nullopt when no answer came.
awaitable<std::optional<Answer>> getOnce(base::Context ctx, std::string host, std::string port, bool tls,
                                         std::string target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto sock = std::make_shared<tcp::socket>(ex);
  base::Registration reg = ctx.OnDone([sock, ex] {
    asio::post(ex, [sock] {
      boost::system::error_code ignore;
      sock->close(ignore);
    });
  });
  if (ctx.Done()) co_return std::nullopt;
  auto [rec, results] = co_await resolver.async_resolve(host, port, tuple_awaitable);
  if (rec || ctx.Done()) co_return std::nullopt;
  bool connected = false;
  for (const auto& r : results) {
    if (ctx.Done()) co_return std::nullopt;
    boost::system::error_code ignore;
    sock->close(ignore);
    auto [cec] = co_await sock->async_connect(r.endpoint(), tuple_awaitable);
    if (!cec) {
      connected = true;
      break;
    }
  }
  if (!connected || ctx.Done()) co_return std::nullopt;
  std::optional<Answer> a;
  if (tls) {
    // The stream borrows the socket: closing it from the context ends
    // the handshake and every read as well.
    asio::ssl::stream<tcp::socket&> stream(*sock, fingerprintTLS());
    boost::system::error_code aec;
    asio::ip::make_address(host, aec);
    if (aec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    auto [sec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (sec) co_return std::nullopt;
    a = co_await exchange(stream, host, port, true, target);
  } else {
    a = co_await exchange(*sock, host, port, false, target);
  }
  boost::system::error_code ignore;
  sock->shutdown(tcp::socket::shutdown_both, ignore);
  sock->close(ignore);
  co_return a;
}

struct Target {
  std::string host, port, path;
  bool tls = false;
};

// "http://" or "https://host[:port]/path" → parts; nullopt for any other
// scheme.
std::optional<Target> httpTarget(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::string defaultPort = t.tls ? "443" : "80";
  const auto slash = url.find_first_of("/?");
  std::string_view hp = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path[0] == '?') t.path = "/" + t.path;
  if (hp.find('@') != std::string_view::npos || hp.empty()) return std::nullopt;
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(hp.substr(1, close - 1));
    t.port = close + 2 < hp.size() ? std::string(hp.substr(close + 2)) : defaultPort;
  } else if (const auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(hp.substr(0, colon));
    t.port = std::string(hp.substr(colon + 1));
  } else {
    t.host = std::string(hp);
    t.port = defaultPort;
  }
  if (t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return t;
}

// The next address of a redirect: absolute, or relative to the current one.
std::string resolveLocation(const Target& cur, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  const std::string scheme = cur.tls ? "https:" : "http:";
  std::string base = scheme + "//" + (cur.host.find(':') != std::string::npos ? "[" + cur.host + "]" : cur.host) +
                     ":" + cur.port;
  if (loc.starts_with("//")) return scheme + std::string(loc);
  if (loc.starts_with('/')) return base + std::string(loc);
  std::string dir = cur.path.substr(0, cur.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base + dir + std::string(loc);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> hostRange(const Prefix& p) {
  const std::uint64_t size = std::uint64_t{1} << (32 - p.Bits);
  std::uint64_t first = p.Addr, last = p.Addr + size - 1;
  if (p.Bits <= 30) {
    ++first;
    --last;
  }
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

std::string Prefix::String() const { return ipText(Addr) + "/" + std::to_string(Bits); }

std::vector<Prefix> scanNetworks(const std::vector<std::string>& subnets) {
  if (subnets.size() > static_cast<std::size_t>(kMaxSubnets)) {
    throw base::errorf("не более %d подсетей за один поиск", kMaxSubnets);
  }
  std::vector<Prefix> kept;
  for (const std::string& s : subnets) {
    Prefix p;
    if (!parsePrefix(s, p)) throw base::errorf("неверная IPv4 подсеть: %q", s);
    if (p.Bits < 16) throw base::errorf("область поиска превышает %d IPv4 адресов", kMaxScanAddresses);
    bool inside = false;
    for (const Prefix& k : kept) {
      if (k.Bits <= p.Bits && containsAddr(k, p.Addr)) inside = true;
    }
    if (inside) continue;
    std::erase_if(kept, [&](const Prefix& k) { return containsAddr(p, k.Addr); });
    kept.push_back(p);
  }
  std::uint64_t total = 0;
  for (const Prefix& k : kept) total += std::uint64_t{1} << (32 - k.Bits);
  if (total > kMaxScanAddresses) {
    throw base::errorf("область поиска превышает %d IPv4 адресов", kMaxScanAddresses);
  }
  return kept;
}

void ValidateSubnets(const std::vector<std::string>& subnets) { (void)scanNetworks(subnets); }

std::vector<std::string> localSubnets() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family != AF_INET || i->ifa_netmask->sa_family != AF_INET) continue;
    const std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    const int bits = __builtin_popcount(m);
    if (bits != 0 && m != (0xffffffffu << (32 - bits))) continue;  // not contiguous
    if (bits < 22) continue;
    out.push_back(ipText(a) + "/" + std::to_string(bits));
  }
  ::freeifaddrs(list);
  return out;
}

struct Slots::Impl {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor strand;
  int free = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

Slots::Slots(asio::any_io_executor strand, int n) : impl_(std::make_shared<Impl>()) {
  impl_->strand = strand;
  impl_->free = n;
}

Slots::~Slots() = default;

awaitable<bool> Slots::Take(base::Context ctx) {
  if (ctx.Done()) co_return false;
  if (impl_->free > 0) {
    --impl_->free;
    co_return true;
  }
  auto w = std::make_shared<Impl::Waiter>(impl_->strand);
  impl_->waiters.push_back(w);
  auto strand = impl_->strand;
  base::Registration reg = ctx.OnDone([w, strand] { asio::post(strand, [w] { w->timer.cancel(); }); });
  while (!w->granted && !ctx.Done()) co_await w->timer.async_wait(tuple_awaitable);
  reg.Reset();
  if (w->granted) co_return true;
  std::erase(impl_->waiters, w);
  co_return false;
}

void Slots::Give() {
  if (!impl_->waiters.empty()) {
    auto w = impl_->waiters.front();
    impl_->waiters.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  ++impl_->free;
}

awaitable<std::vector<int>> openPortsBounded(base::Context ctx, std::string host, Slots& slots) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<int> open;
  WaitGroup wg(ex);
  for (int port : kScanPorts) {
    if (!co_await slots.Take(ctx)) break;
    auto ep = endpointOf(host, port);
    if (!ep) {
      slots.Give();
      continue;
    }
    wg.Add();
    asio::co_spawn(
        ex,
        [](base::Context c, tcp::endpoint e, int p, std::vector<int>& out, Slots& s,
           WaitGroup& g) -> awaitable<void> {
          if (co_await dial(c, e, kDialLimit)) out.push_back(p);
          s.Give();
          g.Done();
        }(ctx, *ep, port, open, slots, wg),
        asio::detached);
  }
  co_await wg.Wait();
  std::sort(open.begin(), open.end());
  co_return open;
}

awaitable<std::vector<int>> openPorts(base::Context ctx, std::string host) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = [](base::Context c, std::string h, asio::any_io_executor s) -> awaitable<std::vector<int>> {
    Slots slots(s, static_cast<int>(std::size(kScanPorts)));
    std::vector<int> ports = co_await openPortsBounded(c, h, slots);
    co_return ports;
  }(ctx, std::move(host), strand);
  std::vector<int> ports = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  co_return ports;
}

awaitable<std::string> httpFingerprint(base::Context ctx, std::string host, std::vector<int> ports) {
  static const RE2 title("(?is)<title>(.*?)</title>");
  for (int port : ports) {
    if (port != 80 && port != 2020 && port != 8000 && port != 8899) continue;
    base::Context rc = ctx.WithTimeout(1500ms);
    std::optional<Target> t = httpTarget("http://" + joinHostPort(host, port) + "/");
    std::optional<Answer> a;
    // Redirects are followed to http and https only, ten at most; any
    // other target leaves the redirect itself as the answer.
    for (int hop = 0; t && hop <= 10; ++hop) {
      a = co_await getOnce(rc, t->host, t->port, t->tls, t->path);
      if (!a) break;
      const bool redirect = a->status == 301 || a->status == 302 || a->status == 303 ||
                            a->status == 307 || a->status == 308;
      if (!redirect || a->location.empty()) break;
      std::optional<Target> next = httpTarget(resolveLocation(*t, a->location));
      if (!next) break;
      if (hop == 10) {
        a.reset();
        break;
      }
      t = next;
    }
    if (!a) continue;
    std::string text = a->server + " " + a->auth + " ";
    std::string group;
    if (RE2::PartialMatch(a->body, title, &group)) text += group + " ";
    text += a->body;
    co_return text;
  }
  co_return std::string();
}

namespace {

awaitable<void> probeHost(base::Context ctx, std::uint32_t addr, Slots& ports,
                          const std::function<void(Device)>& handler) {
  const std::string host = ipText(addr);
  std::vector<int> open = co_await openPortsBounded(ctx, host, ports);
  if (open.empty()) co_return;
  Device d;
  d.Host = host;
  d.Ports = open;
  d.Found = {kFoundScan};
  d.Confidence = kByPort;
  if (co_await ports.Take(ctx)) {
    std::string fp = co_await httpFingerprint(ctx, host, open);
    ports.Give();
    if (!fp.empty()) {
      if (auto v = VendorByMarkers(fp)) {
        d.Vendor = v->Title;
        d.VendorID = v->ID;
        d.Confidence = kByHTTP;
      }
    }
    if (d.VendorID.empty()) {
      d.Vendor = kUnknownVendor;
      d.VendorID = kGenericID;
    }
  }
  handler(std::move(d));
}

}  // namespace

awaitable<void> scanAddresses(base::Context ctx, std::vector<Prefix> prefixes, int hostLimit,
                              std::function<void(Device)> handler) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = [](base::Context c, std::vector<Prefix> ps, int limit, std::function<void(Device)> h,
                asio::any_io_executor s) -> awaitable<void> {
    Slots hosts(s, limit);
    Slots ports(s, 256);
    WaitGroup wg(s);
    for (const Prefix& p : ps) {
      const auto [first, last] = hostRange(p);
      bool stop = false;
      for (std::uint64_t a = first; a <= last; ++a) {
        if (c.Done() || !co_await hosts.Take(c)) {
          stop = true;
          break;
        }
        if (c.Done()) {
          hosts.Give();
          stop = true;
          break;
        }
        wg.Add();
        asio::co_spawn(
            s,
            [](base::Context c2, std::uint32_t a, Slots& pslots, Slots& hslots, WaitGroup& g,
               const std::function<void(Device)>& hh) -> awaitable<void> {
              try {
                co_await probeHost(c2, a, pslots, hh);
              } catch (...) {
              }
              hslots.Give();
              g.Done();
            }(c, static_cast<std::uint32_t>(a), ports, hosts, wg, h),
            asio::detached);
      }
      if (stop) break;
    }
    co_await wg.Wait();
  }(ctx, std::move(prefixes), hostLimit, std::move(handler), strand);
  co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

void Collector::Add(Device d) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& x) { return x.Host == d.Host; });
  if (it == devices_.end()) {
    devices_.push_back(std::move(d));
    return;
  }
  Device& s = *it;
  for (int p : d.Ports) {
    if (std::find(s.Ports.begin(), s.Ports.end(), p) == s.Ports.end()) s.Ports.push_back(p);
  }
  for (const std::string& f : d.Found) {
    if (std::find(s.Found.begin(), s.Found.end(), f) == s.Found.end()) s.Found.push_back(f);
  }
  if (s.XAddr.empty()) s.XAddr = d.XAddr;
  if (s.MAC.empty()) s.MAC = d.MAC;
  s.PTZ = s.PTZ || d.PTZ;
  if (d.Confidence == kByONVIF) {
    s.Vendor = d.Vendor;
    s.VendorID = d.VendorID;
    s.Model = d.Model;
    s.Firmware = d.Firmware;
    s.Serial = d.Serial;
    s.Confidence = kByONVIF;
  }
}

std::vector<Device> Collector::Sorted() const {
  std::vector<Device> out;
  {
    std::lock_guard lock(mu_);
    out = devices_;
  }
  for (Device& d : out) std::sort(d.Ports.begin(), d.Ports.end());
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.Host < b.Host; });
  return out;
}

awaitable<Discovered> Discover(base::Context ctx, std::vector<std::string> subnets,
                              base::Duration limit, bool skipWSDiscovery, bool skipScan) {
  std::vector<Prefix> prefixes;
  if (!skipScan) prefixes = scanNetworks(subnets.empty() ? localSubnets() : subnets);
  if (limit <= base::Duration::zero()) limit = 12s;
  base::Context sc = ctx.WithTimeout(limit);
  auto collector = std::make_shared<Collector>();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto both = [](base::Context c, bool wsd, std::vector<Prefix> ps, std::shared_ptr<Collector> col,
                 asio::any_io_executor s) -> awaitable<void> {
    asio::steady_timer done(s);
    done.expires_at(asio::steady_timer::time_point::max());
    int running = 0;
    auto finish = [&running, &done](std::exception_ptr) {
      if (--running == 0) done.cancel();
    };
    if (wsd) {
      ++running;
      asio::co_spawn(
          s,
          [](base::Context c2, std::shared_ptr<Collector> col2) -> awaitable<void> {
            std::vector<Device> found = co_await wsDiscover(c2);
            for (Device& d : found) col2->Add(std::move(d));
          }(c, col),
          finish);
    }
    if (!ps.empty()) {
      ++running;
      asio::co_spawn(
          s,
          [](base::Context c2, std::vector<Prefix> ps2, std::shared_ptr<Collector> col2) -> awaitable<void> {
            // Named: an owning lambda inside co_await is destroyed twice by g++ 12.
            std::function<void(Device)> report = [col2](Device d) { col2->Add(std::move(d)); };
            co_await scanAddresses(c2, std::move(ps2), 256, std::move(report));
          }(c, std::move(ps), col),
          finish);
    }
    while (running > 0) co_await done.async_wait(tuple_awaitable);
  }(sc, !skipWSDiscovery, std::move(prefixes), collector, strand);
  co_await asio::co_spawn(strand, std::move(both), asio::use_awaitable);
  Discovered out;
  out.Devices = collector->Sorted();
  if (ctx.Done()) out.Err = ctx.Err();
  co_return out;
}

}  // namespace korvanta::discovery
