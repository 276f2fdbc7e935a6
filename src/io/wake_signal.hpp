#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace brevalo {

// Lets tasks on the event loop's one thread wait until another says that something they wait
// for may have changed. Waiters look at their condition before and after each wait, so a word
// given while nobody waits is never needed.
class wakeSignal {
public:
    explicit wakeSignal(boost::asio::any_io_executor executor)
        : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

    // Wakes every task that waits now.
    void notify() noexcept { timer_.cancel(); }

    // Completes on the next word.
    boost::asio::awaitable<void> wait() { co_await timer_.async_wait(nothrowAwaitable); }

private:
    boost::asio::steady_timer timer_;
};

// Something that happens once, such as a task's end, awaited by one other task with a limit.
class oneShotEvent {
public:
    explicit oneShotEvent(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}

    void set() noexcept {
        happened_ = true;
        signal_.notify();
    }

    // True once it has happened; false if the limit came first.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer expiry(co_await boost::asio::this_coro::executor, limit);
        while (!happened_) {
            auto woke = co_await (signal_.wait() || expiry.async_wait(nothrowAwaitable));
            if (woke.index() == 1) break;
        }
        co_return happened_;
    }

private:
    wakeSignal signal_;
    bool happened_ = false;
};

} // namespace brevalo
