#include "pty/session_hangup.hpp"

#include "io/unique_fd.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace brevalo::pty {

namespace {

struct closeDirectory {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The pid that a directory of /proc is named after, or 0 for any other entry.
pid_t pidNamed(std::string_view name) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return ec == std::errc{} && end == name.data() + name.size() ? pid : 0;
}

} // namespace

sessionHangups& sessionHangups::of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<sessionHangups>(boost::asio::query(executor, boost::asio::execution::context));
}

void sessionHangups::add(const boost::asio::any_io_executor& executor, pid_t leader) {
    leaders_.push_back(leader);
    if (leaders_.size() == 1) boost::asio::post(executor, [this] { hangUpWaiting(); });
}

void sessionHangups::hangUpWaiting() noexcept {
    if (leaders_.empty()) return;
    std::sort(leaders_.begin(), leaders_.end());
    auto inWaitingSession = [&](pid_t pid) { return std::binary_search(leaders_.begin(), leaders_.end(), ::getsid(pid)); };
    // getsid tells a process's session without reading a file of /proc.
    std::unique_ptr<DIR, closeDirectory> processes(::opendir("/proc"));
    while (auto* entry = processes ? ::readdir(processes.get()) : nullptr) {
        const pid_t pid = pidNamed(entry->d_name);
        if (pid <= 0 || std::binary_search(leaders_.begin(), leaders_.end(), pid) || !inWaitingSession(pid)) continue;
        // Straight to the system calls: glibc 2.36 declares its wrappers without C linkage.
        uniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Asked again, now that a pidfd holds the process: until that process is reaped the
        // answer is its own, and once it is, the pidfd reaches nobody. So a stranger that took
        // over the pid of a process that ended after the first question is never signalled.
        if (!process || !inWaitingSession(pid)) continue;
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGHUP, nullptr, 0);
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGCONT, nullptr, 0);
    }
    leaders_.clear();
}

} // namespace brevalo::pty
