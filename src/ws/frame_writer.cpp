#include "ws/frame_writer.hpp"

#include "io/graceful_close.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <iterator>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

frameWriter::frameWriter(tcp::socket socket)
    : socket_(std::move(socket)), kept_(socket_.get_executor()), sent_(socket_.get_executor()),
      deadline_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
    // Writes are tried at once and never wait.
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

frameWriter::~frameWriter() { shut(); }

asio::awaitable<void> frameWriter::run() { co_await (sendKept() && giveUpAtDeadline()); }

asio::awaitable<void> frameWriter::sendKept() {
    for (;;) {
        while (frames_.empty()) {
            if (closing_) co_return;
            co_await kept_.wait();
        }
        auto& front = frames_.front();
        if (front.pong && std::chrono::steady_clock::now() - front.kept > pongLimit) {
            frames_.pop_front();
        } else {
            front.pong = false;
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(front.bytes), nothrowAwaitable);
            frames_.pop_front();
            if (ec) {
                failed_ = ec;
                frames_.clear();
            }
        }
        if (frames_.empty()) {
            error_code ignored;
            if (shutWhenSent_ && !failed_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
            sent_.notify();
        }
    }
}

asio::awaitable<void> frameWriter::giveUpAtDeadline() {
    // The timer's wait also ends when a limit is given, or the connection closed: only the
    // deadline's passing counts.
    while (deadline_.expiry() > asio::steady_timer::clock_type::now()) {
        co_await deadline_.async_wait(nothrowAwaitable);
        if (closing_ && idle()) co_return;
    }
    // From now on nothing more is taken, so that nothing written later can wait either.
    givenUp_ = true;
    error_code ignored;
    if (!frames_.empty()) socket_.close(ignored); // the frame on its way fails, and sending stops
}

asio::awaitable<void> frameWriter::drained() {
    while (!frames_.empty()) co_await sent_.wait();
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
    return write(frame);
}

error_code frameWriter::refusal() const noexcept {
    if (failed_) return failed_;
    if (closeFrameWritten_ || givenUp_ || shutWhenSent_ || closing_) return asio::error::shut_down;
    return {};
}

void frameWriter::keep(std::string bytes, unsigned char firstByte, bool started) {
    const bool pong = !started && (firstByte & 0x0f) == 0x0a;
    const auto now = std::chrono::steady_clock::now();
    // Only the latest ping needs its answer; the frame in front may be on its way and stays.
    if (pong) {
        for (auto f = std::next(frames_.begin(), frames_.empty() ? 0 : 1); f != frames_.end(); ++f) {
            if (!f->pong) continue;
            *f = {std::move(bytes), true, now};
            return;
        }
    }
    frames_.push_back({std::move(bytes), pong, now});
    kept_.notify();
}

void frameWriter::giveUpAfter(std::chrono::steady_clock::duration limit) { deadline_.expires_after(limit); }

void frameWriter::shutWhenSent() {
    shutWhenSent_ = true;
    error_code ignored;
    if (idle()) socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void frameWriter::shut() noexcept {
    error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> frameWriter::close(std::chrono::steady_clock::duration finishLimit, std::chrono::milliseconds linger) {
    closing_ = true;
    kept_.notify();
    if (!idle()) {
        if (deadline_.expiry() == asio::steady_timer::time_point::max()) giveUpAfter(finishLimit);
        co_await drained();
    }
    deadline_.cancel();
    co_await closeGracefully(socket_, linger);
}

} // namespace brevalo
