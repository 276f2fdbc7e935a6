#pragma once

#include "io/nothrow_awaitable.hpp"
#include "io/task_group.hpp"
#include "io/uninterrupted.hpp"
#include "io/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace brevalo {

// Writes a session's frames to its connection without ever waiting for the client. A frame goes
// to the socket at once; what the socket does not take is kept and sent, in order, by a task of
// the session's, and the write is done. So a reply that the reader sends, a pong or a close,
// never waits behind a data message that the client is slow to take, and reading the client,
// and with it the client's input, never waits for the client's reading. The
// output pump waits instead (drained), so that a slow client slows its shell, not the server: at
// most one data message and the latest replies are ever kept.
//
// A pong that cannot start within pongLimit is dropped: the client is alive, only busy, and
// only the latest ping needs its answer. Nothing is taken after a close frame.
class frameWriter {
public:
    using executor_type = tcpSocket::executor_type;

    // How long a pong may wait for the frames in front of it.
    static constexpr auto pongLimit = std::chrono::seconds(1);

    // Its tasks are started in tasks, which its owner joins before it goes.
    frameWriter(tcpSocket socket, taskGroup& tasks);
    ~frameWriter();
    frameWriter(const frameWriter&) = delete;
    frameWriter& operator=(const frameWriter&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcpSocket& socket() noexcept { return socket_; }

    // Sends bytes the caller has made whole, as the handshake's answer is, the way a data
    // message is sent. Each of these fails once the connection has failed, a close frame has
    // been written, the rest given up or the connection closed.
    template <class ConstBuffers>
    boost::system::error_code write(const ConstBuffers& bytes) {
        return send(bytes, kind::data);
    }

    // Sends one text message as a single unmasked frame: a keystroke's echo goes out without
    // a turn of the event loop.
    boost::system::error_code sendText(std::string_view payload);
    // The answer to a ping, with its payload (at most 125 bytes).
    boost::system::error_code sendPong(std::string_view payload);
    // A close frame with code and no reason, or with no payload for closeCode::noCode. Nothing
    // is taken after it.
    boost::system::error_code sendClose(std::uint16_t code);

    // Whether everything written has gone out, or been given up.
    bool idle() const noexcept { return frames_.empty(); }
    boost::asio::awaitable<void> drained();

    // What has not gone out by then is given up, and the connection closed; nothing written
    // after that is taken.
    void giveUpAfter(std::chrono::steady_clock::duration limit);

    // The sending side is shut once everything written has gone out.
    void shutWhenSent();
    // Closes the connection at once; what is kept is lost, and the writer's tasks end.
    void shut() noexcept;

    // Ends the connection: what is still on its way gets finishLimit, unless it has been given
    // a limit already; then the sending side is shut and the client's last bytes are read and
    // dropped for at most linger, so that no reset overtakes the end of what was sent.
    boost::asio::awaitable<void> close(std::chrono::steady_clock::duration finishLimit,
                                       std::chrono::milliseconds linger);

private:
    enum class kind { data, pong, close };

    struct frame {
        std::string bytes;
        bool pong; // not started yet, so it may still be dropped or replaced
        std::chrono::steady_clock::time_point kept;
    };

    // Sends one whole frame: what the socket takes now, and keeps the rest.
    template <class ConstBuffers>
    boost::system::error_code send(const ConstBuffers& frame, kind what) {
        if (auto refused = refusal()) return refused;
        if (what == kind::close) closeFrameWritten_ = true; // nothing may follow a close frame
        std::size_t sent = 0;
        if (idle()) {
            boost::system::error_code ec;
            if (auto room = unsentRoom(boost::asio::buffer_size(frame)); room > 0)
                sent = uninterrupted(
                    [&](auto& e) { return socket_.write_some(boost::beast::buffers_prefix(room, frame), e); }, ec);
            unsentAtMost_ += sent;
            if (ec && ec != boost::asio::error::would_block) return failed_ = ec;
            if (sent == boost::asio::buffer_size(frame)) return {};
        }
        boost::beast::buffers_suffix<ConstBuffers> rest(frame);
        rest.consume(sent);
        std::string bytes(boost::asio::buffer_size(rest), '\0');
        boost::asio::buffer_copy(boost::asio::buffer(bytes), rest);
        keep(std::move(bytes), what == kind::pong && sent == 0);
        return {};
    }

    boost::asio::awaitable<void> sendKept();
    boost::system::error_code refusal() const noexcept;
    std::size_t unsentRoom(std::size_t size) noexcept;
    void keep(std::string bytes, bool pong);

    tcpSocket socket_;
    std::size_t unsentLimit_ = 0;   // the socket's low-water mark for unsent bytes, if it has one
    std::size_t unsentCeiling_ = 0; // the mark it came with, the most it is set to
    std::size_t unsentAtMost_ = 0; // what the kernel may hold unsent: what it said, and what came since
    taskGroup& tasks_;
    std::list<frame> frames_; // the front is on its way while sent
    bool sending_ = false;    // a task sends what is kept
    wakeSignal sent_;         // for drained(): the last frame has gone
    // Made when a limit is first given; past it nothing is taken.
    std::unique_ptr<steadyTimer> deadline_;
    bool closeFrameWritten_ = false;
    bool closing_ = false;
    bool shutWhenSent_ = false;
    boost::system::error_code failed_;
};

} // namespace brevalo
