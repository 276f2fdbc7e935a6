/*
 * Keeps the limits from before and after the raise in process-wide state, so that a child can be
 * started under the old one.
 */
#include "pty/file_limit.hpp"

#include <sys/resource.h>

namespace brevalo::pty {

namespace {

rlimit started{};
rlimit raised{};
// Stays false when nothing was raised, and originalFileLimit then leaves the limit alone.
bool changed = false;

} // namespace

void raiseFileLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &started) != 0 || started.rlim_cur == started.rlim_max) return;
    raised = started;
    raised.rlim_cur = started.rlim_max;
    changed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

originalFileLimit::originalFileLimit() {
    if (changed) ::setrlimit(RLIMIT_NOFILE, &started);
}

originalFileLimit::~originalFileLimit() {
    if (changed) ::setrlimit(RLIMIT_NOFILE, &raised);
}

} // namespace brevalo::pty
