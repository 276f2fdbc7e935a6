// A WebSocket client that is not our own, python3-websockets, runs a session against the
// server: its handshake, fragments, ping and close (clients/websockets_session.py).

#include "server_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

using namespace brevalo::test;

namespace interopTest { // this file's own: the tests are also built together, as one source

namespace {

TEST(Interop, PythonWebsocketsRunsASession) {
    serverProcess server({"-shell", "/bin/sh", "-token", "t0k"});
    // Debian's python3, whose modules the package installed, not one found first on PATH.
    const std::string command = "/usr/bin/python3 " BREVALO_TEST_CLIENTS "/websockets_session.py " +
                                std::to_string(server.port()) + " t0k 2>&1";
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::string output;
    char chunk[4096];
    while (auto n = std::fread(chunk, 1, sizeof chunk, client)) output.append(chunk, n);
    const int status = ::pclose(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "ok\n");
}

} // namespace

} // namespace interopTest
