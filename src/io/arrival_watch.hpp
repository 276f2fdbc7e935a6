#pragma once

#include "io/nothrow_awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace brevalo {

// Wakes a task each time more comes in on a descriptor, whatever it held before. The event
// loop's own wait for a descriptor ends at once while there is anything to read, so it cannot
// wait for more. This one holds the descriptor in an epoll instance of its own, edge-triggered,
// which the event loop sees readable once something has come since the watch last looked.
class arrivalWatch {
public:
    static boost::system::result<arrivalWatch> start(const boost::asio::any_io_executor& executor, int fd);

    // Completes once more has come in since the last call (the first: since the watch began).
    boost::asio::awaitable<boost::system::error_code> more();

private:
    explicit arrivalWatch(streamDescriptor instance) : instance_(std::move(instance)) {}
    void forget() noexcept; // takes what the instance has noted, so that it waits for the next

    streamDescriptor instance_;
};

} // namespace brevalo
