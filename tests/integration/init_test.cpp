// The server as the first process of a PID namespace, as in a container without an init: it
// inherits every process orphaned in there, and must reap them without losing its shells.
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace brevalo::test;

namespace initTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";
const std::string notice = "\n[yorv] pty closed\n";

// The command that runs a program as PID 1 of a new PID namespace with a /proc of its own,
// killed when the unshare process that started it is. Root needs no user namespace for it;
// anyone else gets one that maps them to root inside. Nothing when neither works here.
std::optional<std::vector<std::string>> namespaceCommand() {
    for (bool asUser : {false, true}) {
        std::vector<std::string> command{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
        if (asUser) command.insert(command.begin() + 1, {"--user", "--map-root-user"});
        std::string line;
        for (const auto& word : command) line += word + " ";
        if (std::system((line + "true >/dev/null 2>&1").c_str()) == 0) return command;
    }
    return std::nullopt;
}

// The pid a process has in the innermost namespace it is in.
std::string innerPid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("NSpid:")) continue;
        return line.substr(line.find_last_of(" \t") + 1);
    }
    return "";
}

std::string processName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

std::vector<pid_t> named(const std::vector<pid_t>& pids, const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t p : pids)
        if (processName(p) == name) out.push_back(p);
    return out;
}

// How pid, a child of this process, ended, once it has, left unreaped for its owner to reap;
// nothing when it has not ended within timeout.
std::optional<siginfo_t> endOf(pid_t pid, std::chrono::milliseconds timeout) {
    siginfo_t info{};
    bool ended = eventually([&] {
        info = {};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }, timeout);
    return ended ? std::optional(info) : std::nullopt;
}

} // namespace

// The kernel drops a signal sent to PID 1 that has no handler: a container's stop (SIGTERM),
// Ctrl-C in an interactive one (SIGINT) and a hang-up would not end the server. They end it as
// they end any other process, sessions and all. PID 1 cannot die of a signal even by its own
// hand, so it exits with the status a shell gives a process that a signal ended, 128 + its
// number; unshare, like a container's runtime, passes that on.
TEST(InitProcess, EndsOnTermIntAndHupWithItsSessions) {
    auto command = namespaceCommand();
    if (!command) GTEST_SKIP() << "unshare cannot make a PID namespace here";
    command->push_back(BREVALO_BINARY);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        serverProcess server({"-token", token, "-shell", "/bin/sh"}, {}, "127.0.0.1", *command);
        auto inside = childrenOf(server.pid());
        ASSERT_EQ(inside.size(), 1u);
        const pid_t init = inside[0];
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token));
        ASSERT_TRUE(eventually([&] { return childrenOf(init).size() == 1; }));
        const pid_t shell = childrenOf(init)[0];

        ASSERT_EQ(::kill(init, signal), 0);
        auto end = endOf(server.pid(), 5s);
        if (!end) {
            ADD_FAILURE() << "the server still runs";
            continue;
        }
        EXPECT_EQ(end->si_code, CLD_EXITED);
        EXPECT_EQ(end->si_status, 128 + signal);
        EXPECT_TRUE(isGone(shell)) << "the shell is in state " << processState(shell);
        EXPECT_TRUE(client.endsWithin(10s)) << "the connection is still open";
    }
}

// Anywhere else the signals keep their default action: the server dies of them.
TEST(InitProcess, ElsewhereTermIntAndHupKeepTheirDefaultAction) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        serverProcess server({"-token", token});
        ASSERT_EQ(::kill(server.pid(), signal), 0);
        auto end = endOf(server.pid(), 5s);
        ASSERT_TRUE(end) << "the server still runs";
        EXPECT_EQ(end->si_code, CLD_KILLED);
        EXPECT_EQ(end->si_status, signal);
    }
}

TEST(InitProcess, ReapsOrphansAndStillEndsItsShells) {
    auto command = namespaceCommand();
    if (!command) GTEST_SKIP() << "unshare cannot make a PID namespace here";
    command->push_back(BREVALO_BINARY);
    serverProcess server({"-token", token, "-shell", "/bin/sh"}, {}, "127.0.0.1", *command);
    auto inside = childrenOf(server.pid());
    ASSERT_EQ(inside.size(), 1u);
    const pid_t init = inside[0];
    ASSERT_EQ(innerPid(init), "1");

    wsClient client(server.port());
    ASSERT_FALSE(client.open(token));
    // Three ways a job outlives the shell that started it. Each sh -c exits at once, so each
    // sleep is an orphan, and in a PID namespace orphans go to its first process. They sleep
    // until the test ends them.
    ASSERT_TRUE(client.sendData("sh -c 'setsid sleep 1000 &'; sh -c 'nohup sleep 1000 >/dev/null 2>&1 &'; "
                                "sh -c '(sleep 1000 &)'; echo made-$((6*7))\n"));
    auto out = client.receiveUntil("made-42");
    ASSERT_NE(out.find("made-42"), std::string::npos) << out;
    std::vector<pid_t> orphans;
    EXPECT_TRUE(eventually([&] {
        orphans = named(childrenOf(init), "sleep");
        return orphans.size() == 3;
    })) << orphans.size() << " sleeps are the server's children";

    // Once they end, none is left a zombie.
    for (pid_t orphan : orphans) ::kill(orphan, SIGKILL);
    for (pid_t orphan : orphans)
        EXPECT_TRUE(eventually([&] { return isGone(orphan); })) << orphan << " is in state " << processState(orphan);
    for (pid_t child : childrenOf(init)) EXPECT_FALSE(isZombie(child)) << child << " " << processName(child);

    // The shell was not taken for an orphan: it still answers, and is reaped when it exits.
    ASSERT_TRUE(client.sendData("echo still-$((1+1))\n"));
    out = client.receiveUntil("still-2");
    EXPECT_NE(out.find("still-2"), std::string::npos) << out;
    ASSERT_TRUE(client.sendData("exit\n"));
    out = client.receiveUntil(notice);
    EXPECT_NE(out.find(notice), std::string::npos) << out;
    EXPECT_TRUE(eventually([&] { return childrenOf(init).empty(); })) << childrenOf(init).size() << " children left";

    // And a shell killed because its client left is reaped too.
    wsClient leaving(server.port());
    ASSERT_FALSE(leaving.open(token));
    ASSERT_TRUE(eventually([&] { return childrenOf(init).size() == 1; }));
    leaving.drop();
    EXPECT_TRUE(eventually([&] { return childrenOf(init).empty(); })) << childrenOf(init).size() << " children left";
    EXPECT_TRUE(client.close());
}

} // namespace initTest
