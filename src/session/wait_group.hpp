#pragma once

#include "session/wake_up.hpp"

#include <cstddef>

namespace brevalo {

// A completion counter for tasks on one thread, awaited with or without a time limit.
class waitGroup {
public:
    explicit waitGroup(boost::asio::any_io_executor executor) : finished_(std::move(executor)) {}

    void add() noexcept { ++count_; }
    void done() noexcept {
        if (--count_ == 0) finished_.notify();
    }

    // True once the count is zero; false if the deadline came first.
    boost::asio::awaitable<bool> wait(boost::asio::steady_timer::time_point deadline) {
        if (count_ != 0) co_await finished_.wait(deadline);
        co_return count_ == 0;
    }

private:
    wakeUp finished_;
    std::size_t count_ = 0;
};

} // namespace brevalo
