#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace brevalo {

// A descriptor held back for the moment there is no other: while it is held, the listener can
// still take a connection off its queue, if only to close it. It also measures the room left
// under the limit on open files.
class spareDescriptor {
public:
    // fileLimit is the process's soft limit on open files while the listener counts: the
    // server raises it at start-up, and lowers it only for the moment it starts a shell.
    explicit spareDescriptor(std::size_t fileLimit);
    ~spareDescriptor();
    spareDescriptor(const spareDescriptor&) = delete;
    spareDescriptor& operator=(const spareDescriptor&) = delete;

    // How many more descriptors the process may open, counted up to most.
    std::size_t room(std::size_t most) const;

    enum class refusal {
        turnedAway,  // a connection was taken off the queue and closed
        noneWaiting, // the queue was empty
        failed,      // there was no spare, or the system had no descriptor for it either
    };

    // Takes the connection at the head of the listener's queue in the spare's place and closes
    // it, so that it is turned away at once instead of waking the listener again and again.
    refusal refuseNext(tcpAcceptor& acceptor);

private:
    int fd_ = -1;
    std::size_t limit_ = 0;
};

} // namespace brevalo
