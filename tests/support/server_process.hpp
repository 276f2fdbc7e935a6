#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace brevalo::test {

using namespace std::chrono_literals;

// Environment changes for a child: a value sets the variable, nothing unsets it.
using environmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What a process that ran to its end left behind.
struct finishedProcess {
    int status = -1; // exit status; -1 when it had to be killed
    std::string out;
    std::string err;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Runs the brevalo binary with args to its end, killing it after timeout.
finishedProcess runBrevalo(const std::vector<std::string>& args, const environmentChanges& env = {},
                           std::chrono::milliseconds timeout = 10s);

// Runs the binary with args until it is serving (it has printed its banner and holds its
// listening socket) or has ended, or timeout passed; kills it if it still runs. Gives what it
// printed, with status -1 when it was still running.
finishedProcess runUntilServing(const std::vector<std::string>& args, const environmentChanges& env = {},
                                std::chrono::milliseconds timeout = 10s);

// Runs the binary with args until it has printed its six-line banner (or ended, or timeout
// passed), then kills it; gives what it printed on standard output.
std::string bannerOf(const std::vector<std::string>& args, const environmentChanges& env = {},
                     std::chrono::milliseconds timeout = 10s);

// The brevalo binary serving on a free loopback port, killed by its PID when this goes.
class serverProcess {
public:
    // Starts it with "-listen HOST:PORT" and args, then waits for the whole banner and for
    // the port to accept connections. HOST is an address ("[::1]" for IPv6) or empty for
    // every local address, which is then reached through 127.0.0.1. command is what runs,
    // before those arguments: by default this build's binary; another build, or a program
    // that runs the binary (unshare ... brevalo), gives the process whose PID this holds.
    explicit serverProcess(std::vector<std::string> args = {}, const environmentChanges& env = {},
                           const std::string& host = "127.0.0.1", std::vector<std::string> command = {BREVALO_BINARY});
    ~serverProcess();
    serverProcess(const serverProcess&) = delete;
    serverProcess& operator=(const serverProcess&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& banner() const { return banner_; }
    // The value of a banner line such as "token: ", without its newline.
    std::string bannerValue(const std::string& prefix) const;
    std::string token() const { return bannerValue("token: "); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string banner_;
};

// The pids of the processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid);

// The open descriptors of pid, each with what it refers to ("/dev/pts/3", "socket:[...]").
std::vector<std::pair<int, std::string>> openFds(pid_t pid);

// The state letter of pid in /proc (R, S, Z, ...), or '\0' once it is gone.
char processState(pid_t pid);

// Whether pid is a zombie (ended, not reaped) or gone.
bool isZombie(pid_t pid);
bool isGone(pid_t pid);

// The time pid's threads have run on a processor, and the time they have wanted one: run, or
// waited runnable for a turn (from /proc/PID/task/*/schedstat). A process that spins wants a
// processor all along, however busy the machine is; one that sleeps wants none.
struct processorTime {
    std::chrono::nanoseconds ran{0};
    std::chrono::nanoseconds wanted{0};
};
processorTime processorTimeOf(pid_t pid);

// The server's end of a loopback TCP connection whose client end is clientFd, from
// /proc/net/tcp and tcp6: what it has received and not read, what it has written that the
// client has not taken, whether the client's window is closed with bytes waiting (its
// zero-window probe timer runs), and whether it is still established. Nothing once the server
// has let it go.
struct serverEnd {
    std::size_t unread = 0;
    std::size_t unsent = 0;
    bool windowClosed = false;
    bool established = false;
};
std::optional<serverEnd> serverEndOf(int clientFd);

// Waits up to timeout for condition to hold; gives whether it did. The limit only bounds a
// failing test: a busy machine with the sanitizers may take seconds for what takes
// milliseconds alone.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace brevalo::test
