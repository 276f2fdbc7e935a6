#pragma once

#include "ws/close_code.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace brevalo {

// Whether bytes, arriving a piece at a time, are UTF-8 so far; complete() once no character
// waits for its rest.
class utf8Check {
public:
    bool take(const unsigned char* bytes, std::size_t size) noexcept;
    bool complete() const noexcept { return needed_ == 0; }

private:
    unsigned needed_ = 0;         // continuation bytes still to come
    unsigned char least_ = 0x80;  // the range of the next one: narrower after E0, ED, F0 and F4,
    unsigned char most_ = 0xbf;   // which would start overlong forms, surrogates or past U+10FFFF
};

// Takes a client's frames apart (RFC 6455 5), in place and a piece at a time, however the
// bytes arrive: the payload of data messages, unmasked, and their ends; each ping, with its
// payload, for an answer; the close frame; and the first byte that breaks the protocol. It
// owns no buffer but the few bytes of a header or a control frame that straddle two pieces.
class frameParser {
public:
    // A 64-bit length keeps its top bit clear (5.2), and a message may not outgrow one: past
    // it, which no paste comes near (at 10 GB/s it would take 29 years), the client broke
    // the protocol, and a server that took the length at its word would wait for ever.
    static constexpr std::uint64_t largestMessage = std::numeric_limits<std::uint64_t>::max() >> 1;

    enum class event {
        needMore,   // every byte given has been taken
        messageEnd, // the message is complete: the next byte starts a new one
        ping,       // control() is its payload
        closed,     // the client's close frame: closeCode() is its code, or noCode
        failed,     // the client broke the protocol: closeCode() is the code to close with
    };
    struct step {
        event what;
        std::size_t taken;   // of the bytes given
        std::size_t payload; // bytes of payload written to out
    };

    // Takes bytes from in until an event, writing the message's payload to out, which may be
    // in itself or lie before it. After closed or failed, nothing more is taken.
    step parse(unsigned char* out, const unsigned char* in, std::size_t size) noexcept;

    std::string_view control() const noexcept;
    std::uint16_t closeCode() const noexcept { return closeCode_; }
    // The bytes of payload left in the frame being read; 0 between frames.
    std::uint64_t framePayloadLeft() const noexcept { return inHeader_ ? 0 : left_; }

private:
    std::uint16_t startFrame() noexcept;
    std::uint16_t takeLength() noexcept;
    event frameEnd() noexcept;
    step end(event what, std::size_t taken, std::size_t payload) noexcept;

    // The frame being read.
    std::array<unsigned char, 14> header_{};
    std::size_t headerSize_ = 0;
    std::size_t headerNeeded_ = 2;
    bool inHeader_ = true;
    unsigned char opcode_ = 0;
    bool final_ = false;
    std::uint64_t left_ = 0;
    std::array<unsigned char, 4> mask_{};
    std::size_t maskAt_ = 0;
    // The message being read, of one frame or of fragments.
    bool inMessage_ = false;
    bool text_ = false;
    std::uint64_t messageSize_ = 0;
    utf8Check utf8_;
    // A control frame's payload, at most 125 bytes.
    std::array<unsigned char, 125> control_{};
    std::size_t controlSize_ = 0;
    event ending_ = event::needMore; // closed or failed, once the client is done
    std::uint16_t closeCode_ = closeCode::noCode;
};

} // namespace brevalo
