// Output over a connection that is behind: what waits unsent in the kernel stays small.

#include "clients.hpp"
#include "server_process.hpp"
#include "socket_queue.hpp"

#include <gtest/gtest.h>


#include <algorithm>
#include <csignal>
#include <fstream>

using namespace brevalo::test;

namespace outputPacingTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";

std::string processName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// The child of parent that runs program, once there is one.
pid_t childNamed(pid_t parent, const std::string& program) {
    pid_t found = -1;
    eventually([&] {
        for (pid_t child : childrenOf(parent))
            if (processName(child) == program) found = child;
        return found > 0;
    });
    return found;
}

// Kills a process the test started in the shell, by pid, if it is still that program.
struct strayProcess {
    pid_t pid;
    std::string program;
    ~strayProcess() {
        if (pid > 0 && processName(pid) == program) ::kill(pid, SIGKILL);
    }
};

int localPort(wsClient& client) { return client.stream().next_layer().local_endpoint().port(); }

// A session whose shell floods its terminal with yes.
struct flood {
    explicit flood(serverProcess& server) : server(server), client(server.port()) {}

    ::testing::AssertionResult start(const std::vector<std::string>& first = {}) {
        if (auto failed = client.open(token)) return ::testing::AssertionFailure() << failed.message();
        pid_t shell = childNamed(server.pid(), "sh");
        if (shell <= 0) return ::testing::AssertionFailure() << "no shell";
        for (const auto& message : first) client.send(message);
        client.sendData("yes\r");
        yes = childNamed(shell, "yes");
        if (yes <= 0) return ::testing::AssertionFailure() << "yes did not start";
        stray.pid = yes;
        return ::testing::AssertionSuccess();
    }

    // Whether yes waits on its terminal.
    bool blocked() const { return processState(yes) == 'S'; }

    serverProcess& server;
    wsClient client;
    pid_t yes = -1;
    strayProcess stray{-1, "yes"};
};

} // namespace

// A client that does not read: the connection backs up to the shell, which then waits on its
// terminal. What the server's kernel holds unsent by then is a little more than one message,
// not its whole send buffer (megabytes, as it autotunes), behind which a Ctrl-C's end would wait.
TEST(OutputOverTheWire, UnsentBytesStayBoundedWhileTheClientIsBehind) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    flood f(server);
    ASSERT_TRUE(f.start());
    // Backed up: yes waits on its terminal, time and again, as the pump waits on the socket.
    std::vector<std::uint32_t> unsent;
    ASSERT_TRUE(eventually([&] {
        if (!f.blocked()) {
            unsent.clear();
            return false;
        }
        unsent.push_back(unsentBytes(server.port(), localPort(f.client)).value_or(0));
        return unsent.size() >= 20;
    }, 60s)) << "the flood never backed up to the shell";
    // The bound: the server's low-water mark for unsent bytes (16 KiB) and the message that
    // crossed it, with room to spare; the send buffer alone would hold megabytes.
    constexpr std::uint32_t bound = 64 * 1024;
    EXPECT_LE(*std::max_element(unsent.begin(), unsent.end()), bound);
    EXPECT_GT(*std::max_element(unsent.begin(), unsent.end()), 0u) << "nothing waited: the test saw no backed-up socket";
}

} // namespace outputPacingTest
