#pragma once

#include <array>
#include <memory>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brevalo {

// s with each maximal ill-formed subpart replaced by U+FFFD, the way browsers decode.
std::string toValidUtf8(std::string_view s);

// The length of the longest prefix of s that is valid UTF-8.
std::size_t validUtf8Prefix(std::string_view s);

// Cuts terminal output into messages that are valid UTF-8. A character split between two
// reads is held back and sent whole at the front of the next message, so a message carries
// at most 4096 bytes of output. Bytes that can never become UTF-8 are sent as U+FFFD, three
// bytes each, so a message of such bytes is up to three times as long.
class utf8Joiner {
public:
    static constexpr std::size_t capacity = 4096;

    // Where the next read goes: after the bytes held back from the last one.
    std::span<char> space();

    // Takes n bytes read into space() and gives the text to send, which may be empty. It
    // stays valid until the next call.
    std::string_view take(std::size_t n);

    // What is still held back, as U+FFFD, for when the output has ended.
    std::string_view finish();

    // Lets go of the read buffer while no output flows, so that an idle session holds
    // none; the next space() takes a new one.
    void release() noexcept { buffer_.reset(); }

private:
    std::unique_ptr<char[]> buffer_;
    std::array<char, 4> held_{}; // the start of a character whose rest has not come yet
    std::size_t heldSize_ = 0;
    std::string scratch_;        // the text, where something had to be replaced
};

} // namespace brevalo
