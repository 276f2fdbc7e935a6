#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <sys/types.h>

namespace brevalo::pty {

// Owns a child process through a pidfd, so that no signal ever reaches a stranger that
// inherited a recycled pid. The child is reaped as soon as it ends, from the event loop
// and without blocking it. The child is killed when its owner goes.
class childProcess {
public:
    // Takes charge of a child that has just been started and not reaped yet. When that
    // fails, the child is killed and reaped at once: it never runs without an owner.
    static boost::system::result<childProcess> adopt(boost::asio::any_io_executor executor, pid_t pid);

    childProcess(childProcess&&) noexcept = default;
    childProcess& operator=(childProcess&&) = delete;
    ~childProcess();

    // SIGKILL; harmless once the child has ended.
    void kill() noexcept;

    // The end of a login, for a child that leads a session of its own, as a shell on a
    // terminal does: at the end of the event loop's turn, SIGKILL, and then every other process
    // in its session is hung up (sessionHangups). Once is enough; the owner's going does it. A
    // child that has ended by itself and been reaped by then leaves its session alone, as a
    // shell that exits leaves its jobs.
    void hangUp() noexcept;

private:
    childProcess(std::shared_ptr<streamDescriptor> pidfd, pid_t pid)
        : pidfd_(std::move(pidfd)), pid_(pid) {}

    // Shared with the wait that reaps the child, which may outlive this owner.
    std::shared_ptr<streamDescriptor> pidfd_;
    pid_t pid_;
    bool hungUp_ = false;
};

// The first process of a PID namespace (a container without an init) is given every process
// orphaned in there, and what it does not reap stays a zombie. This reaps every child that
// ends, whoever it is, for as long as the loop runs; start it only there. It does not disturb
// a childProcess: its owner waits through a pidfd, which never reaches a process that took
// over the pid of a child reaped here, and takes a child reaped here for ended.
boost::asio::awaitable<void> reapOrphans();

} // namespace brevalo::pty
