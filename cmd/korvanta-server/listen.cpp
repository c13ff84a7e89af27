#include "listen.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::server {

namespace ip = boost::asio::ip;

namespace {

ip::tcp::endpoint parseEndpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw base::Error("неверный адрес " + addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    throw base::Error("неверный порт " + port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return ip::tcp::endpoint(ip::address_v6::any(), static_cast<unsigned short>(value));
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code aec;
  auto a = ip::make_address(host, aec);
  if (aec) throw base::Error("неверный адрес " + host);
  return ip::tcp::endpoint(a, static_cast<unsigned short>(value));
}

ip::tcp::acceptor open(const boost::asio::any_io_executor& ex, const ip::tcp::endpoint& ep) {
  ip::tcp::acceptor acc(ex);
  acc.open(ep.protocol());
  if (ep.address().is_v6()) acc.set_option(ip::v6_only(false));
  acc.set_option(ip::tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  return acc;
}

}  // namespace

ip::tcp::acceptor openListener(const boost::asio::any_io_executor& ex, const std::string& addr) {
  try {
    ip::tcp::endpoint ep = parseEndpoint(addr);
    try {
      return open(ex, ep);
    } catch (const boost::system::system_error& e) {
      // Without IPv6 the wildcard falls back to every IPv4 interface.
      if (!(ep.address().is_v6() && ep.address().is_unspecified() &&
            e.code() == boost::asio::error::address_family_not_supported)) {
        throw;
      }
      return open(ex, ip::tcp::endpoint(ip::address_v4::any(), ep.port()));
    }
  } catch (const boost::system::system_error& e) {
    throw base::Error(base::sprintf("порт %s занят: %s", addr, e.code().message()));
  } catch (const base::Error& e) {
    throw base::Error(base::sprintf("порт %s занят: %s", addr, e.message()));
  }
}

}  // namespace korvanta::server
