#pragma once
// Runs an event loop until a condition holds, for at most twenty seconds: the loop's
// counterpart of eventually(). Header-only, for the unit tests as well.
#include <boost/asio/io_context.hpp>

#include <chrono>

// Gives whether condition came to hold. A loop that has nothing left to do cannot change it.
template <class Condition>
bool runUntil(boost::asio::io_context& io, Condition condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
        if (io.stopped() && !condition()) return false;
    }
    return condition();
}

// Runs what is ready in the loop until nothing is: whatever can happen by now without another
// party's doing has happened, the sign that a test of something that must not happen waits
// for. Bounded, so that a task that makes itself ready again and again cannot hang the test.
inline void settle(boost::asio::io_context& io) {
    io.restart();
    for (int round = 0; round < 100000 && io.poll() > 0; ++round) io.restart();
}
