// The output pump's share of the event loop's one thread.

#include "io/unique_fd.hpp"
#include "session/output_pump.hpp"
#include "session/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Counts the whole frames of bulk output in what a server sent: payloads of half a read of the
// terminal or more, the pump's own rule.
class bulkCounter {
public:
    // Reads what has arrived on fd; gives how many frames of bulk it completed.
    int readFrom(int fd) {
        char chunk[1 << 16];
        for (;;) {
            auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes_.append(chunk, static_cast<std::size_t>(n));
        }
        int frames = 0;
        for (;;) {
            if (bytes_.size() < 2) break;
            std::size_t header = 2;
            std::uint64_t size = static_cast<unsigned char>(bytes_[1]) & 0x7f;
            int lengthBytes = size == 126 ? 2 : size == 127 ? 8 : 0;
            if (bytes_.size() < header + lengthBytes) break;
            if (lengthBytes > 0) size = 0;
            for (int i = 0; i < lengthBytes; ++i) size = size << 8 | static_cast<unsigned char>(bytes_[header + i]);
            header += static_cast<std::size_t>(lengthBytes);
            if (bytes_.size() < header + size) break;
            bytes_.erase(0, header + size);
            frames += size >= brevalo::utf8Joiner::capacity / 2 ? 1 : 0;
        }
        return frames;
    }

private:
    std::string bytes_;
};

// A terminal whose other side the test writes itself, raw, so that its output is always
// there to read: no program the system may leave without a processor stands behind it.
struct fedTerminal {
    brevalo::uniqueFd master;
    brevalo::uniqueFd other;

    fedTerminal() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
            throw std::runtime_error("posix_openpt");
        other = brevalo::uniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        termios raw{};
        if (!other || ::tcgetattr(other.get(), &raw) != 0) throw std::runtime_error("the terminal's other side");
        ::cfmakeraw(&raw);
        ::tcsetattr(other.get(), TCSANOW, &raw);
    }

    // Writes output until the terminal takes no more.
    void fill() {
        static const std::string output(1 << 16, 'y');
        while (::write(other.get(), output.data(), output.size()) > 0) {
        }
    }
};

// Output in full flow is bulk: one read and one send a turn for bulk, and one such turn a pass
// of the event loop, whichever session's. Between two turns of another task on the loop, as
// between two of another session's, one message of bulk is sent at most, however many
// sessions flood; so a keystroke's echo waits behind one message of one flood, not one of
// each, and no flood misses its turns. (After a small read a pump waits for its terminal, and
// its turns come as the event loop hands out readiness.) Each terminal is filled again on
// every pass, so every flood always has output: what each sends is the pumps' doing alone.
TEST(OutputPump, SendsOneMessageOfBulkATurnWhateverTheFloods) {
    constexpr int floods = 3;
    asio::io_context io;
    brevalo::taskGroup tasks;
    // Each connection is a socket pair: what is sent is there to read at once, with no delay
    // of loopback TCP's own to blur which turn sent it.
    struct flood {
        brevalo::uniqueFd client;
        std::unique_ptr<brevalo::frameWriter> connection;
        fedTerminal terminal;
        std::optional<brevalo::streamDescriptor> master;
        brevalo::outputPacing pacing; // never told anything: the output is not held back
        bulkCounter counter;
        int total = 0;
    };
    std::vector<flood> all(floods);
    for (auto& f : all) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        f.client = brevalo::uniqueFd(pair[1]);
        tcp::socket server(io);
        server.assign(tcp::v4(), pair[0]);
        f.connection = std::make_unique<brevalo::frameWriter>(std::move(server), tasks);
        f.master.emplace(io, ::dup(f.terminal.master.get()));
        f.master->non_blocking(true);
        f.terminal.fill();
        asio::co_spawn(io, brevalo::outputPump(*f.connection, *f.master, f.pacing), asio::detached);
    }
    int turns = 0, total = 0, mostInATurn = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (; total < 3000 && turns < 10'000'000; ++turns) {
            int frames = 0;
            for (auto& f : all) {
                int sent = f.counter.readFrom(f.client.get());
                f.total += sent;
                frames += sent;
                f.terminal.fill();
            }
            total += frames;
            mostInATurn = std::max(mostInATurn, frames);
            co_await asio::post(io, asio::use_awaitable);
        }
        io.stop();
    }, asio::detached);
    io.run_for(60s);

    EXPECT_GE(total, 3000) << "the output did not flow in bulk";
    EXPECT_LE(mostInATurn, 1) << total << " messages in " << turns << " turns";
    // A pump that missed its turns sends next to nothing.
    for (auto& f : all) EXPECT_GE(f.total, total / floods / 4) << "a flood missed its turns";
}

} // namespace
