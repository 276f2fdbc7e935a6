// A signal whose handler was installed without SA_RESTART, as Asio installs its own (the
// server handles SIGCHLD as the first process of a container), makes a system call it
// interrupts fail with EINTR. Such a failure is no failure: nothing a client sent may be lost
// to it. Here a thread signals the event loop's thread without pause while input goes to a
// terminal.

#include "io/task_group.hpp"
#include "io/unique_fd.hpp"
#include "run_until.hpp"
#include "session/input_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// SIGUSR1 handled, as Asio handles a signal: a handler that does nothing, installed without
// SA_RESTART; and a thread that sends it to one thread as fast as it can while this lives.
class signalStorm {
public:
    explicit signalStorm(pthread_t target) {
        struct sigaction handled{};
        handled.sa_handler = [](int) {};
        sigemptyset(&handled.sa_mask);
        ::sigaction(SIGUSR1, &handled, &saved_);
        sender_ = std::jthread([this, target](std::stop_token stop) {
            while (!stop.stop_requested()) {
                ::pthread_kill(target, SIGUSR1);
                sent_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~signalStorm() {
        sender_.request_stop();
        sender_.join();
        ::sigaction(SIGUSR1, &saved_, nullptr);
    }
    long sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    struct sigaction saved_{};
    std::atomic<long> sent_{0};
    std::jthread sender_;
};

// A new terminal: its master non-blocking in the event loop, as a session's is, and its other
// side opened raw, so that it reads exactly the bytes written to the master.
struct rawTerminal {
    brevalo::streamDescriptor master;
    brevalo::uniqueFd side;
};

std::optional<rawTerminal> openRawTerminal(asio::io_context& io) {
    brevalo::uniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
    brevalo::uniqueFd side(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (!side || ::tcgetattr(side.get(), &raw) != 0) return std::nullopt;
    ::cfmakeraw(&raw);
    if (::tcsetattr(side.get(), TCSANOW, &raw) != 0) return std::nullopt;
    rawTerminal t{brevalo::streamDescriptor(io, master.release()), std::move(side)};
    t.master.non_blocking(true);
    return t;
}

// Reads fd until what came ends with last, or nothing came for half a minute (a thread of a
// busy machine may wait seconds for a processor).
std::string readUntilEnd(int fd, const std::string& last) {
    std::string got;
    char chunk[4096];
    while (!got.ends_with(last)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) break;
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace

TEST(Interrupted, InputReachesTheTerminalWhateverSignalsArrive) {
    asio::io_context io;
    auto terminal = openRawTerminal(io);
    ASSERT_TRUE(terminal);
    brevalo::taskGroup tasks;
    brevalo::inputQueue input(tasks, terminal->master);

    std::string sent, got;
    std::atomic<bool> read{false};
    {
        std::jthread reader([&] {
            got = readUntilEnd(terminal->side.get(), "[end]");
            read = true;
        });
        signalStorm storm(::pthread_self());
        // The storm is under way before the first keystroke: its thread may wait for a
        // processor, and the keystrokes could all be written before it sends anything.
        // (Not a sleep: under the storm a sleep is interrupted over and over and may never end.)
        for (auto until = std::chrono::steady_clock::now() + 30s; storm.sent() < 1000 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        ASSERT_GE(storm.sent(), 1000) << "the signals did not come";
        // Keystrokes each written at once, and then, once the terminal is full, a queue fed
        // as the terminal takes them: both ways of writing meet the signals.
        for (int i = 0; i < 4000; ++i) {
            auto keys = "K" + std::to_string(i) + "\r";
            sent += keys;
            input.push(brevalo::terminalInput{keys});
            if (i % 100 == 0) io.poll();
        }
        sent += "[end]";
        input.push(brevalo::terminalInput{"[end]"});
        runUntil(io, [&] { return read.load(); }, 60s);
    }
    input.stop();
    bool joined = false;
    asio::co_spawn(io, tasks.join(), [&](std::exception_ptr) { joined = true; });
    EXPECT_TRUE(runUntil(io, [&] { return joined; }));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "input was lost";
}
