/*
 * Judges a server process from outside, by what /proc shows of it, and prints figures and faults
 * as they arise. The order is baselineOf before the load, runFor to drive the client task, then
 * checkSettled to compare the process with that baseline. All three take their readings or report
 * their faults through readState and report, and a fault is counted without stopping the run. The
 * path of the server binary is one value shared by the whole program.
 */
#include "harness.hpp"

#include "clients.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace brevalo::load {

report::report(const std::string& name) { std::printf("== %s\n", name.c_str()); }

void report::figure(const std::string& line) {
    std::printf("  %s\n", line.c_str());
    // Flushed so that the line shows during a long run, even through a pipe.
    std::fflush(stdout);
}

void report::fault(const std::string& line) {
    ++faults_;
    std::printf("  FAULT: %s\n", line.c_str());
    std::fflush(stdout);
}

// Prints nothing when ok, and hands ok back so that a caller can stop on a failure.
bool report::check(bool ok, const std::string& line) {
    if (!ok) fault(line);
    return ok;
}

// The values are read one after another from a running process, so they need not belong to the
// same instant.
serverState readState(pid_t pid) {
    serverState state;
    auto fds = test::openFds(pid);
    state.fds = fds.size();
    state.sockets = std::count_if(fds.begin(), fds.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); });
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "Threads:") fields >> state.threads;
        // From "VmRSS: 5120 kB" this takes 5120 and leaves the unit unread.
        if (name == "VmRSS:") fields >> state.rssKb;
    }
    state.children = test::childrenOf(pid);
    for (pid_t child : state.children) state.zombies += test::isZombie(child) ? 1 : 0;
    return state;
}

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

serverState baselineOf(const test::serverProcess& server) {
    // The connection that found the server serving may still wait in its backlog; one
    // answered request later it has been taken and has ended, or soon will.
    test::httpRequest(server.port(), "GET", "/health");
    serverState state;
    test::eventually([&] {
        state = readState(server.pid());
        // The one socket left is the listening one. If the count never gets there, the last
        // reading still becomes the baseline.
        return state.sockets == 1;
    });
    return state;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string describe(const serverState& state) {
    // The kernel's kB are 1024 bytes while megabytes divides by a million, so 5120 kB prints as
    // 5.2 MB.
    return "fds " + std::to_string(state.fds) + ", threads " + std::to_string(state.threads) + ", rss " +
           megabytes(state.rssKb * 1024.0) + ", children " + std::to_string(state.children.size()) +
           ", zombies " + std::to_string(state.zombies);
}

// Only this coroutine is suspended; others on the same executor keep running.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use);
}

// The condition is tested before the deadline, so it is tried at least once and still counts if it
// turns true during the last sleep. It runs on the executor's thread and must not block.
asio::awaitable<bool> until(std::function<bool()> condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleepFor(20ms);
    }
    co_return true;
}

// The completion handler refers to locals of this call, so after a timeout io must be destroyed,
// not run again.
void runFor(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit, report& r) {
    bool ended = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        // Set before the exception is looked at, so a task that throws is not also reported as
        // late.
        ended = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            r.fault(std::string("the run failed: ") + x.what());
        }
    });
    // This also returns early once no work is left, so ended, not the time, tells whether the task
    // finished.
    io.run_for(limit);
    if (!ended) r.fault("did not end within " + std::to_string(limit.count()) + " s");
}

void checkSettled(const test::serverProcess& server, const serverState& baseline, report& r) {
    if (!r.check(!test::isZombie(server.pid()) && !test::isGone(server.pid()), "the server died")) return;
    serverState now;
    auto start = std::chrono::steady_clock::now();
    bool settled = test::eventually([&] {
        now = readState(server.pid());
        // Memory is shown but not compared. Zombies are counted among the children, so an unreaped
        // shell also keeps this false.
        return now.fds == baseline.fds && now.threads == baseline.threads && now.children.empty();
    }, 10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.figure("server at start: " + describe(baseline));
    r.figure("server at end:   " + describe(now) + " (settled in " + std::to_string(took.count()) + " ms)");
    r.check(settled, "the server did not return to its baseline of descriptors and threads, or kept a shell");
    r.check(now.zombies == 0, "zombies left");
    // Equal counts are not enough: two threads at the start and two at the end would settle, but
    // fail here.
    r.check(baseline.threads == 1 && now.threads == 1, "the server runs more than one thread");
}

namespace {

// The reference lets useServer replace the path built in at compile time; that has to happen
// before a server is started from it.
std::string& chosenServer() {
    static std::string binary = BREVALO_BINARY;
    return binary;
}

} // namespace

void useServer(const std::string& binary) { chosenServer() = binary; }

const std::string& serverBinary() { return chosenServer(); }

std::vector<std::string> serverArguments(const std::string& token) {
    return {"-token", token, "-shell", BREVALO_LOAD_SHELL, "-root", "/tmp"};
}

} // namespace brevalo::load
