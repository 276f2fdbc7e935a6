/*
 * Keeps waiting connections in two intrusive lists, oldest at the front, and closes sockets from
 * the front when asked to shed.
 */
#include "http/waiting_connections.hpp"

namespace brevalo {

waitingConnections::member::member(waitingConnections& all, boost::asio::ip::tcp::socket& socket, waitingFor what)
    : socket_(socket) {
    (what == waitingFor::request ? all.forRequest_ : all.forReader_).push_back(*this);
}

// With 3 waiting for a request and 4 for a reader, shed(5) closes 3 and then 2.
std::size_t waitingConnections::shed(std::size_t count) {
    auto closed = closeOldest(forRequest_, count);
    return closed + closeOldest(forReader_, count - closed);
}

std::size_t waitingConnections::closeOldest(list& waiting, std::size_t count) {
    std::size_t closed = 0;
    for (; closed < count && !waiting.empty(); ++closed) {
        auto& oldest = waiting.front();
        // Unlinked before the close, so the loop moves on; the member itself still belongs to its
        // task.
        waiting.pop_front();
        // Closing cancels the wait, and the descriptor is free at once.
        boost::system::error_code ignored;
        oldest.socket_.close(ignored);
    }
    return closed;
}

} // namespace brevalo
