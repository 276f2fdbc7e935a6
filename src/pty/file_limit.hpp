#pragma once

#include <cstddef>

namespace brevalo::pty {

// Raises the soft limit on open files to the hard limit: a server holds a socket, a
// terminal and a pidfd per session, far past the customary 1024. Call once at start-up.
// Gives the soft limit now in force, which stays so while the server runs, but for the moment
// it starts a shell (originalFileLimit).
std::size_t raiseFileLimit();

// The limit on open files the server was started with, in force again while one of these
// lives: new processes get it, so shells see the limit they would have had without the
// server. The server runs on one thread, so nobody else opens a file in the meantime.
class originalFileLimit {
public:
    originalFileLimit();
    ~originalFileLimit();
    originalFileLimit(const originalFileLimit&) = delete;
    originalFileLimit& operator=(const originalFileLimit&) = delete;
};

} // namespace brevalo::pty
