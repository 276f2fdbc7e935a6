// The room left under the limit on open files, counted near the limit and far from it, and
// a queued connection turned away when there is none; then the accept loop waits for the next.
#include "http/listener.hpp"
#include "http/reply.hpp"
#include "http/spare_descriptor.hpp"

#include "lowered_file_limit.hpp"
#include "run_until.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

using brevalo::spareDescriptor;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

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

// Whether the other side has closed the connection: its end or a reset is there to read.
bool closedByPeer(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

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
        loweredFileLimit lowered(lowLimit);
        ASSERT_TRUE(lowered.ok());
        spareDescriptor spare(lowLimit);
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
    brevalo::tcpAcceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor.non_blocking(true); // as the event loop's is
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    spareDescriptor spare(lowLimit);
    fullTable table;

    boost::system::error_code ec;
    acceptor.accept(ec);
    ASSERT_EQ(ec, boost::asio::error::no_descriptors);
    EXPECT_EQ(spare.refuseNext(acceptor), spareDescriptor::refusal::turnedAway);
    EXPECT_EQ(spare.refuseNext(acceptor), spareDescriptor::refusal::noneWaiting);

    pollfd p{client.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_LE(::read(client.native_handle(), &byte, 1), 0) << "the connection was not closed";
    EXPECT_EQ(spare.room(16), 0u) << "the spare was not taken back";
}

// When every descriptor is taken, accept fails for want of one before Linux looks at the queue:
// a connection that waits is turned away, and then the loop waits for the next one instead of
// trying again at once, which would find the same failure for ever. The next one, once there is
// room, is served.
TEST(AcceptLoop, AtTheLimitTurnsAConnectionAwayAndWaitsForTheNext) {
    loweredFileLimit lowered(lowLimit);
    ASSERT_TRUE(lowered.ok());
    // As in the server: what the loop's tasks hold places in is made before the event loop.
    brevalo::waitingConnections waiting;
    const brevalo::router routes({{"/health", [](const brevalo::httpRequest&, const brevalo::requestTarget&) {
        return brevalo::textReply(boost::beast::http::status::ok, "ok");
    }}});
    boost::asio::io_context io;
    brevalo::tcpAcceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::co_spawn(io, brevalo::acceptLoop(acceptor, routes, waiting, lowLimit), boost::asio::detached);
    io.poll(); // the loop has its spare and waits
    tcp::socket turnedAway(io), served(io);
    turnedAway.open(tcp::v4());
    served.open(tcp::v4());

    auto table = std::make_unique<fullTable>();
    turnedAway.connect(acceptor.local_endpoint());
    ASSERT_TRUE(runUntil(io, [&] { return closedByPeer(turnedAway); })) << "the connection was not turned away";
    // Nothing more comes, so nothing more is done.
    EXPECT_LT(io.run_for(300ms), 10u) << "the loop tries again and again";

    table.reset();
    served.connect(acceptor.local_endpoint());
    boost::asio::write(served, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string answer;
    bool ended = false;
    boost::asio::async_read(served, boost::asio::dynamic_buffer(answer), [&](auto, auto) { ended = true; });
    ASSERT_TRUE(runUntil(io, [&] { return ended; }));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}
