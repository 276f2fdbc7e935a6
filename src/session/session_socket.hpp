#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace brevalo {

// The connection under a session's WebSocket. Beast writes its own handshake answer and
// always names itself in it with a Server header; the session sends an answer of its own,
// so while the handshake runs, this layer drops what Beast writes.
class sessionSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit sessionSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    void dropWrites(bool drop) noexcept { dropWrites_ = drop; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                if (!dropWrites_) return socket_.async_write_some(buffers, std::move(handler));
                auto size = boost::asio::buffer_size(buffers);
                boost::asio::post(socket_.get_executor(),
                                  boost::asio::append(std::move(handler), boost::system::error_code{}, size));
            },
            token, buffers);
    }

    friend void beast_close_socket(sessionSocket& s) {
        boost::system::error_code ignored;
        s.socket_.close(ignored);
    }

    friend void teardown(boost::beast::role_type role, sessionSocket& s, boost::system::error_code& ec) {
        boost::beast::websocket::teardown(role, s.socket_, ec);
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, sessionSocket& s, Handler&& handler) {
        boost::beast::websocket::async_teardown(role, s.socket_, std::forward<Handler>(handler));
    }

private:
    boost::asio::ip::tcp::socket socket_;
    bool dropWrites_ = false;
};

// A session's WebSocket; permessage-deflate is never negotiated, so its code is left out.
using sessionWebSocket = boost::beast::websocket::stream<sessionSocket, false>;

} // namespace brevalo
