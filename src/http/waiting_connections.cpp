#include "http/waiting_connections.hpp"

namespace brevalo {

waitingConnections::member::member(waitingConnections& all, tcpSocket& socket, waitingFor what)
    : socket_(socket) {
    all.listOf(what).push_back(*this);
}

waitingConnections::list& waitingConnections::listOf(waitingFor what) {
    return what == waitingFor::close ? forClose_ : what == waitingFor::request ? forRequest_ : forReader_;
}

std::size_t waitingConnections::shed(std::size_t count) {
    std::size_t closed = 0;
    for (auto* waiting : {&forClose_, &forRequest_, &forReader_}) closed += closeOldest(*waiting, count - closed);
    return closed;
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
