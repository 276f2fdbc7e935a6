#include "http/spare_descriptor.hpp"

#include "io/uninterrupted.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace brevalo {

namespace {

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Whether every descriptor from first up to limit is closed. Linux hands out the lowest free
// number, so a process that holds more than first descriptors holds one of these: when none
// is open, at least limit - first are free. One call answers it: poll marks each closed one
// POLLNVAL.
bool topIsFree(std::size_t first, std::size_t limit) {
    std::vector<pollfd> top(limit - first);
    for (std::size_t i = 0; i < top.size(); ++i) top[i] = {static_cast<int>(first + i), 0, 0};
    if (::poll(top.data(), top.size(), 0) < 0) return false;
    return std::all_of(top.begin(), top.end(), [](const pollfd& p) { return (p.revents & POLLNVAL) != 0; });
}

} // namespace

spareDescriptor::spareDescriptor(std::size_t fileLimit) : fd_(openSpare()), limit_(fileLimit) {}

spareDescriptor::~spareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t spareDescriptor::room(std::size_t most) const {
    most = std::min(most, limit_);
    if (topIsFree(limit_ - most, limit_)) return most;
    // Near the limit: count by taking them, then give them back.
    std::vector<int> taken;
    while (taken.size() < most) {
        int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    for (int fd : taken) ::close(fd);
    return taken.size();
}

spareDescriptor::refusal spareDescriptor::refuseNext(tcpAcceptor& acceptor) {
    if (fd_ < 0 && (fd_ = openSpare()) < 0) return refusal::failed;
    ::close(fd_);
    int turnedAway = uninterrupted([&] { return ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC); });
    const int failure = turnedAway < 0 ? errno : 0;
    if (turnedAway >= 0) ::close(turnedAway);
    fd_ = openSpare();
    if (failure == EAGAIN || failure == EWOULDBLOCK) return refusal::noneWaiting;
    // A connection that its client reset while it waited is gone all the same.
    return failure == 0 || failure == ECONNABORTED ? refusal::turnedAway : refusal::failed;
}

} // namespace brevalo
