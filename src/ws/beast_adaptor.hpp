#pragma once

#include "ws/frame_writer.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace brevalo {

// The layer under a session's Beast WebSocket stream. Reads go to the socket; every write goes
// through the session's frame writer, which never waits for the client: Beast writes a pong or a
// close reply from its reading side, and its read waits for that write before it goes on.
//
// It also mends three of Beast's writes, by their bytes:
// - Beast writes its own handshake answer and names itself in it with a Server header; the
//   session sends an answer of its own, so while the handshake runs, what Beast writes is
//   dropped (dropWrites).
// - Beast answers a close frame without a code with code 1000, 88 02 03 e8; the answer to such a
//   close carries no code either, 88 00.
// - Beast takes a frame's 64-bit length at its word, top bit and all, which RFC 6455 (5.2) keeps
//   clear: past largestMessage it fails the connection as too big, 88 02 03 f1 (1009), which is
//   sent as the protocol error it is, 88 02 03 ea (1002). A close answering the client's own
//   close with 1009 is left alone.
class beastAdaptor {
public:
    using executor_type = frameWriter::executor_type;

    // The WebSocket's read_message_max: 2^63 - 1 bytes on a 64-bit system, so a frame whose
    // length has its top bit set is refused at its header instead of awaited for ever. No
    // message comes near it (at 10 GB/s it would take 29 years), so Beast's "too big" means
    // that length, or a message made of frames that add up to one.
    static constexpr std::size_t largestMessage = std::numeric_limits<std::size_t>::max() >> 1;

    explicit beastAdaptor(frameWriter& writer) noexcept : writer_(&writer) {}

    executor_type get_executor() noexcept { return writer_->get_executor(); }
    frameWriter& writer() noexcept { return *writer_; }

    void dropWrites(bool drop) noexcept { dropWrites_ = drop; }
    // A close frame has arrived: the next close frame written is its answer, with the same
    // code, or empty when it carried none.
    void closeArrived(bool withCode) noexcept {
        answeringClose_ = true;
        emptyCloseAnswer_ = !withCode;
    }

    // The handshake is done in place, through these.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return writer_->socket().read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return writer_->socket().read_some(buffers);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        ec = write(buffers);
        return ec ? 0 : boost::asio::buffer_size(buffers);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        auto n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return writer_->socket().async_read_some(buffers, std::forward<Token>(token));
    }

    // The frame is written, or kept, at once; Beast hears so on the next turn of the loop.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                auto size = boost::asio::buffer_size(buffers);
                auto ec = write(buffers);
                boost::asio::post(get_executor(), boost::asio::append(std::move(handler), ec, ec ? 0 : size));
            },
            token, buffers);
    }

    friend void beast_close_socket(beastAdaptor& s) { s.writer_->shut(); }

    // Beast tears the connection down after the close frame. The sending side is shut once
    // that frame has gone out; the reading side is the session's to end.
    friend void teardown(boost::beast::role_type, beastAdaptor& s, boost::system::error_code& ec) {
        s.writer_->shutWhenSent();
        ec = {};
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type, beastAdaptor& s, Handler&& handler) {
        s.writer_->shutWhenSent();
        boost::asio::post(s.get_executor(), boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
    }

private:
    template <class ConstBuffers>
    boost::system::error_code write(const ConstBuffers& buffers) {
        if (dropWrites_) return {};
        if (emptyCloseAnswer_ && isCloseWithCode(buffers, 1000)) {
            emptyCloseAnswer_ = false;
            static constexpr unsigned char emptyClose[] = {0x88, 0x00};
            return writer_->write(boost::asio::buffer(emptyClose));
        }
        if (!answeringClose_ && isCloseWithCode(buffers, 1009)) {
            static constexpr unsigned char protocolError[] = {0x88, 0x02, 0x03, 0xea};
            return writer_->write(boost::asio::buffer(protocolError));
        }
        return writer_->write(buffers);
    }

    // Whether buffers hold a final close frame, unmasked, carrying code and no reason, as
    // Beast writes to answer a close or to fail the connection.
    template <class ConstBuffers>
    static bool isCloseWithCode(const ConstBuffers& buffers, std::uint16_t code) {
        const unsigned char expected[] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                          static_cast<unsigned char>(code & 0xff)};
        unsigned char frame[sizeof expected];
        return boost::asio::buffer_size(buffers) == sizeof frame &&
               boost::asio::buffer_copy(boost::asio::buffer(frame), buffers) == sizeof frame &&
               std::equal(std::begin(frame), std::end(frame), std::begin(expected));
    }

    frameWriter* writer_;
    bool dropWrites_ = false;
    bool answeringClose_ = false;
    bool emptyCloseAnswer_ = false;
};

// A session's WebSocket; permessage-deflate is never negotiated, so its code is left out.
using sessionWebSocket = boost::beast::websocket::stream<beastAdaptor, false>;

} // namespace brevalo
