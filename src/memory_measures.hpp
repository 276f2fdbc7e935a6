#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace brevalo {

// Sessions come and go by the hundred; these two keep what they leave behind from pinning the
// memory they freed.

// The event loop keeps a record for each descriptor it watches, and keeps it, once the
// descriptor is closed, for the next one. Records made one by one as sessions come would lie
// scattered through the memory those sessions free, and pin it long after they have gone; made
// here, together, they do not. Enough for 128 sessions (a socket, a terminal and the shell's
// pidfd each) costs some 64 KiB.
void reserveDescriptorRecords(boost::asio::io_context& io);

// Counts the sessions open. The allocator keeps what sessions free for the sessions that
// follow; once the last one has gone, an idle server gives back what it can.
class sessionCount {
public:
    explicit sessionCount(boost::asio::any_io_executor executor) noexcept;
    ~sessionCount();
    sessionCount(const sessionCount&) = delete;
    sessionCount& operator=(const sessionCount&) = delete;

private:
    boost::asio::any_io_executor executor_;
};

} // namespace brevalo
