#include "discovery/wsdiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/uuid.h"
#include "discovery/vendors.h"

namespace korvanta::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHosts = 65536;

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The interfaces' IPv4 addresses that can send a probe, in system order.
std::vector<std::string> probeAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    char buf[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf)) {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

awaitable<std::vector<Device>> probeOn(base::Context ctx, std::string local,
                                       base::MonoClock::time_point end) {
  std::vector<Device> out;
  if (ctx.Done() || base::MonoClock::now() >= end) co_return out;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(local, ec);
  if (ec) co_return out;
  auto sock = std::make_shared<udp::socket>(ex);
  sock->open(udp::v4(), ec);
  if (!ec) sock->bind(udp::endpoint(addr, 0), ec);
  if (!ec) sock->set_option(asio::ip::multicast::outbound_interface(addr), ec);
  if (!ec) sock->set_option(asio::ip::multicast::hops(1), ec);
  if (ec) co_return out;
  auto closeSock = [sock] {
    boost::system::error_code ignore;
    sock->close(ignore);
  };
  base::Registration reg = ctx.OnDone([ex, closeSock] { asio::post(ex, closeSock); });
  asio::steady_timer window(ex);
  window.expires_at(end);
  window.async_wait([closeSock](boost::system::error_code e) {
    if (!e) closeSock();
  });
  struct Cancel {
    asio::steady_timer& t;
    ~Cancel() { t.cancel(); }
  } cancel{window};

  const std::string msg = probeMessage("uuid:" + base::UUID::NewV4().ToString());
  const udp::endpoint group(asio::ip::make_address_v4(kWSDGroup), kWSDPort);
  auto pause = std::make_shared<asio::steady_timer>(ex);
  for (int i = 0; i < 3; ++i) {
    auto [sec, n] = co_await sock->async_send_to(asio::buffer(msg), group, tuple_awaitable);
    if (sec) co_return out;
    pause->expires_after(120ms);
    base::Registration wake = ctx.OnDone([pause, ex] { asio::post(ex, [pause] { pause->cancel(); }); });
    co_await pause->async_wait(tuple_awaitable);
    wake.Reset();
    if (ctx.Done()) co_return std::vector<Device>{};
  }
  std::map<std::string, std::size_t> index;
  std::vector<char> buf(16384);
  while (base::MonoClock::now() < end && !ctx.Done()) {
    udp::endpoint from;
    auto [rec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, tuple_awaitable);
    if (rec) break;
    auto d = parseProbeMatch(std::string_view(buf.data(), n), from.address().to_string());
    if (!d) continue;
    if (auto it = index.find(d->Host); it != index.end()) {
      out[it->second] = std::move(*d);
    } else if (out.size() < kMaxHosts) {
      index.emplace(d->Host, out.size());
      out.push_back(std::move(*d));
    }
  }
  co_return out;
}

}  // namespace

std::string probeMessage(std::string_view messageID) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n";
  s += "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n";
  s += "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n";
  s += "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n";
  s += "  <e:Header>\n";
  s += "    <w:MessageID>" + std::string(messageID) + "</w:MessageID>\n";
  s += "    <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n";
  s += "    <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n";
  s += "  </e:Header>\n";
  s += "  <e:Body>\n";
  s += "    <d:Probe>\n";
  s += "      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n";
  s += "    </d:Probe>\n";
  s += "  </e:Body>\n";
  s += "</e:Envelope>\n";
  return s;
}

awaitable<std::vector<Device>> probeFrom(base::Context ctx, std::string localIPv4,
                                         base::MonoClock::time_point windowEnd) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::vector<Device> out = co_await asio::co_spawn(
      strand, probeOn(ctx, std::move(localIPv4), windowEnd), asio::use_awaitable);
  co_return out;
}

awaitable<std::vector<Device>> wsDiscover(base::Context ctx) {
  auto end = base::MonoClock::now() + 4s;
  if (auto dl = ctx.Deadline(); dl && *dl < end) end = *dl;
  const std::vector<std::string> addrs = probeAddresses();
  // Every address probes side by side, each reading until the window ends.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::vector<std::vector<Device>> results(addrs.size());
  int running = 0;
  asio::steady_timer done(strand);
  done.expires_at(asio::steady_timer::time_point::max());
  auto all = [](base::Context c, const std::vector<std::string>& as, base::MonoClock::time_point e,
                std::vector<std::vector<Device>>& res, int& run, asio::steady_timer& d,
                asio::any_io_executor s) -> awaitable<void> {
    for (std::size_t i = 0; i < as.size(); ++i) {
      if (c.Done()) break;
      ++run;
      asio::co_spawn(s, probeOn(c, as[i], e),
                     [&res, &run, &d, i](std::exception_ptr err, std::vector<Device> found) {
                       if (!err) res[i] = std::move(found);
                       if (--run == 0) d.cancel();
                     });
    }
    while (run > 0) co_await d.async_wait(tuple_awaitable);
  }(ctx, addrs, end, results, running, done, strand);
  co_await asio::co_spawn(strand, std::move(all), asio::use_awaitable);

  std::vector<Device> out;
  std::map<std::string, std::size_t> index;
  for (auto& list : results) {
    for (Device& d : list) {
      if (auto it = index.find(d.Host); it != index.end()) {
        Device& kept = out[it->second];
        for (const std::string& f : d.Found) {
          if (std::find(kept.Found.begin(), kept.Found.end(), f) == kept.Found.end()) {
            kept.Found.push_back(f);
          }
        }
        continue;
      }
      index.emplace(d.Host, out.size());
      out.push_back(std::move(d));
    }
  }
  co_return out;
}

std::optional<Device> parseProbeMatch(std::string_view text, std::string_view sender) {
  static const RE2 xaddrsRE("(?is)<[^>]*XAddrs[^>]*>(.*?)</[^>]*XAddrs>");
  static const RE2 scopesRE("(?is)<[^>]*Scopes[^>]*>(.*?)</[^>]*Scopes>");
  std::string xaddrs;
  if (!RE2::PartialMatch(text, xaddrsRE, &xaddrs)) return std::nullopt;
  auto addrs = fields(xaddrs);
  if (addrs.empty()) return std::nullopt;
  Device d;
  d.Vendor = kWSDVendor;
  d.VendorID = kGenericID;
  d.Confidence = kByONVIF;
  d.Found = {kFoundWSD};
  d.XAddr = std::string(addrs[0]);
  auto [host, port] = parseHostPort(d.XAddr);
  if (host.empty()) {
    d.Host = std::string(sender);
    d.Ports = {80};
  } else {
    d.Host = host;
    d.Ports = {port};
  }
  std::string scopes;
  if (RE2::PartialMatch(text, scopesRE, &scopes)) {
    auto list = fields(scopes);
    std::string joined;
    for (std::string_view s : list) {
      if (s.find("/name/") != std::string_view::npos) {
        d.Model = lastPathSegment(s);
      } else if (s.find("/hardware/") != std::string_view::npos && d.Model.empty()) {
        d.Model = lastPathSegment(s);
      }
      if (!joined.empty()) joined += ' ';
      joined += s;
    }
    if (auto v = VendorByMarkers(lower(joined))) {
      d.Vendor = v->Title;
      d.VendorID = v->ID;
    }
  }
  return d;
}

std::pair<std::string, int> parseHostPort(std::string_view x) {
  if (x.starts_with("http://")) {
    x.remove_prefix(7);
  } else if (x.starts_with("https://")) {
    x.remove_prefix(8);
  }
  x = x.substr(0, x.find('/'));
  std::string_view host, port;
  bool split = false;
  if (x.starts_with('[')) {
    const auto close = x.find(']');
    if (close != std::string_view::npos && close + 1 < x.size() && x[close + 1] == ':') {
      host = x.substr(1, close - 1);
      port = x.substr(close + 2);
      split = true;
    }
  } else if (const auto colon = x.find(':');
             colon != std::string_view::npos && x.rfind(':') == colon) {
    host = x.substr(0, colon);
    port = x.substr(colon + 1);
    split = true;
  }
  if (!split) return {std::string(x), 80};
  int p = 0;
  std::size_t i = 0;
  while (i < port.size() && port[i] >= '0' && port[i] <= '9' && p < 1000000) {
    p = p * 10 + (port[i] - '0');
    ++i;
  }
  if (i == 0) p = 80;
  return {std::string(host), p};
}

std::string lastPathSegment(std::string_view scope) {
  if (scope.ends_with('/')) scope.remove_suffix(1);
  const auto slash = scope.rfind('/');
  std::string s(slash == std::string_view::npos ? scope : scope.substr(slash + 1));
  for (std::size_t at = s.find("%20"); at != std::string::npos; at = s.find("%20", at + 1)) {
    s.replace(at, 3, " ");
  }
  return s;
}

}  // namespace korvanta::discovery
