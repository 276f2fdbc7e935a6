#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brevalo {

// Serves the requests of one client connection, in order, until the client closes it, a
// request is malformed, or a handler takes the connection over.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const router& routes);

} // namespace brevalo
