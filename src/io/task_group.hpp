#pragma once

#include "io/failure_report.hpp"
#include "io/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <utility>

namespace brevalo {

// The tasks an owner starts only when there is work for them, such as sending what a socket
// did not take at once, joined before the owner goes: no task outlives what it works on, and
// an idle owner holds no task.
class taskGroup {
public:
    taskGroup() = default;
    taskGroup(const taskGroup&) = delete;
    taskGroup& operator=(const taskGroup&) = delete;

    // A failure of a task ends the task only, and is reported: its owner learns of it from the
    // state it shares.
    void start(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
        ++running_;
        boost::asio::co_spawn(executor, std::move(task), [this](std::exception_ptr failure) {
            if (failure) reportFailure("a session's task", failure);
            ended();
        });
    }

    // A completion handler joined like a task: it runs, with the abort of its operation if
    // need be, before join() completes.
    template <class Handler>
    auto joined(Handler handler) {
        ++running_;
        return [this, handler = std::move(handler)](auto&&... results) mutable {
            handler(std::forward<decltype(results)>(results)...);
            ended();
        };
    }

    // Completes once every task started has ended. The owner first makes them end at once (a
    // task's owner knows how), and awaits this on every way out, however its own work ended.
    boost::asio::awaitable<void> join() {
        while (running_ != 0) co_await ended_.wait();
    }

    // Awaits the owner's work; then, however it ended, has the tasks end at once (stop) and
    // joins them, and only then passes the work's failure on, if it had one. What the tasks
    // work on may then go with the owner's frame.
    template <class Stop>
    boost::asio::awaitable<void> joinAfter(boost::asio::awaitable<void> work, Stop stop) {
        std::exception_ptr failure;
        try {
            co_await std::move(work);
        } catch (...) {
            failure = std::current_exception();
        }
        stop();
        co_await join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    void ended() noexcept {
        if (--running_ == 0) ended_.notify();
    }

    std::size_t running_ = 0;
    wakeSignal ended_;
};

} // namespace brevalo
