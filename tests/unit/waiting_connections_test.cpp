// The connections the server lets go of when it runs short of descriptors, and in what order.
#include "http/waiting_connections.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <memory>

using brevalo::waitingConnections;
using waitingFor = waitingConnections::waitingFor;
using boost::asio::ip::tcp;

TEST(WaitingConnections, ThoseClosingGoFirstThenThoseWaitingForARequestAndTheLongestWaitingFirst) {
    boost::asio::io_context io;
    std::array<brevalo::tcpSocket, 7> sockets{brevalo::tcpSocket(io), brevalo::tcpSocket(io), brevalo::tcpSocket(io), brevalo::tcpSocket(io),
                                               brevalo::tcpSocket(io), brevalo::tcpSocket(io), brevalo::tcpSocket(io)};
    for (auto& s : sockets) s.open(tcp::v4());
    auto open = [&] {
        std::string state;
        for (auto& s : sockets) state += s.is_open() ? 'o' : '-';
        return state;
    };

    waitingConnections waiting;
    waitingConnections::member oldestReader(waiting, sockets[0], waitingFor::reader);
    waitingConnections::member first(waiting, sockets[1], waitingFor::request);
    auto left = std::make_unique<waitingConnections::member>(waiting, sockets[2], waitingFor::request);
    waitingConnections::member second(waiting, sockets[3], waitingFor::request);
    waitingConnections::member reader(waiting, sockets[4], waitingFor::reader);
    waitingConnections::member closing(waiting, sockets[5], waitingFor::close);
    waitingConnections::member closingToo(waiting, sockets[6], waitingFor::close);
    left.reset(); // its wait ended: it is no longer the server's to close

    EXPECT_EQ(waiting.shed(1), 1u);
    EXPECT_EQ(open(), "ooooo-o");
    EXPECT_EQ(waiting.shed(2), 2u);
    EXPECT_EQ(open(), "o-ooo--");
    EXPECT_EQ(waiting.shed(2), 2u);
    EXPECT_EQ(open(), "--o-o--");
    EXPECT_EQ(waiting.shed(5), 1u);
    EXPECT_EQ(open(), "--o----");
    EXPECT_EQ(waiting.shed(1), 0u);
}
