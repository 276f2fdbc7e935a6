// The bytes a session writes around its messages, byte for byte: the answer to the handshake
// and the answers to close frames, as browsers and other clients have always been sent them.

#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

using namespace brevalo::test;

namespace wireTest { // this file's own: the tests are also built together, as one source

namespace {

TEST(Wire, EverythingTheServerSendsAroundAClose) {
    struct closeCase {
        const char* name;
        std::string frame; // masked with a zero key, so the payload reads as it is
        std::string reply;
    };
    using namespace std::string_literals;
    const std::vector<closeCase> cases = {
        {"close without a code", "\x88\x80\0\0\0\0"s, "\x88\x00"s},
        {"close with 1000", "\x88\x82\0\0\0\0\x03\xe8"s, "\x88\x02\x03\xe8"s},
        {"close with 4000 and a reason", "\x88\x85\0\0\0\0\x0f\xa0" "bye"s, "\x88\x02\x0f\xa0"s},
        // A client's 1009 is answered as it came, though the server never sends it: a frame
        // whose length has its top bit set fails the connection with 1002.
        {"close with 1009", "\x88\x82\0\0\0\0\x03\xf1"s, "\x88\x02\x03\xf1"s},
    };
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                               "Connection: Upgrade\r\n"
                               "\r\n";
    serverProcess server({"-shell", "cat", "-token", "t0k"});
    // The sample key of RFC 6455, whose answer is the one above.
    const std::string request = "GET /ws?token=t0k HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                "Connection: Upgrade\r\n"
                                "Upgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "\r\n";
    for (const auto& c : cases) {
        rawConnection connection(server.port());
        ASSERT_TRUE(connection.send(request)) << c.name;
        // The shell is started once the answer has been written, and a client may speak only
        // after the answer.
        ASSERT_TRUE(eventually([&] { return !childrenOf(server.pid()).empty(); })) << c.name;
        ASSERT_TRUE(connection.send(c.frame)) << c.name;
        EXPECT_EQ(connection.readUntilClosed(), answer + c.reply) << c.name;
        ASSERT_TRUE(eventually([&] { return childrenOf(server.pid()).empty(); })) << c.name << ": the shell stayed";
    }
}

} // namespace

} // namespace wireTest
