#pragma once

#include "io/nothrow_awaitable.hpp"
#include "io/task_group.hpp"
#include "io/wake_signal.hpp"
#include "session/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>

namespace brevalo {

// What the client's messages ask of the terminal, done in the order they came. Input goes to
// the terminal at once when nothing waits and the terminal takes it; whatever the terminal
// does not take waits here, with everything that came after it, until the program on the
// other side reads. So the client is read while the program is busy, up to the limit, and its
// leaving seen at once.
class inputQueue {
public:
    // How much input may wait behind the message the terminal is taking: past that, the
    // client is not read until the terminal has taken some. One message more is always read.
    // A client's leaving cannot overtake what it sent before: its close frame is seen at once
    // only while the input before it fits here, and the end of its stream only while that
    // fits here and in what the kernel buffers for the socket. Past that, only a reset or a
    // socket the client has closed is seen (peerLeft); a close frame or an end of stream
    // waits until the program has read enough, and the input before it runs.
    // 1 MiB is far more than anyone types, or pastes in more than one go.
    static constexpr std::size_t limit = 1024 * 1024;

    // Input goes to master, which outlives the queue. What waits is fed to it by a task
    // started in tasks, which the queue's owner stops and then joins before the queue goes.
    inputQueue(taskGroup& tasks, streamDescriptor& master);
    inputQueue(const inputQueue&) = delete;
    inputQueue& operator=(const inputQueue&) = delete;

    // Failures to write or resize are ignored: a terminal that cannot take input is no
    // reason to end a session.
    void push(clientAction action);

    bool full() const noexcept { return behind_ >= limit; }
    // Completes once the queue is not full.
    boost::asio::awaitable<void> room();

    // The client has left, or the session fails: what still waits is dropped, and the task
    // that feeds it ends without touching the terminal again.
    void stop() noexcept;

private:
    // Gives what waits to the terminal as it takes it, until nothing waits or the queue stops.
    boost::asio::awaitable<void> feed();
    bool doSomeOfFront();
    void pop();
    bool hungUp() const;

    taskGroup& tasks_;
    streamDescriptor& master_;
    std::list<clientAction> actions_;
    std::size_t written_ = 0; // of the front's input
    std::size_t behind_ = 0;  // what waits behind the front costs
    bool feeding_ = false;
    bool stopped_ = false;
    // For a reader waiting for room, and for the feeder waiting for the terminal, to hear that
    // the queue has stopped.
    wakeSignal changed_;
};

} // namespace brevalo
