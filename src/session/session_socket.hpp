#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <iterator>

namespace brevalo {

// The connection under a session's WebSocket, which mends two of Beast's writes. Beast
// writes its own handshake answer and always names itself in it with a Server header; the
// session sends an answer of its own, so while the handshake runs, this layer drops what
// Beast writes. And Beast answers a close frame without a code with code 1000; the answer
// to such a close carries no code either.
class sessionSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit sessionSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    void dropWrites(bool drop) noexcept { dropWrites_ = drop; }
    // A close frame without a code has arrived: the next close frame written, its answer,
    // goes out empty.
    void answerCloseWithoutCode() noexcept { emptyCloseAnswer_ = true; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                if (dropWrites_) {
                    auto size = boost::asio::buffer_size(buffers);
                    boost::asio::post(socket_.get_executor(),
                                      boost::asio::append(std::move(handler), boost::system::error_code{}, size));
                } else if (emptyCloseAnswer_ && isCloseWithNormalCode(buffers)) {
                    emptyCloseAnswer_ = false;
                    auto size = boost::asio::buffer_size(buffers);
                    static constexpr unsigned char emptyClose[] = {0x88, 0x00};
                    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
                    boost::asio::async_write(
                        socket_, boost::asio::buffer(emptyClose),
                        boost::asio::bind_executor(executor, [handler = std::move(handler), size](
                                                                 boost::system::error_code ec, std::size_t) mutable {
                            std::move(handler)(ec, ec ? 0 : size);
                        }));
                } else {
                    socket_.async_write_some(buffers, std::move(handler));
                }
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
    // The frame Beast answers with: a final close frame, unmasked, carrying code 1000 only.
    template <class ConstBuffers>
    static bool isCloseWithNormalCode(const ConstBuffers& buffers) {
        static constexpr unsigned char normalClose[] = {0x88, 0x02, 0x03, 0xe8};
        unsigned char frame[sizeof normalClose];
        return boost::asio::buffer_size(buffers) == sizeof frame &&
               boost::asio::buffer_copy(boost::asio::buffer(frame), buffers) == sizeof frame &&
               std::equal(std::begin(frame), std::end(frame), std::begin(normalClose));
    }

    boost::asio::ip::tcp::socket socket_;
    bool dropWrites_ = false;
    bool emptyCloseAnswer_ = false;
};

// A session's WebSocket; permessage-deflate is never negotiated, so its code is left out.
using sessionWebSocket = boost::beast::websocket::stream<sessionSocket, false>;

} // namespace brevalo
