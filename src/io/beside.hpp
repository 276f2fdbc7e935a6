#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace brevalo {

// Runs task with loop beside it, a loop that does not end by itself, and ends loop once task
// ends, however task ends: what ended first, and how, is what this gives. (The || of Asio's
// awaitable operators waits on for the other when one fails, which for such a loop is for ever.)
inline boost::asio::awaitable<void> beside(boost::asio::awaitable<void> task, boost::asio::awaitable<void> loop) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto [order, taskFailure, loopFailure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                         asio::co_spawn(executor, std::move(loop), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (auto failure = order[0] == 0 ? taskFailure : loopFailure) std::rethrow_exception(failure);
}

} // namespace brevalo
