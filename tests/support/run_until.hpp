#pragma once
// Runs an event loop until a condition holds, for at most a few seconds on a busy machine: the
// loop's counterpart of eventually(). Header-only, for the unit tests as well.
#include <boost/asio/io_context.hpp>

#include <chrono>

// Gives whether condition came to hold. A loop that has nothing left to do cannot change it.
template <class Condition>
bool runUntil(boost::asio::io_context& io, Condition condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
        if (io.stopped() && !condition()) return false;
    }
    return condition();
}
