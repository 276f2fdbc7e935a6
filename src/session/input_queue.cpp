#include "session/input_queue.hpp"

#include "pty/pty.hpp"
#include "session/wake_up.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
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
std::optional<std::size_t> doSome(asio::posix::stream_descriptor& master, clientAction& action, std::size_t written) {
    if (auto* size = std::get_if<windowSize>(&action)) {
        pty::setSize(master, size->rows, size->cols);
        return 0;
    }
    auto& bytes = std::get<terminalInput>(action).bytes;
    boost::system::error_code ec;
    written += master.write_some(asio::buffer(bytes) + written, ec);
    if (ec == asio::error::would_block) return std::nullopt;
    return ec ? bytes.size() : written;
}

bool isDone(const clientAction& action, std::size_t written) { return written >= inputSize(action); }

} // namespace

struct inputQueue::backlog {
    explicit backlog(asio::posix::stream_descriptor& m) : master(&m), changed(m.get_executor()) {}

    asio::posix::stream_descriptor* master; // none once the queue has gone
    std::list<clientAction> actions;
    std::size_t written = 0; // of the front's input
    std::size_t behind = 0;  // bytes of input behind the front
    bool feeding = false;
    wakeUp changed;          // for a reader waiting for room
    asio::cancellation_signal stop;

    bool full() const noexcept { return behind >= limit; }

    // Does what the terminal takes now of the front; false when it takes nothing now.
    bool doSomeOfFront() {
        auto done = doSome(*master, actions.front(), written);
        if (!done) return false;
        written = *done;
        if (isDone(actions.front(), written)) pop();
        return true;
    }

    void pop() {
        const bool wasFull = full();
        actions.pop_front();
        written = 0;
        if (!actions.empty()) behind -= cost(actions.front());
        if (wasFull && !full()) changed.notify();
    }

    // Once everything that held the terminal has gone, it reports room for input that it
    // never takes.
    bool hungUp() const {
        pollfd terminal{master->native_handle(), POLLOUT, 0};
        return ::poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
    }
};

inputQueue::inputQueue(asio::posix::stream_descriptor& master) : master_(master) {}

inputQueue::~inputQueue() {
    if (!backlog_) return;
    backlog_->master = nullptr;
    backlog_->actions.clear();
    backlog_->stop.emit(asio::cancellation_type::terminal);
}

void inputQueue::push(clientAction action) {
    if (std::holds_alternative<noAction>(action)) return;
    auto* input = std::get_if<terminalInput>(&action);
    if (input && input->bytes.empty()) return;
    if (backlog_ && !backlog_->actions.empty()) {
        auto& actions = backlog_->actions;
        // Only the last of a run of resizes matters: it takes the place of the one before.
        if (actions.size() > 1 && std::holds_alternative<windowSize>(actions.back()) &&
            std::holds_alternative<windowSize>(action)) {
            actions.back() = action;
            return;
        }
        backlog_->behind += cost(action);
        actions.push_back(std::move(action));
        return;
    }
    // Nothing waits: straight to the terminal, and only what it does not take stays.
    auto done = doSome(master_, action, 0);
    if (done && isDone(action, *done)) return;
    if (!backlog_) backlog_ = std::make_shared<backlog>(master_);
    backlog_->actions.push_back(std::move(action));
    backlog_->written = done.value_or(0);
    if (!backlog_->feeding) {
        backlog_->feeding = true;
        asio::co_spawn(master_.get_executor(), feed(backlog_), asio::detached);
    }
}

bool inputQueue::full() const noexcept { return backlog_ && backlog_->full(); }

asio::awaitable<void> inputQueue::room() {
    while (full()) co_await backlog_->changed.wait();
}

asio::awaitable<void> inputQueue::feed(std::shared_ptr<backlog> b) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    while (b->master && !b->actions.empty()) {
        if (b->doSomeOfFront()) {
            // A long queue, or a large paste to a program that reads fast, must not keep the
            // one thread: the other sessions have their turn between writes.
            co_await asio::post(b->master->get_executor(), token);
            continue;
        }
        co_await b->master->async_wait(asio::posix::descriptor_base::wait_write,
                                       asio::bind_cancellation_slot(b->stop.slot(), token));
        if (!b->master) break;
        // A terminal that has hung up would report room again and again: what waits is
        // dropped instead.
        if (!b->doSomeOfFront() && b->hungUp()) b->pop();
    }
    b->feeding = false;
}

} // namespace brevalo
