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

// The brevalo binary serving on a free loopback port, killed by its PID when this goes.
class serverProcess {
public:
    // Starts it with "-listen 127.0.0.1:PORT" and args, then waits for the whole banner
    // and for the port to accept connections.
    explicit serverProcess(std::vector<std::string> args = {}, const environmentChanges& env = {});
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

// Whether pid is a zombie (ended, not reaped) or gone.
bool isZombie(pid_t pid);
bool isGone(pid_t pid);

// Waits up to timeout for condition to hold; gives whether it did.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace brevalo::test
