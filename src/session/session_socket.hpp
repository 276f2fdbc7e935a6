#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace brevalo {

// The connection under a session's WebSocket. Beast sends one frame at a time and waits for
// each; here no write ever waits for the client. What the socket does not take at once is
// kept and sent from the event loop, and the write completes at once. So a reply that Beast
// sends from its reading side, a pong or a close, never waits behind a data message that the
// client is slow to take, and the reading, and with it the client's input, never waits for
// the client's reading. The output pump waits instead (drained), so that a slow client slows
// its shell, not the server: at most one data message and the latest replies are ever kept.
//
// A pong that cannot start within a second is dropped; the client is alive, only busy. The
// rest is given up when the session ends, at most a second after (giveUpAfter).
//
// It also mends three of Beast's writes. Beast writes its own handshake answer and names
// itself in it with a Server header; the session sends an answer of its own, so while the
// handshake runs, this layer drops what Beast writes. Beast answers a close frame without a
// code with code 1000; the answer to such a close carries no code either. And Beast takes a
// frame's 64-bit length at its word, top bit and all, which RFC 6455 (5.2) keeps clear: past
// largestMessage it fails the connection as too big (1009), which this layer reports as the
// protocol error it is (1002).
class sessionSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // The WebSocket's read_message_max: 2^63 - 1 bytes on a 64-bit system, so a frame whose
    // length has its top bit set is refused at its header instead of awaited for ever. No
    // message comes near it (at 10 GB/s it would take 29 years), so Beast's "too big" means
    // that length, or a message made of frames that add up to one.
    static constexpr std::size_t largestMessage = std::numeric_limits<std::size_t>::max() >> 1;

    explicit sessionSocket(boost::asio::ip::tcp::socket socket);
    sessionSocket(sessionSocket&&) noexcept = default;
    ~sessionSocket();

    executor_type get_executor() noexcept;
    boost::asio::ip::tcp::socket& socket() noexcept;

    void dropWrites(bool drop) noexcept { dropWrites_ = drop; }
    // A close frame has arrived: the next close frame written is its answer, with the same
    // code, or empty when it carried none.
    void closeArrived(bool withCode) noexcept {
        answeringClose_ = true;
        emptyCloseAnswer_ = !withCode;
    }

    // Sends one text message as a single unmasked frame, beside Beast, whose own frames also
    // pass here whole: the session's data messages need none of Beast's write machinery, and
    // a keystroke's echo goes out without a turn of the event loop.
    boost::system::error_code sendText(std::string_view payload);

    // Whether everything written has gone out, or been given up.
    bool idle() const noexcept;
    boost::asio::awaitable<void> drained();

    // What has not gone out by then is given up, and the connection closed; nothing written
    // after that is taken.
    void giveUpAfter(std::chrono::steady_clock::duration limit);

    // Completes once the client has ended its side of the connection, or the connection has
    // failed, without reading what the client sent. Meanwhile the client is sent an empty pong
    // every second, so that a socket it has closed answers with a reset.
    boost::asio::awaitable<void> peerClosed();

    // Ends the connection: what is still on its way gets a second, then the sending side is
    // shut and the client's last bytes are read and dropped for a moment, so that no reset
    // overtakes the end of what was sent.
    boost::asio::awaitable<void> close();

    // The handshake is done in place, through these.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return socket().read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return socket().read_some(buffers);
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
        return socket().async_read_some(buffers, std::forward<Token>(token));
    }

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

    friend void beast_close_socket(sessionSocket& s) { s.shut(); }

    // Beast tears the connection down after the close frame. The sending side is shut once
    // that frame has gone out; the reading side is the session's to end.
    friend void teardown(boost::beast::role_type, sessionSocket& s, boost::system::error_code& ec) {
        s.shutWhenSent();
        ec = {};
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type, sessionSocket& s, Handler&& handler) {
        s.shutWhenSent();
        boost::asio::post(s.get_executor(), boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
    }

private:
    struct outbox;

    template <class ConstBuffers>
    boost::system::error_code write(const ConstBuffers& buffers) {
        if (dropWrites_) return {};
        if (emptyCloseAnswer_ && isCloseWithCode(buffers, 1000)) {
            emptyCloseAnswer_ = false;
            static constexpr unsigned char emptyClose[] = {0x88, 0x00};
            return send(boost::asio::buffer(emptyClose));
        }
        if (!answeringClose_ && isCloseWithCode(buffers, 1009)) {
            static constexpr unsigned char protocolError[] = {0x88, 0x02, 0x03, 0xea}; // 1002
            return send(boost::asio::buffer(protocolError));
        }
        return send(buffers);
    }

    // Sends what the socket takes now and keeps the rest.
    template <class ConstBuffers>
    boost::system::error_code send(const ConstBuffers& buffers) {
        if (auto refused = refusal()) return refused;
        unsigned char first = 0;
        boost::asio::buffer_copy(boost::asio::buffer(&first, 1), buffers);
        if (first == 0x88) closing(); // nothing may follow a close frame
        std::size_t sent = 0;
        if (idle()) {
            boost::system::error_code ec;
            sent = socket().write_some(buffers, ec);
            if (ec && ec != boost::asio::error::would_block) return fail(ec);
            if (sent == boost::asio::buffer_size(buffers)) return {};
        }
        boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
        rest.consume(sent);
        std::string bytes(boost::asio::buffer_size(rest), '\0');
        boost::asio::buffer_copy(boost::asio::buffer(bytes), rest);
        keep(std::move(bytes), first, sent > 0);
        return {};
    }

    static boost::asio::awaitable<void> sendKept(std::shared_ptr<outbox> out);
    boost::system::error_code refusal() const noexcept;
    boost::system::error_code fail(boost::system::error_code ec);
    void keep(std::string bytes, unsigned char firstByte, bool started);
    void closing() noexcept;
    void shutWhenSent();
    void shut() noexcept;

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

    // Shared with the task that sends what was kept, which may outlive this layer by a turn
    // of the event loop.
    std::shared_ptr<outbox> out_;
    bool dropWrites_ = false;
    bool answeringClose_ = false;
    bool emptyCloseAnswer_ = false;
};

// A session's WebSocket; permessage-deflate is never negotiated, so its code is left out.
using sessionWebSocket = boost::beast::websocket::stream<sessionSocket, false>;

} // namespace brevalo
