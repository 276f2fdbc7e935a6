#include "session/input_queue.hpp"

#include "io/bulk_turns.hpp"
#include "io/nothrow_awaitable.hpp"
#include "io/uninterrupted.hpp"
#include "pty/pty.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <poll.h>

namespace brevalo {

namespace asio = boost::asio;

namespace {

std::size_t inputSize(const clientAction& action) {
    auto* input = std::get_if<terminalInput>(&action);
    return input ? input->bytes.size() : 0;
}

// What an action costs while it waits: its input, and its place in the list, which a million
// resizes or empty messages would otherwise fill for free.
std::size_t cost(const clientAction& action) {
    constexpr std::size_t bookkeeping = sizeof(clientAction) + 4 * sizeof(void*); // the links, the allocator's header
    return bookkeeping + inputSize(action);
}

// Does what the terminal takes now of action, from written on; gives how much of its input
// is done, or nothing when the terminal takes none of it now.
std::optional<std::size_t> doSome(streamDescriptor& master, clientAction& action, std::size_t written) {
    if (auto* size = std::get_if<windowSize>(&action)) {
        pty::setSize(master, size->rows, size->cols);
        return 0;
    }
    auto& bytes = std::get<terminalInput>(action).bytes;
    boost::system::error_code ec;
    written += uninterrupted([&](auto& e) { return master.write_some(asio::buffer(bytes) + written, e); }, ec);
    if (ec == asio::error::would_block) return std::nullopt;
    return ec ? bytes.size() : written;
}

bool isDone(const clientAction& action, std::size_t written) { return written >= inputSize(action); }

} // namespace

inputQueue::inputQueue(taskGroup& tasks, streamDescriptor& master) : tasks_(tasks), master_(master) {}

void inputQueue::push(clientAction action) {
    if (stopped_ || !(std::holds_alternative<terminalInput>(action) || std::holds_alternative<windowSize>(action))) return;
    auto* input = std::get_if<terminalInput>(&action);
    if (input && input->bytes.empty()) return;
    if (!actions_.empty()) {
        // Only the last of a run of resizes matters: it takes the place of the one before.
        if (actions_.size() > 1 && std::holds_alternative<windowSize>(actions_.back()) &&
            std::holds_alternative<windowSize>(action)) {
            actions_.back() = action;
            return;
        }
        behind_ += cost(action);
        actions_.push_back(std::move(action));
        return;
    }
    // Nothing waits: straight to the terminal, and only what it does not take stays.
    auto done = doSome(master_, action, 0);
    if (done && isDone(action, *done)) return;
    actions_.push_back(std::move(action));
    written_ = done.value_or(0);
    if (!feeding_) {
        feeding_ = true;
        tasks_.start(master_.get_executor(), feed());
    }
}

asio::awaitable<void> inputQueue::room() {
    while (full()) co_await changed_.wait();
}

asio::awaitable<void> inputQueue::feed() {
    using namespace asio::experimental::awaitable_operators;
    while (!stopped_ && !actions_.empty()) {
        if (doSomeOfFront()) {
            // A long queue, or a large paste to a program that reads fast, must not keep the
            // one thread: the rest is bulk, written a piece a turn for bulk.
            co_await bulkTurn(master_.get_executor());
            continue;
        }
        co_await (master_.async_wait(asio::posix::descriptor_base::wait_write) || changed_.wait());
        if (stopped_ || actions_.empty()) break;
        // A terminal that has hung up would report room again and again: what waits is
        // dropped instead.
        if (!doSomeOfFront() && hungUp()) pop();
    }
    feeding_ = false;
}

void inputQueue::stop() noexcept {
    stopped_ = true;
    actions_.clear();
    behind_ = 0;
    changed_.notify();
}

// Does what the terminal takes now of the front; false when it takes nothing now.
bool inputQueue::doSomeOfFront() {
    auto done = doSome(master_, actions_.front(), written_);
    if (!done) return false;
    written_ = *done;
    if (isDone(actions_.front(), written_)) pop();
    return true;
}

void inputQueue::pop() {
    const bool wasFull = full();
    actions_.pop_front();
    written_ = 0;
    if (!actions_.empty()) behind_ -= cost(actions_.front());
    if (wasFull && !full()) changed_.notify();
}

// Once everything that held the terminal has gone, it reports room for input that it never
// takes.
bool inputQueue::hungUp() const {
    pollfd terminal{master_.native_handle(), POLLOUT, 0};
    return ::poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
}

} // namespace brevalo
