#include "io/bulk_turns.hpp"

#include <boost/asio/post.hpp>

namespace brevalo {

namespace asio = boost::asio;

bulkTurns::bulkTurns(asio::execution_context& context) : service(context) {}

void bulkTurns::wait(asio::any_completion_handler<void()> handler, const asio::any_io_executor& executor) {
    waiting_.push_back(std::move(handler));
    if (turnComing_) return;
    turnComing_ = true;
    asio::post(executor, [this, executor] { giveTurn(executor); });
}

// The next turn is posted before this one's work runs: it comes after everything that is
// ready by then, and after the loop has looked for what else became ready.
void bulkTurns::giveTurn(const asio::any_io_executor& executor) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    turnComing_ = !waiting_.empty();
    if (turnComing_) asio::post(executor, [this, executor] { giveTurn(executor); });
    std::move(next)();
}

// Waiting tasks go with the loop.
void bulkTurns::shutdown() { waiting_.clear(); }

} // namespace brevalo
