#pragma once

#include "pty/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brevalo::pty {

// What to run: one program (looked up in the server's PATH when it has no slash), with
// no arguments, in a working directory, with exactly this environment.
struct command {
    std::string program;
    std::string directory;
    std::vector<std::string> environment; // NAME=value
};

// A program running on a terminal of its own. The master is the server's end of it.
struct terminal {
    boost::asio::posix::stream_descriptor master;
    childProcess process;
};

// Starts the command on a new pseudo-terminal, as the leader of a new session whose
// controlling terminal it is, with fds 0-2 on it and no other descriptor of the server,
// default signal handling and nothing blocked. No window size is set (0 by 0).
boost::system::result<terminal> start(boost::asio::any_io_executor executor, const command& cmd);

// Sets the window size; the kernel tells the terminal's foreground process group.
boost::system::error_code setSize(boost::asio::posix::stream_descriptor& master,
                                  std::uint16_t rows, std::uint16_t cols);

// The given environment with each name once (its last value wins) and extra added last.
std::vector<std::string> mergeEnvironment(const char* const* environment, const std::string& extra);

} // namespace brevalo::pty
