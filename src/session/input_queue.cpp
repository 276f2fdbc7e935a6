#include "session/input_queue.hpp"

#include "pty/pty.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

namespace brevalo {

namespace asio = boost::asio;

namespace {

std::size_t inputSize(const clientAction& action) {
    auto* input = std::get_if<terminalInput>(&action);
    return input ? input->bytes.size() : 0;
}

} // namespace

inputQueue::inputQueue(asio::posix::stream_descriptor& master) : master_(master), changed_(master.get_executor()) {}

void inputQueue::push(clientAction action) {
    if (std::holds_alternative<noAction>(action)) return;
    if (!waiting_.empty()) {
        behind_ += inputSize(action);
        waiting_.push_back(std::move(action));
        return;
    }
    // Nothing waits: straight to the terminal, and only what it does not take stays.
    waiting_.push_back(std::move(action));
    while (!waiting_.empty() && doSome()) {
    }
    if (!waiting_.empty()) changed_.notify(); // run() takes over
}

asio::awaitable<void> inputQueue::room() {
    while (full()) co_await changed_.wait();
}

asio::awaitable<void> inputQueue::run() {
    for (;;) {
        while (waiting_.empty()) co_await changed_.wait();
        if (doSome()) continue;
        co_await master_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
        // Once everything that held the terminal has gone, it reports room for input that it
        // never takes: the input is dropped rather than tried again and again.
        if (!doSome() && hungUp()) pop();
    }
}

bool inputQueue::hungUp() const {
    pollfd terminal{master_.native_handle(), POLLOUT, 0};
    return ::poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
}

bool inputQueue::doSome() {
    auto& front = waiting_.front();
    if (auto* size = std::get_if<windowSize>(&front)) {
        pty::setSize(master_, size->rows, size->cols);
        pop();
        return true;
    }
    auto& bytes = std::get<terminalInput>(front).bytes;
    boost::system::error_code ec;
    written_ += master_.write_some(asio::buffer(bytes) + written_, ec);
    if (ec == asio::error::would_block) return false;
    if (ec || written_ == bytes.size()) pop();
    return true;
}

void inputQueue::pop() {
    const bool wasFull = full();
    waiting_.pop_front();
    written_ = 0;
    if (!waiting_.empty()) behind_ -= inputSize(waiting_.front());
    // Only a reader waiting for room needs to hear of it; run() waits for the terminal.
    if (wasFull && !full()) changed_.notify();
}

} // namespace brevalo
