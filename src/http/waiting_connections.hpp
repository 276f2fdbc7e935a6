#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include <cstddef>

namespace brevalo {

// The connections that are not sessions and wait on their client: for a request, for it to
// read an answer, or for it to close once it has had its last. A stranger can hold any number
// of them without a token, so when descriptors run short, these are what the server lets go
// of; a connection that has become a session is never among them.
class waitingConnections {
    using hook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

public:
    enum class waitingFor { request, reader, close };

    // One connection's membership while it waits: it joins as the newest, and leaves by
    // itself on every path out of the wait.
    class member : public hook {
    public:
        member(waitingConnections& all, tcpSocket& socket, waitingFor what);
        member(const member&) = delete;
        member& operator=(const member&) = delete;

    private:
        friend class waitingConnections;
        tcpSocket& socket_;
    };

    // Closes up to count of them and gives how many it closed. Those closing go first, as they
    // have had their answer and lose at most its end to a reset; then those waiting for a
    // request, as an answer on its way is the likelier to be a client's; within each, those
    // that have waited longest. Their tasks see their wait fail and end.
    std::size_t shed(std::size_t count);

private:
    using list = boost::intrusive::list<member, boost::intrusive::constant_time_size<false>>;

    static std::size_t closeOldest(list& waiting, std::size_t count);
    list& listOf(waitingFor what);

    list forClose_;
    list forRequest_;
    list forReader_;
};

} // namespace brevalo
