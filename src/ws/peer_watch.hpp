#pragma once

#include "ws/frame_writer.hpp"

#include <boost/asio/awaitable.hpp>

namespace brevalo {

// Completes once the client has ended its side of the connection, or the connection has
// failed, without reading what the client sent: a session whose terminal does not take input
// stops reading its client, and must still see it leave. Meanwhile the client is sent an empty
// pong every second, so that a socket it has closed answers with a reset.
boost::asio::awaitable<void> peerLeft(frameWriter& connection);

} // namespace brevalo
