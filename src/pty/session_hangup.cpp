#include "pty/session_hangup.hpp"

#include "io/unique_fd.hpp"

#include <boost/asio/query.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <ctime>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevalo::pty {

namespace {

// Straight to the system calls: glibc 2.36 declares its pidfd wrappers without C linkage.
void signal(int pidfd, int number) { ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0); }

// Whether the child has been reaped already; looks without reaping.
bool isReaped(int pidfd) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
}

// The processor time this thread has had: what a look costs, however busy the machine is.
std::chrono::nanoseconds threadTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct closeDirectory {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The pid that a directory of /proc is named after, or 0 for any other entry.
pid_t pidNamed(std::string_view name) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return ec == std::errc{} && end == name.data() + name.size() ? pid : 0;
}

// Sends SIGHUP and SIGCONT to every process in the sessions that leaders (sorted) lead, the
// leaders aside. getsid tells a process's session without reading a file of /proc.
void hangUp(const std::vector<pid_t>& leaders) {
    auto isLeader = [&](pid_t pid) { return std::binary_search(leaders.begin(), leaders.end(), pid); };
    std::unique_ptr<DIR, closeDirectory> processes(::opendir("/proc"));
    while (auto* entry = processes ? ::readdir(processes.get()) : nullptr) {
        const pid_t pid = pidNamed(entry->d_name);
        if (pid <= 0 || isLeader(pid) || !isLeader(::getsid(pid))) continue;
        uniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Asked again, now that a pidfd holds the process: until that process is reaped the
        // answer is its own, and once it is, the pidfd reaches nobody. So a stranger that took
        // over the pid of a process that ended after the first question is never signalled.
        if (!process || !isLeader(::getsid(pid))) continue;
        signal(process.get(), SIGHUP);
        signal(process.get(), SIGCONT);
    }
}

} // namespace

sessionHangups& sessionHangups::of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<sessionHangups>(boost::asio::query(executor, boost::asio::execution::context));
}

void sessionHangups::add(std::shared_ptr<streamDescriptor> pidfd, pid_t leader) {
    auto executor = pidfd->get_executor();
    waiting_.push_back({std::move(pidfd), leader});
    // The event loop is going away: there is no turn to wait for.
    if (shutDown_) return endWaiting();
    if (waiting_.size() > 1) return;
    if (!nextLook_) nextLook_ = std::make_unique<steadyTimer>(executor);
    // A time already past completes at the end of this turn.
    nextLook_->expires_at(notBefore_);
    nextLook_->async_wait([this](boost::system::error_code ec) {
        if (!ec) endWaiting();
    });
}

void sessionHangups::endWaiting() noexcept {
    const auto start = threadTime();
    std::vector<pid_t> leaders;
    for (const auto& s : waiting_) {
        signal(s.pidfd->native_handle(), SIGKILL);
        if (!isReaped(s.pidfd->native_handle())) leaders.push_back(s.leader);
    }
    waiting_.clear();
    std::sort(leaders.begin(), leaders.end());
    if (!leaders.empty()) hangUp(leaders);
    notBefore_ = std::chrono::steady_clock::now() + 10 * (threadTime() - start);
}

void sessionHangups::shutdown() {
    shutDown_ = true;
    endWaiting();
    nextLook_.reset();
}

} // namespace brevalo::pty
