// The listening socket of the server's one port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace korvanta::server {

// Opens a listener on addr in the form "host:port", "[v6]:port" or ":port"
// (every interface, both families where the system has them). Throws
// base::Error "порт %s занят: %w" when the address cannot be taken.
boost::asio::ip::tcp::acceptor openListener(const boost::asio::any_io_executor& ex,
                                            const std::string& addr);

}  // namespace korvanta::server
