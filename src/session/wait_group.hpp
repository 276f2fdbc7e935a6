#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

namespace brevalo {

// A completion counter for tasks on one thread, awaited with or without a time limit.
class waitGroup {
public:
    explicit waitGroup(boost::asio::any_io_executor executor) : timer_(executor) {}

    void add() noexcept { ++count_; }
    void done() noexcept {
        if (--count_ == 0) timer_.cancel();
    }

    // True once the count is zero; false if the deadline came first.
    boost::asio::awaitable<bool> wait(boost::asio::steady_timer::time_point deadline) {
        if (count_ == 0) co_return true;
        timer_.expires_at(deadline);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return count_ == 0;
    }

private:
    boost::asio::steady_timer timer_;
    std::size_t count_ = 0;
};

} // namespace brevalo
