#pragma once

#include "io/nothrow_awaitable.hpp"
#include "session/output_pacing.hpp"
#include "ws/frame_writer.hpp"

#include <boost/asio/awaitable.hpp>

namespace brevalo {

// Sends what the terminal prints to the client, a text message per read, until reading
// the terminal fails; then, unless it simply reached its end, says that the terminal
// closed. Failed sends are ignored: only the terminal ends the pump. One send at a time,
// and no read while it is on its way or while the page is too far behind, so a slow client
// slows the shell, not the server; and while the page is behind, no read until the terminal
// has most of a read, so that the page gets full messages.
boost::asio::awaitable<void> outputPump(frameWriter& connection, streamDescriptor& master,
                                        outputPacing& pacing);

} // namespace brevalo
