#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace brevalo::pty {

// Ends shells as the end of a login does: each shell is killed, and then every other process in
// the session it leads gets SIGHUP and SIGCONT, so that a stopped job hears it too. What ignores
// SIGHUP (nohup) goes on, and so does what has left the session (setsid, a daemon, a terminal
// multiplexer's server).
//
// Linux has no call that names a session's processes: finding them means a look at every
// process there is, one or two microseconds each. So the shells are ended together, at the end
// of the event loop's turn, and when many end at once, as when many clients leave, one look
// serves many: the next look waits until ten times the processor time that the last one took
// has passed, which keeps the looking to a tenth of the event loop's time at most.
//
// A session's number is its leader's pid, which is the shell's own only until the shell has
// been reaped. The shells are killed, and their sessions looked for, in one go, without a turn
// of the event loop, where reaping happens; a shell that has ended by itself and been reaped
// before then leaves its jobs alone, as a shell that exits does. Each signal to a job goes
// through a pidfd opened before the job is found in the session, so that none reaches a
// stranger that took over the pid of a process that ended meanwhile.
//
// The event loop's own service, found through its executor, not an object handed to each
// shell's owner, for the reasons bulkTurns gives: one per loop, for every shell on it, and
// bound to the loop's end. Shells that wait for the end of a turn when the loop shuts down
// are killed and their sessions hung up then, in shutdown, the one moment Asio gives a
// service and nothing else; and the shell's owner, which asks for the hang-up as it goes, has
// nothing but its pidfd's executor to ask through.
class sessionHangups : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit sessionHangups(boost::asio::execution_context& loop) : service(loop) {}
    static sessionHangups& of(const boost::asio::any_io_executor& executor);

    // Ends the shell that pidfd holds, not reaped yet, and hangs up the session it leads.
    void add(std::shared_ptr<streamDescriptor> pidfd, pid_t leader);

private:
    struct shell {
        std::shared_ptr<streamDescriptor> pidfd;
        pid_t leader;
    };

    void endWaiting() noexcept;
    void shutdown() override;

    std::vector<shell> waiting_;
    std::unique_ptr<steadyTimer> nextLook_;
    std::chrono::steady_clock::time_point notBefore_{};
    bool shutDown_ = false;
};

} // namespace brevalo::pty
