#pragma once

#include <exception>
#include <string>

namespace brevalo {

// A task's failures are values, and its expected endings (a client leaving, a terminal hanging
// up) are quiet. What escapes a task all the same is a fault to be fixed: it ends that task
// alone, and is reported as one line on standard error, "unexpected failure in WHAT: WHY".
void reportFailure(const std::string& what, std::exception_ptr failure) noexcept;

// A completion handler for co_spawn that reports the task's failure, if it had one, as what
// failed.
inline auto reportedAs(std::string what) {
    return [what = std::move(what)](std::exception_ptr failure) {
        if (failure) reportFailure(what, failure);
    };
}

} // namespace brevalo
