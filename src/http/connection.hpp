#pragma once

#include "http/router.hpp"
#include "http/waiting_connections.hpp"
#include "io/nothrow_awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace brevalo {

// The most a request's header may hold, request line included, and the most fields it may
// have. Browsers send a few kilobytes in a score of fields; nginx, the proxy we suggest,
// passes at most 32 KiB by default (four buffers of 8 KiB). Beast refuses a single field of
// 64 KiB by throwing; below that limit, no field can reach it. The cap on fields keeps the
// cost of a header near its size: each field takes a block of memory of its own.
inline constexpr std::size_t headerLimit = 32 * 1024;
inline constexpr std::size_t fieldLimit = 100;

// Serves the requests of one client connection, in order, until the client closes it, a
// request is malformed, a handler takes the connection over, or the server lets go of it
// while it waits on the client. It counts among the waiting while it does.
boost::asio::awaitable<void> serveConnection(tcpSocket socket, const router& routes,
                                             waitingConnections& waiting);

} // namespace brevalo
