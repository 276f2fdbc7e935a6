/*
 * Starts a real server, opens a WebSocket session with its token, runs one shell command through
 * it and then checks /health.
 */
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

using namespace brevalo::test;

TEST(Smoke, ShellEchoesThroughTheSession) {
    serverProcess server({"-shell", "/bin/sh", "-token", "t0k"});
    wsClient client(server.port());
    ASSERT_FALSE(client.open("t0k"));
    // The terminal may echo the typed hel''lo, but hello without the quotes can come only from the
    // shell running the command.
    ASSERT_TRUE(client.sendData("echo hel''lo\r"));
    auto out = client.receiveUntil("hello");
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    auto health = httpRequest(server.port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body(), "ok");
}
