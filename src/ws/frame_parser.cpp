#include "ws/frame_parser.hpp"

#include <algorithm>
#include <cstring>

namespace brevalo {

namespace {

// The opcodes of RFC 6455 5.2.
namespace opcode {
constexpr unsigned char continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa;
} // namespace opcode

bool isControl(unsigned char code) { return (code & 0x8) != 0; }

// Applies the client's mask to bytes that continue the payload at maskAt, a word at a time
// where it can: a paste of 160 MiB is unmasked as it comes.
void unmask(unsigned char* bytes, std::size_t size, const std::array<unsigned char, 4>& key, std::size_t& maskAt) {
    std::size_t i = 0;
    if (size >= 8) {
        unsigned char rotated[8];
        for (std::size_t k = 0; k < 8; ++k) rotated[k] = key[(maskAt + k) % 4];
        std::uint64_t word;
        std::memcpy(&word, rotated, 8);
        for (; i + 8 <= size; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, bytes + i, 8);
            v ^= word;
            std::memcpy(bytes + i, &v, 8);
        }
    }
    for (; i < size; ++i) bytes[i] ^= key[(maskAt + i) % 4];
    maskAt = (maskAt + size) % 4;
}

// The codes a close frame may carry (RFC 6455 7.4): 1004-1006 and 1014-2999 are reserved
// and 1005 and 1006 never go on the wire. Above 4999 the RFC says nothing, and they are
// answered as they came.
bool isCloseCode(std::uint16_t code) {
    if (code < 1000 || (code >= 1004 && code <= 1006)) return false;
    return !(code >= 1014 && code <= 2999);
}

} // namespace

bool utf8Check::take(const unsigned char* bytes, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size;) {
        if (needed_ > 0) {
            const unsigned char b = bytes[i++];
            if (b < least_ || b > most_) return false;
            least_ = 0x80, most_ = 0xbf;
            --needed_;
            continue;
        }
        // Text is mostly ASCII: eight bytes at a time while no top bit is set.
        for (std::uint64_t word; i + 8 <= size; i += 8) {
            std::memcpy(&word, bytes + i, 8);
            if ((word & 0x8080808080808080u) != 0) break;
        }
        if (i == size) break;
        const unsigned char b = bytes[i++];
        if (b < 0x80) continue;
        if (b >= 0xc2 && b <= 0xdf) needed_ = 1;
        else if (b >= 0xe0 && b <= 0xef) needed_ = 2;
        else if (b >= 0xf0 && b <= 0xf4) needed_ = 3;
        else return false;
        least_ = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
        most_ = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
    }
    return true;
}

std::string_view frameParser::control() const noexcept {
    return {reinterpret_cast<const char*>(control_.data()), controlSize_};
}

// The first two bytes of a frame are in: a code to fail with, or 0 when they may start one.
std::uint16_t frameParser::startFrame() noexcept {
    const unsigned char first = header_[0], second = header_[1];
    final_ = (first & 0x80) != 0;
    opcode_ = first & 0x0f;
    const unsigned length = second & 0x7f;
    // No extension is negotiated, so the reserved bits stay clear; and every client masks.
    if ((first & 0x70) != 0 || (second & 0x80) == 0) return closeCode::protocolError;
    switch (opcode_) {
    case opcode::continuation:
        if (!inMessage_) return closeCode::protocolError;
        break;
    case opcode::text:
    case opcode::binary:
        if (inMessage_) return closeCode::protocolError; // a message interrupted by another
        break;
    case opcode::close:
    case opcode::ping:
    case opcode::pong:
        // Control frames may come between fragments, but are never fragmented themselves.
        if (!final_ || length > 125) return closeCode::protocolError;
        break;
    default:
        return closeCode::protocolError;
    }
    headerNeeded_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + mask_.size();
    return 0;
}

// The whole header is in: its length, in as few bytes as it fits (5.2), and the mask.
std::uint16_t frameParser::takeLength() noexcept {
    const std::size_t lengthBytes = headerNeeded_ - 2 - mask_.size();
    std::uint64_t length = header_[1] & 0x7f;
    if (lengthBytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | header_[2 + i];
        const std::uint64_t shortest = lengthBytes == 2 ? 126 : 0x10000;
        if (length < shortest || length > largestMessage) return closeCode::protocolError;
    }
    std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(2 + lengthBytes), mask_.size(), mask_.begin());
    maskAt_ = 0;
    left_ = length;
    if (isControl(opcode_)) {
        controlSize_ = 0;
        return 0;
    }
    if (opcode_ != opcode::continuation) {
        inMessage_ = true;
        text_ = opcode_ == opcode::text;
        messageSize_ = 0;
        utf8_ = {};
    }
    if (length > largestMessage - messageSize_) return closeCode::protocolError;
    messageSize_ += length;
    return 0;
}

// A frame's payload is all in: what it means, and the next header is awaited.
frameParser::event frameParser::frameEnd() noexcept {
    inHeader_ = true;
    headerSize_ = 0;
    headerNeeded_ = 2;
    switch (opcode_) {
    case opcode::ping:
        return event::ping;
    case opcode::pong:
        return event::needMore; // unasked, or an answer to no ping of ours: both are fine
    case opcode::close: {
        if (controlSize_ == 0) return event::closed; // without a code
        const auto code = static_cast<std::uint16_t>(control_[0] << 8 | control_[1]);
        utf8Check reason;
        if (controlSize_ == 1 || !isCloseCode(code) || !reason.take(control_.data() + 2, controlSize_ - 2) ||
            !reason.complete()) {
            closeCode_ = closeCode::protocolError;
            return event::failed;
        }
        closeCode_ = code;
        return event::closed;
    }
    default:
        if (!final_) return event::needMore;
        inMessage_ = false;
        if (text_ && !utf8_.complete()) {
            closeCode_ = closeCode::invalidText;
            return event::failed;
        }
        return event::messageEnd;
    }
}

frameParser::step frameParser::end(event what, std::size_t taken, std::size_t payload) noexcept {
    if (what == event::closed || what == event::failed) ending_ = what;
    return {what, taken, payload};
}

frameParser::step frameParser::parse(unsigned char* out, const unsigned char* in, std::size_t size) noexcept {
    if (ending_ != event::needMore) return {ending_, 0, 0};
    std::size_t taken = 0, payload = 0;
    auto fail = [&](std::uint16_t code) {
        closeCode_ = code;
        return end(event::failed, taken, payload);
    };
    for (;;) {
        if (inHeader_) {
            while (headerSize_ < headerNeeded_ && taken < size) header_[headerSize_++] = in[taken++];
            if (headerSize_ < headerNeeded_) return {event::needMore, taken, payload};
            if (headerSize_ == 2) {
                if (auto code = startFrame()) return fail(code);
                continue;
            }
            if (auto code = takeLength()) return fail(code);
            inHeader_ = false;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - taken));
        if (isControl(opcode_)) {
            std::copy_n(in + taken, n, control_.begin() + static_cast<std::ptrdiff_t>(controlSize_));
            unmask(control_.data() + controlSize_, n, mask_, maskAt_);
            controlSize_ += n;
        } else {
            std::memmove(out + payload, in + taken, n);
            unmask(out + payload, n, mask_, maskAt_);
            if (text_ && !utf8_.take(out + payload, n)) {
                taken += n;
                return fail(closeCode::invalidText);
            }
            payload += n;
        }
        taken += n;
        left_ -= n;
        if (left_ > 0) return {event::needMore, taken, payload};
        if (auto what = frameEnd(); what != event::needMore) return end(what, taken, payload);
    }
}

} // namespace brevalo
