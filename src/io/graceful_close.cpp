#include "io/graceful_close.hpp"

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> discardUntilEnd(tcpSocket& socket) {
    std::array<char, 1024> scratch;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch));
        if (ec) co_return;
    }
}

} // namespace

asio::awaitable<void> closeGracefully(tcpSocket& socket, std::chrono::milliseconds linger) {
    boost::system::error_code ec;
    socket.shutdown(tcpSocket::shutdown_send, ec);
    if (!ec) {
        steadyTimer deadline(socket.get_executor(), linger);
        co_await (discardUntilEnd(socket) || deadline.async_wait());
    }
    socket.close(ec);
}

} // namespace brevalo
