#include "session/output_pacing.hpp"

#include <algorithm>

namespace brevalo {

std::uint64_t utf16Length(std::string_view utf8) noexcept {
    std::uint64_t units = 0;
    for (unsigned char c : utf8) {
        units += (c & 0xC0) != 0x80; // every byte but a continuation starts a character
        units += c >= 0xF0;          // which takes a surrogate pair from four bytes on
    }
    return units;
}

void outputPacing::sent(std::string_view text) noexcept { sent_ += utf16Length(text); }

void outputPacing::parsed(std::uint64_t total) noexcept {
    paced_ = true;
    // A page cannot have parsed more than it was sent; a word that goes back changes nothing.
    parsed_ = std::max(parsed_, std::min(total, sent_));
    if (!holding()) changed_.notify();
}

void outputPacing::deaf(bool cannotHear) noexcept {
    heard_ = !cannotHear;
    if (!holding()) changed_.notify();
}

boost::asio::awaitable<void> outputPacing::caughtUp() {
    while (holding()) co_await changed_.wait();
}

boost::asio::awaitable<void> outputPacing::nextWord() { co_await changed_.wait(); }

} // namespace brevalo
