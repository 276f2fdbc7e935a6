/*
 * Ends a TCP connection by closing the sending side first, then dropping what the client still
 * sends until it closes too or the linger time runs out.
 */
#include "http/graceful_close.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> discardUntilEnd(tcp::socket& socket) {
    std::array<char, 1024> scratch;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), token);
        if (ec) co_return;
    }
}

} // namespace

asio::awaitable<void> closeGracefully(tcp::socket& socket, std::chrono::milliseconds linger) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        asio::steady_timer deadline(socket.get_executor(), linger);
        // Whichever finishes first cancels the other. Closing with input unread can make TCP reset
        // the connection, and the client may then lose the end of the answer.
        co_await (discardUntilEnd(socket) || deadline.async_wait(token));
    }
    socket.close(ec);
}

} // namespace brevalo
