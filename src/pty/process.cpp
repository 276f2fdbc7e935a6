#include "pty/process.hpp"

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevalo::pty {

// Straight to the system calls: glibc 2.36 declares its wrappers without C linkage.
uniqueFd openPidfd(pid_t pid) { return uniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

childProcess::childProcess(boost::asio::any_io_executor executor, pid_t pid, uniqueFd pidfd)
    : pid_(pid),
      pidfd_(std::make_shared<boost::asio::posix::stream_descriptor>(executor, pidfd.release())) {
    // A pidfd turns readable when its process has ended; the pid stays ours until the
    // child is reaped here, so waitpid cannot reach anyone else.
    pidfd_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [pidfd = pidfd_, pid](const boost::system::error_code& ec) {
                           if (!ec) ::waitpid(pid, nullptr, WNOHANG);
                       });
}

childProcess::~childProcess() { kill(); }

void childProcess::kill() noexcept {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), SIGKILL, nullptr, 0);
}

} // namespace brevalo::pty
