// The real binary short of descriptors: started with a low limit on open files and flooded
// with connections that carry no token, it goes on answering /health and opening sessions,
// and the sessions it has keep running.
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using namespace brevalo::test;

namespace pressureTest { // this file's own: the tests are also built together, as one source

namespace {

// Low enough for a flood of a few hundred connections to run the server out of descriptors.
constexpr int fileLimit = 128;

// The soft limit on open files of a process, as /proc shows it.
std::string openFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return {};
}

// The server with both limits lowered, so that it cannot raise its own.
std::unique_ptr<serverProcess> serverAtLowLimit() {
    auto limit = "--nofile=" + std::to_string(fileLimit) + ":" + std::to_string(fileLimit);
    return std::make_unique<serverProcess>(std::vector<std::string>{"-shell", "/bin/sh", "-token", "t0k"},
                                           environmentChanges{}, "127.0.0.1",
                                           std::vector<std::string>{"prlimit", limit, BREVALO_BINARY});
}

bool echoes(wsClient& session, const std::string& word) {
    if (!session.sendData("echo " + word.substr(0, 2) + "''" + word.substr(2) + "\r")) return false;
    return session.receiveUntil(word).find(word) != std::string::npos;
}

const std::string unfinishedHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Waiting: 1";

} // namespace

// Twice as many strangers as the limit allows: the first half of those within it each had an
// answer to a request and sit idle on the connection, every other one of them; the rest
// stop short of the end of their request's head. The server lets go of them, those waiting
// longest first, and of nothing else.
TEST(DescriptorPressure, StrangersMakeRoomForHealthAndSessions) {
    auto server = serverAtLowLimit();
    ASSERT_EQ(openFilesLimit(server->pid()), std::to_string(fileLimit));

    wsClient before(server->port());
    ASSERT_FALSE(before.open("t0k"));
    ASSERT_TRUE(echoes(before, "before"));

    std::vector<std::unique_ptr<rawConnection>> strangers;
    int answered = 0, idleAfterAnswer = 0;
    for (int i = 0; i < 2 * fileLimit; ++i) {
        auto& stranger = strangers.emplace_back(std::make_unique<rawConnection>(server->port()));
        if (i < fileLimit / 2 && i % 2 == 0) {
            ++idleAfterAnswer;
            ASSERT_TRUE(stranger->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            auto res = stranger->readResponse(5s);
            answered += res && res->result_int() == 200 ? 1 : 0;
        } else {
            ASSERT_TRUE(stranger->send(unfinishedHead));
        }
    }
    EXPECT_EQ(answered, idleAfterAnswer);

    for (int i = 0; i < 3; ++i) {
        auto res = httpRequest(server->port(), "GET", "/health");
        ASSERT_TRUE(res) << "health check " << i << " had no answer";
        EXPECT_EQ(res->result_int(), 200);
        EXPECT_EQ(res->body(), "ok");
    }
    wsClient during(server->port());
    ASSERT_FALSE(during.open("t0k"));
    EXPECT_TRUE(echoes(during, "during"));

    // The oldest stranger has gone; the newest is still served.
    EXPECT_TRUE(strangers.front()->readUntilClosed(5s));
    ASSERT_TRUE(strangers.back()->send("\r\n\r\n"));
    auto last = strangers.back()->readResponse(5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), "ok");

    EXPECT_TRUE(echoes(before, "still"));
    EXPECT_TRUE(echoes(during, "again"));
}

} // namespace pressureTest
