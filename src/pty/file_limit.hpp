#pragma once

namespace brevalo::pty {

// Raises the soft limit on open files to the hard limit: a server holds a socket, a
// terminal and a pidfd per session, far past the customary 1024. Call once at start-up.
void raiseFileLimit();

// While one of these lives, new processes get the limit the server was started with, so
// shells see the limit they would have had without the server. The server runs on one
// thread, so nobody else opens a file in the meantime.
class startingFileLimit {
public:
    startingFileLimit();
    ~startingFileLimit();
    startingFileLimit(const startingFileLimit&) = delete;
    startingFileLimit& operator=(const startingFileLimit&) = delete;
};

} // namespace brevalo::pty
