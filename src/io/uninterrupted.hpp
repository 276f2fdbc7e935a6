#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>

namespace brevalo {

// A signal that arrives while a system call runs, and whose handler was installed without
// SA_RESTART, as Asio installs its own (the SIGCHLD that the first process of a container
// handles), makes the call fail with EINTR before it has done anything: a write to a terminal
// does so whenever a signal is pending. That is no failure, and nothing may be lost to it: the
// call is made again. Asio does so for its own asynchronous operations, not for the
// synchronous ones that the server makes on non-blocking descriptors.

// A system call that gives -1 and sets errno when it fails.
template <class Call>
auto uninterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// One of Asio's synchronous operations, which gives its failure in ec.
template <class Operation>
std::size_t uninterrupted(Operation operation, boost::system::error_code& ec) {
    for (;;) {
        auto n = operation(ec);
        if (ec != boost::asio::error::interrupted) return n;
    }
}

} // namespace brevalo
