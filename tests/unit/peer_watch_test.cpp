// The connection's watch for its client's leaving.

#include "run_until.hpp"
#include "ws/peer_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// The event loop reuses a closed descriptor's record for the next one opened, and readiness it
// had already reported for the closed one can then reach the new one: here, another session
// closes a descriptor in the turn where this one starts watching for its client's leaving.
TEST(PeerWatch, IsNotFooledByReadinessOfAClosedDescriptor) {
    for (int hint : {BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE}) {
        SCOPED_TRACE(hint);
        asio::io_context io(hint);
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        brevalo::taskGroup tasks;
        brevalo::frameWriter connection(acceptor.accept(), tasks);

        // Two other descriptors that turn readable together, as two sessions' sockets do.
        local::socket x(io), xPeer(io), z(io), zPeer(io);
        asio::local::connect_pair(x, xPeer);
        asio::local::connect_pair(z, zPeer);
        asio::write(xPeer, asio::buffer("a", 1));
        asio::write(zPeer, asio::buffer("a", 1));

        bool watching = false, seenLeaving = false;
        auto onReady = [&](local::socket& other) {
            return [&, o = &other](boost::system::error_code) {
                if (watching) return;
                watching = true;
                o->close();
                asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                    co_await brevalo::peerLeft(connection);
                    seenLeaving = true;
                }, asio::detached);
            };
        };
        x.async_wait(local::socket::wait_read, onReady(z));
        z.async_wait(local::socket::wait_read, onReady(x));
        ASSERT_TRUE(runUntil(io, [&] { return watching; }));
        settle(io);
        EXPECT_FALSE(seenLeaving) << "the client was taken for gone while still connected";

        // The client really leaves, and that is seen.
        client.close();
        EXPECT_TRUE(runUntil(io, [&] { return seenLeaving; }));
    }
}

} // namespace
