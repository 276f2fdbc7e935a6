/*
 * A move-only owner of a descriptor, in which -1 stands for none; declaring the moves rules out
 * copies, so two owners never come from copying one.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace brevalo {

// Owns one file descriptor and closes it when it goes.
class uniqueFd {
public:
    uniqueFd() = default;
    explicit uniqueFd(int fd) noexcept : fd_(fd) {}
    uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
    uniqueFd& operator=(uniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~uniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held before taking fd, which must therefore not be the descriptor already
    // held.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace brevalo
