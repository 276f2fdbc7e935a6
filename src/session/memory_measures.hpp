#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace brevalo {

// Sessions come and go by the hundred; these two keep what they leave behind from pinning the
// memory they freed. A hundred sessions gone leave 210-270 KiB resident with both, 610-700
// KiB without the records made together, 1,010-1,030 KiB without the trim and 1,080-1,100
// with neither; a second hundred add little to any of these.

// The event loop keeps a record for each descriptor it watches, and keeps it, once the
// descriptor is closed, for the next one. Records made one by one as sessions come would lie
// scattered through the memory those sessions free, and pin it long after they have gone; made
// here, together, they do not. Enough for 128 sessions (a socket, a terminal and the shell's
// pidfd each) costs some 64 KiB.
void reserveDescriptorRecords(boost::asio::io_context& io);

// The sessions open. The allocator keeps what sessions free for the sessions that follow; once
// the last one has gone, an idle server gives back what it can.
class sessionCount {
public:
    sessionCount() = default;
    sessionCount(const sessionCount&) = delete;
    sessionCount& operator=(const sessionCount&) = delete;

    // One session, counted while it lives; made on the event loop that runs the session.
    class member {
    public:
        member(sessionCount& count, boost::asio::any_io_executor executor) noexcept;
        ~member();
        member(const member&) = delete;
        member& operator=(const member&) = delete;

    private:
        sessionCount& count_;
        boost::asio::any_io_executor executor_;
    };

private:
    std::size_t open_ = 0; // the server runs on one thread
};

} // namespace brevalo
