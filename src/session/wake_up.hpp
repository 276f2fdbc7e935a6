#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevalo {

// Lets a task on the event loop's one thread wait until another says that something it
// waits for may have changed. Waiters look at their condition before and after each wait,
// so a word given while nobody waits is never needed.
class wakeUp {
public:
    explicit wakeUp(boost::asio::any_io_executor executor) : timer_(executor) {}

    void notify() noexcept { timer_.cancel(); }

    // Completes on the next word, or at the deadline.
    boost::asio::awaitable<void> wait(boost::asio::steady_timer::time_point deadline =
                                          boost::asio::steady_timer::time_point::max()) {
        timer_.expires_at(deadline);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
};

} // namespace brevalo
