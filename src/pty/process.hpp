#pragma once

#include "pty/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <sys/types.h>

namespace brevalo::pty {

// Owns a child process through a pidfd, so that no signal ever reaches a stranger that
// inherited a recycled pid. The child is reaped as soon as it ends, from the event loop
// and without blocking it. The child is killed when its owner goes.
class childProcess {
public:
    childProcess(boost::asio::any_io_executor executor, pid_t pid, uniqueFd pidfd);
    childProcess(childProcess&&) noexcept = default;
    childProcess& operator=(childProcess&&) = delete;
    ~childProcess();

    // SIGKILL; harmless once the child has ended.
    void kill() noexcept;
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    // Shared with the wait that reaps the child, which may outlive this owner.
    std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd_;
};

// A pidfd for a child of ours that has not been reaped yet, or an empty owner.
uniqueFd openPidfd(pid_t pid);

} // namespace brevalo::pty
