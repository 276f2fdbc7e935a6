#include "pty/process.hpp"
#include "run_until.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using brevalo::pty::childProcess;
using socketPair = asio::local::stream_protocol::socket;

enum class childState { running, ended, reaped };

// Looks without reaping.
childState stateOf(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return childState::reaped;
    return info.si_pid == pid ? childState::ended : childState::running;
}

pid_t startSleepingChild() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

// Runs the loop until the child has been reaped, for at most five seconds.
childState runUntilReaped(asio::io_context& io, pid_t pid) {
    runUntil(io, [&] { return stateOf(pid) == childState::reaped; });
    return stateOf(pid);
}

TEST(ChildProcess, KilledWhenItsOwnerGoesAndReapedByTheLoop) {
    asio::io_context io;
    pid_t pid = startSleepingChild();
    ASSERT_GT(pid, 0);
    {
        auto child = childProcess::adopt(io.get_executor(), pid);
        ASSERT_TRUE(child);
        io.run_for(std::chrono::milliseconds(20));
        EXPECT_EQ(stateOf(pid), childState::running);
    }
    EXPECT_EQ(runUntilReaped(io, pid), childState::reaped);
}

// A descriptor closed while its readiness waits in the loop hands its slot to the next one
// opened, here the child's, together with that readiness. The child must not be taken for
// ended then, nor lost when it really ends.
TEST(ChildProcess, ReapedAfterAWakeUpThatWasNotItsEnd) {
    asio::io_context io;
    socketPair first(io), firstPeer(io), second(io), secondPeer(io);
    asio::local::connect_pair(first, firstPeer);
    asio::local::connect_pair(second, secondPeer);

    std::optional<childProcess> child;
    pid_t pid = -1;
    char byte = 0;
    first.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code, std::size_t) {
        // Runs in the same turn of the loop as the second pair's readiness, before it.
        second.close();
        pid = startSleepingChild();
        if (auto adopted = childProcess::adopt(io.get_executor(), pid)) child.emplace(std::move(*adopted));
    });
    asio::write(firstPeer, asio::buffer("x", 1));
    asio::write(secondPeer, asio::buffer("x", 1));
    runUntil(io, [&] { return pid > 0; });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child);
    EXPECT_EQ(stateOf(pid), childState::running);

    child.reset(); // kills it
    EXPECT_EQ(runUntilReaped(io, pid), childState::reaped);
    if (stateOf(pid) != childState::reaped) ::waitpid(pid, nullptr, 0);
}

// A child reaped by someone else is let go: its owner stops waiting, rather than wait again
// on a pidfd that stays readable, or reap whoever has the pid now.
TEST(ChildProcess, LetGoOnceReapedElsewhere) {
    asio::io_context io;
    pid_t pid = startSleepingChild();
    ASSERT_GT(pid, 0);
    auto child = childProcess::adopt(io.get_executor(), pid);
    ASSERT_TRUE(child);
    child->kill();
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    io.run_for(std::chrono::seconds(5)); // returns as soon as nothing waits
    EXPECT_TRUE(io.stopped()) << "the owner still waits";
}

TEST(ReapOrphans, ReapsEveryChildThatEndsAndLeavesTheRunningAlone) {
    asio::io_context io;
    asio::co_spawn(io, brevalo::pty::reapOrphans(), asio::detached);
    settle(io); // it waits for SIGCHLD before any child ends
    pid_t stranger = ::fork();
    if (stranger == 0) ::_exit(0);
    ASSERT_GT(stranger, 0);
    pid_t owned = startSleepingChild();
    ASSERT_GT(owned, 0);
    auto child = childProcess::adopt(io.get_executor(), owned);
    ASSERT_TRUE(child);

    EXPECT_EQ(runUntilReaped(io, stranger), childState::reaped);
    EXPECT_EQ(stateOf(owned), childState::running);
    child->kill();
    EXPECT_EQ(runUntilReaped(io, owned), childState::reaped);
}

} // namespace
