#pragma once

// Starting a program on a pseudo-terminal of its own, with plain descriptors and no event
// loop: the server wraps what it gives in Asio, and the benchmark's relay and bare terminal
// use it as it is, so that all three start their shells alike.

#include "io/unique_fd.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace brevalo::pty {

// What to run: one program (looked up in the caller's PATH when it has no slash), with
// no arguments, in a working directory, with exactly this environment.
struct command {
    std::string program;
    std::string directory;
    std::vector<std::string> environment; // NAME=value
};

// A program just started on a new terminal: the master, blocking and closed on exec, and the
// child, not reaped yet, which the caller takes charge of at once.
struct spawnedTerminal {
    uniqueFd master;
    pid_t pid;
};

// Starts the command on a new pseudo-terminal, as the leader of a new session whose
// controlling terminal it is, with fds 0-2 on it and no other descriptor of the caller,
// default signal handling and nothing blocked, under the open-files limit the caller was
// started with. No window size is set (0 by 0).
boost::system::result<spawnedTerminal> spawnOnNewTerminal(const command& cmd);

// The given environment with each name once (its last value wins) and extra added last.
std::vector<std::string> mergeEnvironment(const char* const* environment, const std::string& extra);

} // namespace brevalo::pty
