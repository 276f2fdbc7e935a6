// The room left under the limit on open files, counted near the limit and far from it, and
// a queued connection turned away when there is none.
#include "http/spare_descriptor.hpp"

#include "lowered_file_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using brevalo::spareDescriptor;
using boost::asio::ip::tcp;

namespace {

// Small enough to fill the table quickly. It also bounds the loop in fullTable, since no more than
// this many descriptors can be open under the limit.
constexpr rlim_t lowLimit = 128;

// Takes every descriptor left, then gives chosen ones back.
class fullTable {
public:
    // open() hands out the lowest free number, so held_ ends up in ascending order and its end
    // holds the highest descriptors. giveBack() relies on that.
    fullTable() {
        for (rlim_t i = 0; i < lowLimit; ++i) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~fullTable() {
        for (int fd : held_) ::close(fd);
    }
    // Gives back the n highest, or n from the middle of those held.
    void giveBack(std::size_t n, bool highest) {
        // n must fit in the chosen range: the whole of held_ from the top, or its upper half when
        // starting from the middle. The closed numbers are erased so that the destructor does not
        // close them again.
        auto from = highest ? held_.end() - static_cast<std::ptrdiff_t>(n) : held_.begin() + static_cast<std::ptrdiff_t>(held_.size() / 2);
        std::for_each(from, from + static_cast<std::ptrdiff_t>(n), [](int fd) { ::close(fd); });
        held_.erase(from, from + static_cast<std::ptrdiff_t>(n));
    }

private:
    std::vector<int> held_;
};

} // namespace

TEST(SpareDescriptor, CountsTheRoomLeftUpToWhatIsAsked) {
    struct example {
        const char* name;
        std::size_t highestFree;
        std::size_t middleFree;
        std::size_t room;
    };
    const example examples[] = {
        {"none left", 0, 0, 0},
        {"a few left, all at the top", 5, 0, 5},
        {"all that is asked, at the top", 16, 0, 16},
        {"a few left below, none at the top", 0, 5, 5},
        {"more than is asked below, none at the top", 0, 40, 16},
        {"some at the top, some below", 3, 4, 7},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        // The order matters: the limit is lowered first, the spare is made while descriptors are
        // still free, and only then does the table take the rest.
        loweredFileLimit lowered(lowLimit);
        ASSERT_TRUE(lowered.ok());
        spareDescriptor spare;
        EXPECT_EQ(spare.room(16), 16u);
        fullTable table;
        table.giveBack(e.highestFree, true);
        table.giveBack(e.middleFree, false);
        EXPECT_EQ(spare.room(16), e.room);
        EXPECT_EQ(spare.room(16), e.room) << "counting took descriptors and kept them";
    }
}

TEST(SpareDescriptor, TurnsAQueuedConnectionAwayWhenNoneIsLeft) {
    loweredFileLimit lowered(lowLimit);
    ASSERT_TRUE(lowered.ok());
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    // The kernel completes the connection from the listen queue, so no accept is needed yet. Both
    // sockets must exist before the table fills up.
    client.connect(acceptor.local_endpoint());
    spareDescriptor spare;
    fullTable table;

    boost::system::error_code ec;
    acceptor.accept(ec);
    ASSERT_EQ(ec, boost::asio::error::no_descriptors);
    EXPECT_TRUE(spare.refuseNext(acceptor));

    pollfd p{client.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    // Closing the connection makes the client readable: read() gives 0 at end of stream or -1
    // after a reset, and either one counts as turned away.
    EXPECT_LE(::read(client.native_handle(), &byte, 1), 0) << "the connection was not closed";
    // The table is still full, so a descriptor left free by refuseNext() would show up here as
    // room.
    EXPECT_EQ(spare.room(16), 0u) << "the spare was not taken back";
}
