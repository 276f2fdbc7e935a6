#include "ws/frame_writer.hpp"

#include "io/graceful_close.hpp"
#include "ws/close_code.hpp"
#include "ws/tcp_state.hpp"

#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <tuple>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

frameWriter::frameWriter(tcpSocket socket, taskGroup& tasks)
    : socket_(std::move(socket)), tasks_(tasks) {
    // Writes are tried at once and never wait.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    int limit = 0;
    socklen_t size = sizeof limit;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &size) == 0 && limit > 0 &&
        limit < std::numeric_limits<int>::max())
        unsentLimit_ = unsentCeiling_ = static_cast<std::size_t>(limit);
}

// The kernel looks at the low-water mark only when a write needs a new segment: one that fits
// the last segment not sent yet goes into it, and that segment grows to 64 KB, four times the
// mark (a backed-up connection held 36-41 KB unsent, and at 2 Mbit/s each 16 KB more is 65 ms
// more before a Ctrl-C's end). So a frame is written only as far as the mark, and the rest
// waits for the socket to be writable, which it is once less than half the mark is unsent.
// The kernel is asked what waits unsent only when what was written since it last said could
// reach the mark: a keystroke's echo costs no more system calls than it did.
//
// And the mark follows the path: what it delivers in 20 ms, between 4 KiB and the mark the
// socket came with. A fast path keeps all of that to be sent as acknowledgements return, and
// a slow one holds less than it would send in the time a refill takes anyway. At 2 Mbit/s,
// against 16 KiB, a Ctrl-C's end came 231 ms after it instead of 255, a keystroke typed into a
// flood was echoed after 294 ms instead of 341, and the flood kept the link as full.
std::size_t frameWriter::unsentRoom(std::size_t size) noexcept {
    if (unsentLimit_ == 0 || unsentAtMost_ + size <= unsentLimit_) return size;
    auto state = tcpStateOf(socket_.native_handle());
    if (!state) return size;
    unsentAtMost_ = state->unsent;
    if (state->deliveryRate > 0) {
        constexpr std::uint64_t least = 4 * 1024;
        const auto wanted = std::clamp<std::uint64_t>(state->deliveryRate / 50, least, unsentCeiling_);
        // Set again only when it has moved by a quarter or more.
        int mark = static_cast<int>(wanted);
        if ((wanted * 5 < unsentLimit_ * 4 || wanted * 4 > unsentLimit_ * 5) &&
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) == 0)
            unsentLimit_ = wanted;
    }
    return unsentAtMost_ >= unsentLimit_ ? 0 : std::min(size, unsentLimit_ - unsentAtMost_);
}

frameWriter::~frameWriter() { shut(); }

// Sends the kept frames in order until none is left or the connection fails. Each waits for
// the socket to be writable first: a write tried at once would go into the kernel's last
// segment, past the mark; and a pong that has waited too long by then is dropped.
asio::awaitable<void> frameWriter::sendKept() {
    while (!frames_.empty()) {
        auto [ec] = co_await socket_.async_wait(tcpSocket::wait_write);
        auto& front = frames_.front();
        if (!ec && front.pong && std::chrono::steady_clock::now() - front.kept > pongLimit) {
            frames_.pop_front();
            continue;
        }
        front.pong = false;
        std::size_t n = 0;
        if (!ec) std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(front.bytes));
        unsentAtMost_ += n;
        frames_.pop_front();
        if (ec) {
            failed_ = ec;
            frames_.clear();
        }
    }
    sending_ = false;
    error_code ignored;
    if (shutWhenSent_ && !failed_) socket_.shutdown(tcpSocket::shutdown_send, ignored);
    sent_.notify();
}

asio::awaitable<void> frameWriter::drained() {
    while (!frames_.empty()) co_await sent_.wait();
}

error_code frameWriter::sendPong(std::string_view payload) {
    const std::array<unsigned char, 2> header{0x8a, static_cast<unsigned char>(std::min<std::size_t>(payload.size(), 125))};
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(payload.substr(0, header[1]))};
    return send(frame, kind::pong);
}

error_code frameWriter::sendClose(std::uint16_t code) {
    const bool withCode = code != closeCode::noCode;
    const std::array<unsigned char, 4> frame{0x88, static_cast<unsigned char>(withCode ? 2 : 0),
                                             static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
    return send(asio::buffer(frame.data(), withCode ? 4 : 2), kind::close);
}

error_code frameWriter::sendText(std::string_view payload) {
    // RFC 6455's frame header: FIN and the text opcode, then the length in 7 bits, or 126 and
    // 16 bits, or 127 and 64 bits, most significant byte first; a server does not mask.
    std::array<unsigned char, 10> header{0x81};
    std::size_t headerSize = 2;
    const std::uint64_t size = payload.size();
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
    } else {
        const int lengthBytes = size <= 0xffff ? 2 : 8;
        header[1] = lengthBytes == 2 ? 126 : 127;
        for (int i = 0; i < lengthBytes; ++i)
            header[2 + i] = static_cast<unsigned char>(size >> (8 * (lengthBytes - 1 - i)));
        headerSize += static_cast<std::size_t>(lengthBytes);
    }
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), headerSize), asio::buffer(payload)};
    return send(frame, kind::data);
}

error_code frameWriter::refusal() const noexcept {
    if (failed_) return failed_;
    // From the deadline on nothing more is taken, so that nothing written later can wait either.
    const bool givenUp = deadline_ && deadline_->expiry() <= steadyTimer::clock_type::now();
    if (closeFrameWritten_ || givenUp || shutWhenSent_ || closing_) return asio::error::shut_down;
    return {};
}

void frameWriter::keep(std::string bytes, bool pong) {
    const auto now = std::chrono::steady_clock::now();
    // Only the latest ping needs its answer: a pong not started yet gives way to it.
    if (pong) {
        for (auto f = frames_.begin(); f != frames_.end(); ++f) {
            if (!f->pong) continue;
            *f = {std::move(bytes), true, now};
            return;
        }
    }
    frames_.push_back({std::move(bytes), pong, now});
    if (!sending_) {
        sending_ = true;
        tasks_.start(get_executor(), sendKept());
    }
}

void frameWriter::giveUpAfter(std::chrono::steady_clock::duration limit) {
    if (!deadline_) deadline_ = std::make_unique<steadyTimer>(get_executor());
    deadline_->expires_after(limit); // a wait for an earlier limit ends, aborted
    deadline_->async_wait(tasks_.joined([this](error_code ec) {
        // Aborted when the limit moves, or the connection closes or is shut.
        if (ec || idle()) return;
        error_code ignored;
        socket_.close(ignored); // the frame on its way fails, and sending stops
    }));
}

void frameWriter::shutWhenSent() {
    shutWhenSent_ = true;
    error_code ignored;
    if (idle()) socket_.shutdown(tcpSocket::shutdown_send, ignored);
}

void frameWriter::shut() noexcept {
    if (deadline_) deadline_->cancel();
    error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> frameWriter::close(std::chrono::steady_clock::duration finishLimit, std::chrono::milliseconds linger) {
    closing_ = true;
    if (!idle()) {
        if (!deadline_) giveUpAfter(finishLimit);
        co_await drained();
    }
    if (deadline_) deadline_->cancel();
    co_await closeGracefully(socket_, linger);
}

} // namespace brevalo
