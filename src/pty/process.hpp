#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

private:
    explicit childProcess(std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd)
        : pidfd_(std::move(pidfd)) {}

    // Shared with the wait that reaps the child, which may outlive this owner.
    std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd_;
};

// The first process of a PID namespace (a container without an init) is given every process
// orphaned in there, and what it does not reap stays a zombie. This reaps every child that
// ends, whoever it is, for as long as the loop runs; start it only there. It does not disturb
// a childProcess: its owner waits through a pidfd, which never reaches a process that took
// over the pid of a child reaped here, and takes a child reaped here for ended.
boost::asio::awaitable<void> reapOrphans();

} // namespace brevalo::pty
