#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

namespace brevalo {

// Lets tasks on the event loop's one thread wait until another says that something they wait
// for may have changed. Waiters look at their condition before and after each wait, so a word
// given while nobody waits is never needed. Its timer is made when a task first waits: an idle
// session holds several signals that are never waited for.
class wakeSignal {
public:
    // Wakes every task that waits now.
    void notify() noexcept {
        if (timer_) timer_->cancel();
    }

    // Completes on the next word.
    boost::asio::awaitable<void> wait() {
        if (!timer_)
            timer_ = std::make_unique<steadyTimer>(co_await boost::asio::this_coro::executor,
                                                                 steadyTimer::time_point::max());
        co_await timer_->async_wait();
    }

private:
    std::unique_ptr<steadyTimer> timer_;
};

// Something that happens once, such as a task's end, awaited by one other task with a limit.
class oneShotEvent {
public:
    void set() noexcept {
        happened_ = true;
        if (limit_) limit_->cancel();
    }

    // True once it has happened; false if the limit came first.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
        if (happened_) co_return true;
        limit_ = std::make_unique<steadyTimer>(co_await boost::asio::this_coro::executor, limit);
        co_await limit_->async_wait(); // ends early when it happens
        co_return happened_;
    }

private:
    bool happened_ = false;
    std::unique_ptr<steadyTimer> limit_; // made when it is waited for
};

} // namespace brevalo
