// What sessions leave of the server's memory once they have gone: the allocator keeps what
// they freed for the next ones, but an idle server gives it back.

#include "address_sanitizer.hpp"
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace brevalo::test;

namespace memoryTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// An idle session: its shell has started and waits.
std::unique_ptr<wsClient> openIdle(const serverProcess& server) {
    auto client = std::make_unique<wsClient>(server.port());
    if (client->open(token) || client->receiveUntil("[ready]").find("[ready]") == std::string::npos) return nullptr;
    return client;
}

// The sessions close, and the server comes to hold no more shells or descriptors than it did
// before it had any.
bool closeAll(const serverProcess& server, std::vector<std::unique_ptr<wsClient>>& clients, std::size_t idleFds) {
    for (auto& c : clients) c->close();
    clients.clear();
    return eventually([&] { return childrenOf(server.pid()).empty() && openFds(server.pid()).size() <= idleFds; });
}

} // namespace

// A hundred sessions come and go. Each freed its memory, but what the allocator keeps stays
// resident: about 1 MiB with the event loop's descriptor records scattered through it and
// nothing given back to the system, over 600 KiB with either alone; with the records made
// together at start-up and the allocator trimmed once the last session has gone, about 250.
TEST(SessionMemory, AHundredSessionsGoneLeaveLittleResident) {
    if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
    const std::string shell = std::string(BREVALO_TEST_SHELLS) + "/no_reader.sh";
    serverProcess server({"-shell", shell, "-token", token});
    const auto idleFds = openFds(server.pid()).size();
    std::vector<std::unique_ptr<wsClient>> clients;
    // What every session shares, made by the first, is in the baseline.
    clients.push_back(openIdle(server));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(closeAll(server, clients, idleFds));
    const long before = rssKb(server.pid());

    for (int i = 0; i < 100; ++i) {
        clients.push_back(openIdle(server));
        ASSERT_TRUE(clients.back()) << "session " << i << " did not start";
    }
    ASSERT_TRUE(closeAll(server, clients, idleFds)) << "the sessions' shells or descriptors stayed";
    const long leftKb = 448;
    long left = 0;
    EXPECT_TRUE(eventually([&] { return (left = rssKb(server.pid()) - before) <= leftKb; }, 10s))
        << left << " KiB left resident";
}

} // namespace memoryTest
