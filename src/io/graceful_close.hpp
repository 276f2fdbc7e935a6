#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace brevalo {

// How long a closing connection goes on reading what the client still sends.
inline constexpr std::chrono::milliseconds closingLinger{500};

// Ends a connection without destroying what was last sent to it. Closing a socket with
// unread bytes makes the kernel send a reset, which can overtake an answer still on its way
// and wipe it from the client's buffer. So the sending side is shut first, and what the
// client sends is read and dropped until it closes too, for at most linger.
boost::asio::awaitable<void> closeGracefully(tcpSocket& socket,
                                             std::chrono::milliseconds linger = closingLinger);

} // namespace brevalo
