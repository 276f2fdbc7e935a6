#include "pty/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace brevalo::pty {

namespace {

rlimit started{};
rlimit raised{};
// Stays false when nothing was raised, and originalFileLimit then leaves the limit alone.
bool changed = false;

} // namespace

std::size_t raiseFileLimit() {
    // Without a limit to read, nothing counts against one.
    constexpr rlim_t highest = std::numeric_limits<int>::max();
    if (::getrlimit(RLIMIT_NOFILE, &started) != 0) return highest;
    if (started.rlim_cur != started.rlim_max) {
        raised = started;
        raised.rlim_cur = started.rlim_max;
        changed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    return std::min(changed ? raised.rlim_cur : started.rlim_cur, highest);
}

originalFileLimit::originalFileLimit() {
    if (changed) ::setrlimit(RLIMIT_NOFILE, &started);
}

originalFileLimit::~originalFileLimit() {
    if (changed) ::setrlimit(RLIMIT_NOFILE, &raised);
}

} // namespace brevalo::pty
