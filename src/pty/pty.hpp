#pragma once

#include "io/nothrow_awaitable.hpp"
#include "pty/process.hpp"
#include "pty/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <cstdint>

namespace brevalo::pty {

// A program running on a terminal of its own. The master is the server's end of it.
struct terminal {
    streamDescriptor master;
    childProcess process;
};

// Starts the command as spawnOnNewTerminal does, with the child in a childProcess and the
// master non-blocking in the event loop.
boost::system::result<terminal> start(boost::asio::any_io_executor executor, const command& cmd);

// Sets the window size; the kernel tells the terminal's foreground process group.
boost::system::result<void> setSize(streamDescriptor& master,
                                    std::uint16_t rows, std::uint16_t cols);

} // namespace brevalo::pty
