#include "pty/process.hpp"

#include "pty/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevalo::pty {

using boost::system::error_code;

namespace {

// Reaps the child once it has ended. A pidfd turns readable when its process has ended, and
// the pid stays ours until the child is reaped here, so waitpid cannot reach anyone else.
// A wake-up is only a hint, though: Asio hands a descriptor's slot on to the next one opened,
// and readiness reported for a descriptor closed a moment before can reach its successor.
// So the child is reaped only if it has really ended, and waited for again if not.
struct reaper {
    std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd;
    pid_t pid;

    void operator()(const error_code& ec) {
        if (ec || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
        auto descriptor = pidfd;
        descriptor->async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(*this));
    }
};

} // namespace

boost::system::result<childProcess> childProcess::adopt(boost::asio::any_io_executor executor, pid_t pid) {
    auto abandon = [pid](error_code ec) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return ec;
    };
    // Straight to the system calls: glibc 2.36 declares its wrappers without C linkage.
    uniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return abandon({errno, boost::system::system_category()});
    auto pidfd = std::make_shared<boost::asio::posix::stream_descriptor>(executor);
    error_code ec;
    pidfd->assign(fd.get(), ec);
    if (ec) return abandon(ec);
    fd.release();

    pidfd->async_wait(boost::asio::posix::descriptor_base::wait_read, reaper{pidfd, pid});
    return childProcess(std::move(pidfd));
}

childProcess::~childProcess() { kill(); }

void childProcess::kill() noexcept {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), SIGKILL, nullptr, 0);
}

} // namespace brevalo::pty
