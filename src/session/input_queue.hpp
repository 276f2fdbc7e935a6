#pragma once

#include "session/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>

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
    // What still waits goes with the queue.
    ~inputQueue();
    inputQueue(const inputQueue&) = delete;
    inputQueue& operator=(const inputQueue&) = delete;

    // Failures to write or resize are ignored: a terminal that cannot take input is no
    // reason to end a session.
    void push(clientAction action);

    bool full() const noexcept;
    // Completes once the queue is not full.
    boost::asio::awaitable<void> room();

private:
    // What waits, and the task that feeds it to the terminal, which runs only while
    // something waits and may outlive the queue by a turn of the event loop.
    struct backlog;
    static boost::asio::awaitable<void> feed(std::shared_ptr<backlog> waiting);

    boost::asio::posix::stream_descriptor& master_;
    std::shared_ptr<backlog> backlog_; // made when input first has to wait
};

} // namespace brevalo
