#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace brevalo {

// Bulk work waits for a turn of its own: the next read of a terminal in full flow, the next
// slice of a large paste, the next write of a long queue of input. The event loop does one
// piece of bulk a pass, whoever's it is, and in every pass whatever else is ready: a
// keystroke, its echo, a ping. So a keystroke waits behind one piece of bulk, not behind one
// of every session that has some, and the sessions with bulk take their turns in order.
//
// A service of the event loop, found through an executor, not an object the sessions are
// given, because the turns belong to the loop: there is one queue for everything that runs on
// it, whoever started it, and what waits in the queue is the rest of a suspended coroutine,
// which must be destroyed when the loop shuts down, while the loop still exists (a coroutine
// is unwound through its executor). Asio gives a service that moment (shutdown), and nothing
// else. An object made beside the loop would go after it, unwinding coroutines through a loop
// that is gone, unless every owner of a loop got the order right; and it would have to be
// handed down from main through the handler, the session, the input queue and the pump to each
// wait for a turn, which has an executor already. It holds nothing but the queue, empty
// whenever no bulk waits.
class bulkTurns : public boost::asio::execution_context::service {
public:
    using key_type = bulkTurns;
    static inline boost::asio::execution_context::id id;

    explicit bulkTurns(boost::asio::execution_context& context);

    // Completes handler on its turn, on executor's event loop.
    void wait(boost::asio::any_completion_handler<void()> handler, const boost::asio::any_io_executor& executor);

private:
    void giveTurn(const boost::asio::any_io_executor& executor);
    void shutdown() override;

    std::deque<boost::asio::any_completion_handler<void()>> waiting_;
    bool turnComing_ = false; // a pass of the loop will give the next turn
};

// Completes on the next turn for a piece of bulk work on executor's event loop.
template <class Token = boost::asio::use_awaitable_t<>>
auto bulkTurn(const boost::asio::any_io_executor& executor, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [](auto handler, const boost::asio::any_io_executor& executor) {
            auto& context = boost::asio::query(executor, boost::asio::execution::context);
            boost::asio::use_service<bulkTurns>(context).wait(std::move(handler), executor);
        },
        token, executor);
}

} // namespace brevalo
