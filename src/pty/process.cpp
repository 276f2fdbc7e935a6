#include "pty/process.hpp"

#include "io/nothrow_awaitable.hpp"
#include "io/uninterrupted.hpp"
#include "io/unique_fd.hpp"
#include "pty/session_hangup.hpp"


#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevalo::pty {

using boost::system::error_code;

namespace {

// Reaps the child if it has ended; gives whether it is gone. The wait goes through the pidfd,
// never the pid: once a child has been reaped elsewhere (by reapOrphans, say), its pid may be
// another process's, while the pidfd still names the child and only reports that it has no
// child to wait for.
bool reapIfEnded(int pidfd) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
           info.si_pid != 0;
}

// Reaps the child once it has ended. A pidfd turns readable when its process has ended. A
// wake-up is only a hint, though: Asio hands a descriptor's slot on to the next one opened,
// and readiness reported for a descriptor closed a moment before can reach its successor.
// So the child is reaped only if it has really ended, and waited for again if not.
struct reaper {
    std::shared_ptr<streamDescriptor> pidfd;

    void operator()(const error_code& ec) {
        if (ec || reapIfEnded(pidfd->native_handle())) return;
        auto descriptor = pidfd;
        descriptor->async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(*this));
    }
};

} // namespace

boost::system::result<childProcess> childProcess::adopt(boost::asio::any_io_executor executor, pid_t pid) {
    auto abandon = [pid](error_code ec) {
        ::kill(pid, SIGKILL);
        uninterrupted([pid] { return ::waitpid(pid, nullptr, 0); });
        return ec;
    };
    // Straight to the system calls: glibc 2.36 declares its wrappers without C linkage.
    uniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return abandon({errno, boost::system::system_category()});
    auto pidfd = std::make_shared<streamDescriptor>(executor);
    error_code ec;
    pidfd->assign(fd.get(), ec);
    if (ec) return abandon(ec);
    fd.release();

    pidfd->async_wait(boost::asio::posix::descriptor_base::wait_read, reaper{pidfd});
    return childProcess(std::move(pidfd), pid);
}

childProcess::~childProcess() { hangUp(); }

void childProcess::kill() noexcept {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), SIGKILL, nullptr, 0);
}

void childProcess::hangUp() noexcept {
    if (!pidfd_ || hungUp_) return;
    hungUp_ = true;
    sessionHangups::of(pidfd_->get_executor()).add(pidfd_, pid_);
}

boost::asio::awaitable<void> reapOrphans() {
    signalSet ended(co_await boost::asio::this_coro::executor, SIGCHLD);
    for (;;) {
        // One signal may stand for several children; one that ends after this pass raises
        // another, which the set keeps until it is waited for.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto [ec, signal] = co_await ended.async_wait();
        if (ec) co_return;
    }
}

} // namespace brevalo::pty
