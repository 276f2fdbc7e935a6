#include "ws/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace brevalo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The most read at once while a frame's header is awaited: a keystroke's message and a few
// behind it. Within a frame's payload no more is read than the frame holds, so what is read
// past a message's end is never more than this.
constexpr std::size_t headerRead = 4096;

} // namespace

asio::awaitable<std::tuple<error_code, std::size_t>> frameReader::readSome(asio::mutable_buffer buffer) {
    messageDone_ = false;
    if (buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    auto* const out = static_cast<unsigned char*>(buffer.data());
    std::size_t payload = 0;
    while (payload == 0 && !messageDone_) {
        // The bytes to take apart go where the payload goes, which is taken apart in place.
        auto* const in = out;
        std::size_t size = 0;
        if (!ahead_.empty()) {
            size = std::min(ahead_.size(), buffer.size());
            std::memcpy(in, ahead_.data(), size);
            ahead_.erase(0, size);
        } else {
            const auto inFrame = parser_.framePayloadLeft();
            const auto most = inFrame > 0 ? std::min<std::uint64_t>(inFrame, buffer.size()) : std::min(headerRead, buffer.size());
            auto [ec, n] = co_await connection_.socket().async_read_some(asio::buffer(in, static_cast<std::size_t>(most)));
            if (ec) co_return std::tuple{ec, std::size_t{0}};
            size = n;
        }
        for (std::size_t at = 0;;) {
            const auto step = parser_.parse(out + payload, in + at, size - at);
            at += step.taken;
            payload += step.payload;
            using event = frameParser::event;
            if (step.what == event::ping) {
                connection_.sendPong(parser_.control());
                continue;
            }
            if (step.what == event::closed || step.what == event::failed) {
                // The client's close is answered with its code, and a failure is said with its
                // own; either way nothing more is sent or read.
                connection_.sendClose(parser_.closeCode());
                connection_.shutWhenSent();
                co_return std::tuple{step.what == event::closed ? error_code(asio::error::eof)
                                                                : error_code(asio::error::connection_aborted),
                                     std::size_t{0}};
            }
            if (step.what == event::messageEnd) {
                messageDone_ = true;
                ahead_.insert(0, reinterpret_cast<const char*>(in + at), size - at);
            }
            break;
        }
    }
    co_return std::tuple{error_code{}, payload};
}

} // namespace brevalo
