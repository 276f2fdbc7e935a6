#include "session/session_socket.hpp"

#include "io/graceful_close.hpp"
#include "io/unique_fd.hpp"
#include "session/wake_up.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <sys/epoll.h>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// How long a pong may wait for the frame in front of it.
constexpr auto pongLimit = std::chrono::seconds(1);

// How long what is still on its way may take once the session ends.
constexpr auto finishLimit = std::chrono::seconds(1);

// How often a client that is not read is asked, in effect, whether its socket is still open.
constexpr auto probeInterval = std::chrono::seconds(1);

} // namespace

// What was written but has not gone out yet, frame by frame, in order.
struct sessionSocket::outbox {
    struct frame {
        std::string bytes;
        bool pong; // not started yet, so it may still be dropped
        std::chrono::steady_clock::time_point kept;
    };

    explicit outbox(tcp::socket s) : socket(std::move(s)), changed(socket.get_executor()), deadline(socket.get_executor()) {}

    tcp::socket socket;
    std::list<frame> frames; // the front is on its way while sending
    bool sending = false;
    bool closeFrameSent = false;
    bool shutWhenSent = false;
    bool givenUp = false;
    error_code failed;
    wakeUp changed;
    asio::steady_timer deadline;

    void shutSendingSide() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

// Sends the kept frames in order until none is left or the connection fails.
asio::awaitable<void> sessionSocket::sendKept(std::shared_ptr<outbox> out) {
    while (!out->frames.empty()) {
        auto& front = out->frames.front();
        if (front.pong && std::chrono::steady_clock::now() - front.kept > pongLimit) {
            out->frames.pop_front();
            continue;
        }
        front.pong = false;
        auto [ec, n] = co_await asio::async_write(out->socket, asio::buffer(front.bytes), token);
        out->frames.pop_front();
        if (ec) {
            out->failed = ec;
            out->frames.clear();
        }
    }
    out->sending = false;
    if (out->shutWhenSent && !out->failed) out->shutSendingSide();
    out->changed.notify();
}

sessionSocket::sessionSocket(tcp::socket socket) : out_(std::make_shared<outbox>(std::move(socket))) {
    // Writes are tried at once and never wait.
    error_code ignored;
    out_->socket.non_blocking(true, ignored);
}

sessionSocket::~sessionSocket() {
    if (out_) shut();
}

sessionSocket::executor_type sessionSocket::get_executor() noexcept { return out_->socket.get_executor(); }

tcp::socket& sessionSocket::socket() noexcept { return out_->socket; }

bool sessionSocket::idle() const noexcept { return out_->frames.empty(); }

asio::awaitable<void> sessionSocket::drained() {
    auto out = out_;
    while (!out->frames.empty()) co_await out->changed.wait();
}

error_code sessionSocket::sendText(std::string_view payload) {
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
    return send(frame);
}

error_code sessionSocket::refusal() const noexcept {
    if (out_->failed) return out_->failed;
    if (out_->closeFrameSent || out_->givenUp || out_->shutWhenSent) return asio::error::shut_down;
    return {};
}

error_code sessionSocket::fail(error_code ec) {
    out_->failed = ec;
    return ec;
}

void sessionSocket::keep(std::string bytes, unsigned char firstByte, bool started) {
    const bool pong = !started && (firstByte & 0x0f) == 0x0a;
    const auto now = std::chrono::steady_clock::now();
    // Only the latest ping needs its answer; the one in front is on its way and stays.
    if (pong) {
        for (auto f = std::next(out_->frames.begin(), out_->frames.empty() ? 0 : 1); f != out_->frames.end(); ++f) {
            if (!f->pong) continue;
            *f = {std::move(bytes), true, now};
            return;
        }
    }
    out_->frames.push_back({std::move(bytes), pong, now});
    if (!out_->sending) {
        out_->sending = true;
        asio::co_spawn(get_executor(), sendKept(out_), asio::detached);
    }
}

void sessionSocket::closing() noexcept { out_->closeFrameSent = true; }

void sessionSocket::shutWhenSent() {
    out_->shutWhenSent = true;
    if (idle()) out_->shutSendingSide();
}

void sessionSocket::shut() noexcept {
    error_code ignored;
    out_->deadline.cancel();
    out_->socket.close(ignored);
}

void sessionSocket::giveUpAfter(std::chrono::steady_clock::duration limit) {
    out_->deadline.expires_after(limit);
    out_->deadline.async_wait([out = out_](error_code ec) {
        if (ec) return;
        // From now on nothing more is taken, so that nothing written later can wait either.
        out->givenUp = true;
        if (out->frames.empty()) return;
        error_code ignored;
        out->socket.close(ignored); // the frame on its way fails, and sending stops
    });
}

asio::awaitable<void> sessionSocket::peerClosed() {
    using namespace asio::experimental::awaitable_operators;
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
    auto executor = get_executor();
    uniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{};
    interest.events = EPOLLRDHUP;
    if (!set || ::epoll_ctl(set.get(), EPOLL_CTL_ADD, socket().native_handle(), &interest) != 0) {
        co_await socket().async_wait(tcp::socket::wait_error, token);
        co_return;
    }
    asio::posix::stream_descriptor watch(executor, set.release());
    asio::steady_timer nextProbe(executor);
    for (bool probe = true;;) {
        if (probe) {
            // Output that waits for the client needs none: a socket closed with bytes it has
            // not read resets the connection by itself. Nor may one displace a ping's answer.
            static constexpr unsigned char emptyPong[] = {0x8a, 0x00};
            if (idle()) send(asio::buffer(emptyPong));
            nextProbe.expires_after(probeInterval);
        }
        auto woke = co_await (watch.async_wait(asio::posix::descriptor_base::wait_read, token) ||
                              nextProbe.async_wait(token));
        probe = woke.index() == 1;
        if (probe) continue;
        // A wake-up is only a hint: readiness of a descriptor closed a moment before can
        // reach this one. The set itself says whether the client has really gone.
        auto [ec] = std::get<0>(woke);
        epoll_event ready{};
        if (ec || ::epoll_wait(watch.native_handle(), &ready, 1, 0) > 0) co_return;
    }
}

asio::awaitable<void> sessionSocket::close() {
    auto out = out_;
    if (!out->frames.empty()) {
        if (out->deadline.expiry() <= std::chrono::steady_clock::now()) giveUpAfter(finishLimit);
        co_await drained();
    }
    out->deadline.cancel();
    co_await closeGracefully(out->socket);
}

} // namespace brevalo
