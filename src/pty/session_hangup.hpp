#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <sys/types.h>
#include <vector>

namespace brevalo::pty {

// Hangs up the sessions of shells that have been killed, as the end of a login does for what
// its shell started: every process in such a session, its leader aside, gets SIGHUP and then
// SIGCONT, so that a stopped job hears it too. What ignores SIGHUP (nohup) goes on, and so does
// what has left the session (setsid, a daemon, a terminal multiplexer's server).
//
// Linux has no call that names a session's processes: finding them means a look at every
// process there is. So the sessions are hung up together, at the end of the event loop's turn:
// when many clients leave at once, one look serves them all. The event loop's own service,
// found through its executor.
//
// A session's number is its leader's pid, which stays its own only while the leader has not
// been reaped: until the session is hung up, its leader must not be. So whatever reaps a child
// of the server first hangs up the sessions that wait. Each signal goes through a pidfd opened
// before the process is found in the session, so that none reaches a stranger that took over
// the pid of a process that ended meanwhile.
class sessionHangups : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit sessionHangups(boost::asio::execution_context& loop) : service(loop) {}
    static sessionHangups& of(const boost::asio::any_io_executor& executor);

    // The session that leader leads is to be hung up: it has been killed, and not reaped.
    void add(const boost::asio::any_io_executor& executor, pid_t leader);

    // Hangs up the sessions that wait, now. To be called before any child of the server is
    // reaped.
    void hangUpWaiting() noexcept;

private:
    void shutdown() override { hangUpWaiting(); }

    std::vector<pid_t> leaders_;
};

} // namespace brevalo::pty
