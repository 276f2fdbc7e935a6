#pragma once

#include "session/message.hpp"
#include "session/wake_up.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <deque>

namespace brevalo {

// What the client's messages ask of the terminal, done in the order they came. Input goes to
// the terminal at once when nothing waits and the terminal takes it; whatever the terminal
// does not take waits here, with everything that came after it, until the program on the
// other side reads. So the client can be read all the while, and its leaving seen at once.
class inputQueue {
public:
    // How much input may wait behind the message the terminal is taking: past that, the
    // client is not read until the terminal has taken some. One message more is always read.
    // A client's leaving cannot overtake what it sent before, so a close frame or the end of
    // its stream is seen at once only while the input it left behind fits here and in the
    // socket's buffer: far more than anyone types, or pastes in more than one go.
    static constexpr std::size_t limit = 1024 * 1024;

    explicit inputQueue(boost::asio::posix::stream_descriptor& master);

    void push(clientAction action);

    bool full() const noexcept { return behind_ >= limit; }
    // Completes once the queue is not full.
    boost::asio::awaitable<void> room();

    // Writes what waits, as the terminal takes it; it never ends by itself. Failures to write
    // or resize are ignored: a terminal that cannot take input is no reason to end a session.
    boost::asio::awaitable<void> run();

private:
    // Does what the terminal takes now of the front; false when it takes nothing now.
    bool doSome();
    void pop();
    bool hungUp() const;

    boost::asio::posix::stream_descriptor& master_;
    std::deque<clientAction> waiting_;
    std::size_t written_ = 0; // of the front's input
    std::size_t behind_ = 0;  // bytes of input behind the front
    wakeUp changed_;
};

} // namespace brevalo
