#pragma once

#include "http/router.hpp"
#include "http/waiting_connections.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <variant>

namespace brevalo {

// Opens a listening socket on "host:port": a name, an IPv4 address, a bracketed IPv6
// address, or nothing for every local address. Gives the failure as a message such as
// "listen tcp 127.0.0.1:8022: bind: address already in use".
std::variant<boost::asio::ip::tcp::acceptor, std::string>
openListener(boost::asio::io_context& io, const std::string& listen);

// Accepts connections and serves each on a task of its own. When descriptors run short, it
// lets go of connections that wait on their clients, which must outlive every connection's
// task. Returns only when accepting fails for good, with the failure as a message.
boost::asio::awaitable<std::string> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, const router& routes,
                                               waitingConnections& waiting);

} // namespace brevalo
