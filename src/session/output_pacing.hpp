#pragma once

#include "io/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace brevalo {

// How far a page is behind the output it has been sent, for a page that says so. A browser
// takes in what arrives at once and parses it later: xterm.js queues what it is given without
// limit (and throws output away past 50 MB), so the kernel's and the socket's pacing never
// reach the shell, and a Ctrl-C waits behind megabytes not drawn yet. A page that says what its
// terminal has parsed ({"type":"ack","parsed":N}) is sent at most a budget ahead of it: past
// that, the terminal is not read until it has caught up. A client that never says is never
// held back, and one that cannot be heard (its input waits, so it is not read) is not held back
// while it cannot.
//
// Output is counted as the page counts it: in UTF-16 code units, a JavaScript string's length.
class outputPacing {
public:
    // How far ahead of the page the output may be: about a tenth of a second of what a
    // browser parses at full speed, and several of its parsing slices, so that it never waits.
    // Measured in Chromium (bench/browser.js) at 64 KiB, 128 KiB, 256 KiB and 1 MiB: the 53 MB
    // cat drew faster up to 256 KiB and no faster beyond, while what a Ctrl-C waits behind grows
    // with the budget (0.1 s to a quiet prompt here, 0.3 s at 1 MiB).
    static constexpr std::uint64_t budget = 256 * 1024;

    // Behind by more than a few messages: the page, or the way to it, is slower than the
    // output, and the output is best sent in full messages (see the pump). A page that keeps up
    // has parsed nearly all it was sent, and a keystroke's echo goes to it at once.
    static constexpr std::uint64_t behindBy = 16 * 1024;

    // A message of output has been sent.
    void sent(std::string_view text) noexcept;
    // The page has parsed this much of all output sent so far; the first word makes it paced.
    void parsed(std::uint64_t total) noexcept;

    // Whether the terminal should wait before it is read again.
    bool holding() const noexcept { return paced_ && heard_ && sent_ - parsed_ > budget; }
    // Completes once it no longer holds.
    boost::asio::awaitable<void> caughtUp();

    // Whether the page is more than behindBy behind.
    bool behind() const noexcept { return paced_ && heard_ && sent_ - parsed_ > behindBy; }
    // Completes on the page's next word, or when it can no longer be heard, if it does not hold
    // then.
    boost::asio::awaitable<void> nextWord();

    // While the client is not read, or once it has left, nothing is held back.
    void deaf(bool cannotHear) noexcept;

private:
    std::uint64_t sent_ = 0;
    std::uint64_t parsed_ = 0;
    bool paced_ = false;
    bool heard_ = true;
    wakeSignal changed_;
};

// The length of UTF-8 text as a JavaScript string: a code unit for each character, two for one
// beyond the Basic Multilingual Plane.
std::uint64_t utf16Length(std::string_view utf8) noexcept;

} // namespace brevalo
