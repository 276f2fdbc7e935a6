// The real binary short of descriptors: started with a low limit on open files and flooded
// with connections that carry no token, it goes on answering /health and opening sessions,
// and the sessions it has keep running.
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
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

// Strangers, one after another as fast as they come, each of which sends request and then
// neither reads nor closes; only the oldest are closed, to keep this process within its own
// limit, and so never fewer than `open` are open at once.
class strangerFlood {
public:
    strangerFlood(int port, std::string request) : thread_([this, port, request](std::stop_token stop) {
        constexpr std::size_t open = 400;
        std::deque<int> sockets;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop.stop_requested()) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                ++sent_;
            sockets.push_back(fd);
            if (sockets.size() > open) {
                ::close(sockets.front());
                sockets.pop_front();
            }
        }
        for (int fd : sockets) ::close(fd);
    }) {}
    int sent() const { return sent_; }

private:
    std::atomic<int> sent_{0};
    std::jthread thread_;
};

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

// Strangers whose answer ends their connection, and who then neither read nor close: each such
// connection lingers while it closes, reading what its client may still send, and a steady flow
// of them holds every descriptor. They are let go of too, and before any other: each has had its
// answer.
TEST(DescriptorPressure, StrangersWhoseAnswerEndsTheConnectionMakeRoom) {
    const std::pair<const char*, std::string> kinds[] = {
        {"Connection: close", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n"},
        {"a 400", "GARBAGE\r\n\r\n"},
    };
    for (const auto& [kind, request] : kinds) {
        SCOPED_TRACE(kind);
        auto server = serverAtLowLimit();
        wsClient before(server->port());
        ASSERT_FALSE(before.open("t0k"));
        ASSERT_TRUE(echoes(before, "before"));

        strangerFlood strangers(server->port(), request);
        // The strangers hold what the server keeps free of descriptors and more.
        ASSERT_TRUE(eventually([&] { return openFds(server->pid()).size() > fileLimit - 16; }, 30s))
            << "the strangers did not press the server: " << strangers.sent() << " came";
        for (int i = 0; i < 5; ++i) {
            auto res = httpRequest(server->port(), "GET", "/health");
            ASSERT_TRUE(res) << "health check " << i << " had no answer";
            EXPECT_EQ(res->body(), "ok");
        }
        wsClient during(server->port());
        ASSERT_FALSE(during.open("t0k"));
        EXPECT_TRUE(echoes(during, "during"));
        EXPECT_TRUE(echoes(before, "still"));
    }
}

} // namespace pressureTest
