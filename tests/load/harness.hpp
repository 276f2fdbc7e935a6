#pragma once

#include "address_sanitizer.hpp"
#include "server_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brevalo::load {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// What one scenario saw, printed as it comes so that a long run shows its progress.
class report {
public:
    explicit report(const std::string& name);
    void figure(const std::string& line);
    void fault(const std::string& line);
    // Records a fault when ok is false; gives ok.
    bool check(bool ok, const std::string& line);
    bool passed() const { return faults_ == 0; }

private:
    int faults_ = 0;
};

// What the server holds, from /proc.
struct serverState {
    std::size_t fds = 0;
    std::size_t sockets = 0;
    int threads = 0;
    long rssKb = 0;
    std::vector<pid_t> children;
    int zombies = 0;
};

serverState readState(pid_t pid);

// The server's state once it is idle, with its listener as its only socket.
serverState baselineOf(const test::serverProcess& server);
std::string describe(const serverState& state);
std::string megabytes(double bytes);
std::string fixed(double value, int decimals = 1);
double secondsSince(std::chrono::steady_clock::time_point start);

// A count that tasks on one thread arrive at; any number of them can wait for it to reach
// zero.
class latch {
public:
    latch(asio::any_io_executor executor, std::size_t count)
        : timer_(executor, asio::steady_timer::time_point::max()), count_(count) {}
    void arrive() {
        if (count_ > 0 && --count_ == 0) timer_.cancel();
    }
    asio::awaitable<void> wait() {
        while (count_ > 0) co_await timer_.async_wait(use);
    }

private:
    asio::steady_timer timer_;
    std::size_t count_;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration);

// Polls condition until it holds or timeout passes; gives whether it held.
asio::awaitable<bool> until(std::function<bool()> condition, std::chrono::milliseconds timeout);

// Spawns task on io and runs io until the task ends or limit passes. A task that throws, or
// does not end in time, is a fault. The task's unfinished work is dropped with io.
void runFor(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit, report& r);

// The server after a scenario: it is still running, and within a few seconds holds the same
// descriptors and threads as at baseline, with no shell and no zombie left. Reports memory.
void checkSettled(const test::serverProcess& server, const serverState& baseline, report& r);

// The brevalo binary with the load shell, on a free loopback port.
std::vector<std::string> serverArguments(const std::string& token);

// The server binary the scenarios start: this build's, unless another was given.
void useServer(const std::string& binary);
const std::string& serverBinary();

using test::underAddressSanitizer;

} // namespace brevalo::load
