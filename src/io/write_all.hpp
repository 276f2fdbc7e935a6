#pragma once

#include "io/uninterrupted.hpp"

#include <string_view>
#include <unistd.h>

namespace brevalo {

// Writes text whole to a blocking descriptor, the console's: standard output and error are
// often a pipe or a journal, and a line goes out at once, in one write where it fits, so that
// lines of processes that share the descriptor do not interleave. Gives up on a failure: there
// is nobody else to tell.
inline void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        auto n = uninterrupted([&] { return ::write(fd, text.data(), text.size()); });
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace brevalo
