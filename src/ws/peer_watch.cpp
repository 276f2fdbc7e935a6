#include "ws/peer_watch.hpp"

#include "io/nothrow_awaitable.hpp"
#include "io/unique_fd.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <sys/epoll.h>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// How often a client that is not read is asked, in effect, whether its socket is still open.
constexpr auto probeInterval = std::chrono::seconds(1);

} // namespace

asio::awaitable<void> peerLeft(frameWriter& connection) {
    // The end of the client's stream shows as readiness only once all it sent before has been
    // read, which a session that waits for its terminal does not do. A watch of its own, an
    // epoll set that holds the socket for "the other side has shut", sees it at once, as long
    // as it arrives. Behind more than the server's receive window takes, it does not: the
    // client's kernel cannot send its FIN until the bytes before it have gone. A socket that
    // has been closed answers new bytes with a reset, though, which always arrives: so the
    // client is sent an empty pong, which RFC 6455 lets a peer send unasked and leaves
    // unanswered, now and every second, and a client that has closed its socket is seen
    // within a second. One that only ended its stream and still reads is seen once what it
    // sent before has been read.
    auto executor = connection.get_executor();
    uniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{};
    interest.events = EPOLLRDHUP;
    if (!set || ::epoll_ctl(set.get(), EPOLL_CTL_ADD, connection.socket().native_handle(), &interest) != 0) {
        co_await connection.socket().async_wait(tcpSocket::wait_error);
        co_return;
    }
    streamDescriptor watch(executor, set.release());
    steadyTimer nextProbe(executor);
    for (bool probe = true;;) {
        if (probe) {
            // Output that waits for the client needs none: a socket closed with bytes it has
            // not read resets the connection by itself. Nor may one displace a ping's answer.
            if (connection.idle()) connection.sendPong("");
            nextProbe.expires_after(probeInterval);
        }
        auto woke = co_await (watch.async_wait(asio::posix::descriptor_base::wait_read) ||
                              nextProbe.async_wait());
        probe = woke.index() == 1;
        if (probe) continue;
        // A wake-up is only a hint: readiness of a descriptor closed a moment before can
        // reach this one. The set itself says whether the client has really gone.
        auto [ec] = std::get<0>(woke);
        epoll_event ready{};
        if (ec || ::epoll_wait(watch.native_handle(), &ready, 1, 0) > 0) co_return;
    }
}

} // namespace brevalo
