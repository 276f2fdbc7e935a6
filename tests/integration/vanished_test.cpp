// A client that vanishes, as a laptop shut or a network gone does: nothing comes back from it
// any more, not even a reset. Between two network namespaces of the test's own, whose link is
// cut while the shell's output is on its way.
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

using namespace brevalo::test;

namespace vanishedTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";
// Addresses for documentation (RFC 5737), which nothing routes; they exist only inside the
// namespaces.
const std::string serverAddress = "192.0.2.1";
const std::string clientAddress = "192.0.2.2";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two network namespaces of this test's own, the server's and the client's, joined by a veth
// pair; everything is removed when this goes. Making them takes root and ip netns, which a
// package build's chroot, for one, does not give.
class linkedNamespaces {
public:
    linkedNamespaces() {
        made_ = run("ip netns add " + server()) && run("ip netns add " + client()) &&
                run("ip link add " + server() + " netns " + server() + " type veth peer name " + client() +
                    " netns " + client()) &&
                run("ip -n " + server() + " address add " + serverAddress + "/30 dev " + server()) &&
                run("ip -n " + client() + " address add " + clientAddress + "/30 dev " + client()) &&
                run("ip -n " + server() + " link set " + server() + " up") &&
                run("ip -n " + client() + " link set " + client() + " up") &&
                // The test's own helpers, such as the one that finds a free port, use loopback.
                run("ip -n " + client() + " link set lo up");
    }
    ~linkedNamespaces() {
        run("ip netns delete " + server());
        run("ip netns delete " + client());
    }
    linkedNamespaces(const linkedNamespaces&) = delete;
    linkedNamespaces& operator=(const linkedNamespaces&) = delete;

    bool made() const { return made_; }
    // The namespace's name, and its end of the link's.
    std::string server() const { return prefix_ + "s"; }
    std::string client() const { return prefix_ + "c"; }

    // Moves the calling thread into the client's namespace: the sockets it opens from then on,
    // and the processes it starts, are in there.
    bool enterClient() const {
        int fd = ::open(("/run/netns/" + client()).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return entered;
    }

    // Nothing crosses the link any more, either way, and neither end is told.
    bool cut() const { return run("ip -n " + client() + " link set " + client() + " down"); }

private:
    std::string prefix_ = "brv" + std::to_string(::getpid());
    bool made_ = false;
};

} // namespace

// With output on its way, keep-alive probes are not sent, and the kernel would retransmit for
// about 15 minutes before it gave up; all that time the shell would run on. The server lets go
// of the silent client within the figure that keep-alive gives one that waits for nothing, two
// and a half minutes, and the session ends.
TEST(VanishedClient, IsLetGoWithinTheKeepAliveFigureWhileOutputIsOnItsWay) {
    linkedNamespaces link;
    if (!link.made()) GTEST_SKIP() << "network namespaces cannot be made here: that takes root and ip netns";
    // The test's side, in a thread of its own, so that only that thread enters the client's
    // namespace. A failure to start the server ends the thread, not the program, so that the
    // namespaces are removed all the same.
    auto inClientNamespace = [&] {
        ASSERT_TRUE(link.enterClient());
        serverProcess server({"-shell", "yes", "-token", token}, {}, serverAddress,
                             {"ip", "netns", "exec", link.server(), BREVALO_BINARY});
        wsClient client(server.port(), serverAddress);
        ASSERT_FALSE(client.open(token));
        ASSERT_TRUE(client.receive()) << "no output came";
        ASSERT_EQ(childrenOf(server.pid()).size(), 1u);
        const pid_t shell = childrenOf(server.pid())[0];

        ASSERT_TRUE(link.cut());
        const auto cut = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return isGone(shell) || isZombie(shell); }, 240s))
            << "the shell still runs 240 s after the client vanished";
        std::printf("the shell was gone %.0f s after the link was cut\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
    };
    std::thread clientSide([&] {
        try {
            inClientNamespace();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    clientSide.join();
}

} // namespace vanishedTest
