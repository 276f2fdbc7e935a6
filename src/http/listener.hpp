#pragma once

#include "http/router.hpp"
#include "http/waiting_connections.hpp"
#include "io/nothrow_awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace brevalo {

// Opens a listening socket on "host:port": a name, an IPv4 address, a bracketed IPv6
// address, or nothing for every local address. Its failure is a message for the operator,
// such as "listen tcp 127.0.0.1:8022: bind: address already in use": only the opening knows
// which of its steps failed and the address a name stood for.
boost::system::result<tcpAcceptor, std::string>
openListener(boost::asio::io_context& io, const std::string& listen);

// Accepts connections and serves each on a task of its own. When descriptors run short, it
// lets go of connections that wait on their clients, which must outlive every connection's
// task; how short they run, it counts against fileLimit, the process's soft limit on open
// files. Returns only when accepting fails for good, with that failure.
boost::asio::awaitable<boost::system::result<void>>
acceptLoop(tcpAcceptor& acceptor, const router& routes, waitingConnections& waiting, std::size_t fileLimit);

// The operator's words for the failure that ended acceptLoop:
// "accept tcp 127.0.0.1:8022: too many open files".
std::string acceptFailureMessage(const tcpAcceptor& acceptor, const boost::system::error_code& ec);

} // namespace brevalo
