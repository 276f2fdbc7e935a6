/*
 * Holds one descriptor and closes it on reset, on destruction or before taking another; a move
 * leaves -1 behind, the empty state that is never closed, so two holders do not close the same
 * number.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace brevalo::bench {

// A descriptor that is closed when it goes.
class ownedFd {
public:
    ownedFd() = default;
    explicit ownedFd(int fd) noexcept : fd_(fd) {}
    ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ownedFd& operator=(ownedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~ownedFd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

} // namespace brevalo::bench
