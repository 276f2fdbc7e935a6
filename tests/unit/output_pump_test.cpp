// The output pump's share of the event loop's one thread.

#include "io/unique_fd.hpp"
#include "run_until.hpp"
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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The whole frames a server sent, as they arrive.
class serverFrames {
public:
    // Reads what has arrived on fd; gives the payloads of the frames it completed.
    std::vector<std::string> readFrom(int fd) {
        char chunk[1 << 16];
        for (;;) {
            auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes_.append(chunk, static_cast<std::size_t>(n));
        }
        std::vector<std::string> payloads;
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
            payloads.push_back(bytes_.substr(header, size));
            bytes_.erase(0, header + size);
        }
        return payloads;
    }

private:
    std::string bytes_;
};

// Counts the frames of bulk output: payloads of half a read of the terminal or more, the pump's
// own rule.
int bulkFrames(const std::vector<std::string>& payloads) {
    return static_cast<int>(std::count_if(payloads.begin(), payloads.end(), [](const std::string& payload) {
        return payload.size() >= brevalo::utf8Joiner::capacity / 2;
    }));
}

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

// A terminal's output pump that sends over a socket pair: what is sent is there to read at
// once, with no delay of loopback TCP's own to blur which turn sent it. The pacing is the
// page's, played by the test; told nothing, it never holds the output back.
struct pumpedTerminal {
    brevalo::uniqueFd client;
    std::unique_ptr<brevalo::frameWriter> connection;
    fedTerminal terminal;
    std::optional<brevalo::streamDescriptor> master;
    brevalo::outputPacing pacing;
    serverFrames frames;

    bool connect(asio::io_context& io, brevalo::taskGroup& tasks) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        client = brevalo::uniqueFd(pair[1]);
        brevalo::tcpSocket server(io);
        server.assign(tcp::v4(), pair[0]);
        connection = std::make_unique<brevalo::frameWriter>(std::move(server), tasks);
        master.emplace(io, ::dup(terminal.master.get()));
        master->non_blocking(true);
        return true;
    }
    void start(asio::io_context& io) {
        asio::co_spawn(io, brevalo::outputPump(*connection, *master, pacing), asio::detached);
    }
    std::vector<std::string> arrived() { return frames.readFrom(client.get()); }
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
    struct flood {
        pumpedTerminal pumped;
        int total = 0;
    };
    std::vector<flood> all(floods);
    for (auto& f : all) {
        ASSERT_TRUE(f.pumped.connect(io, tasks));
        f.pumped.terminal.fill();
        f.pumped.start(io);
    }
    int turns = 0, total = 0, mostInATurn = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (; total < 3000 && turns < 10'000'000; ++turns) {
            int frames = 0;
            for (auto& f : all) {
                int sent = bulkFrames(f.pumped.arrived());
                f.total += sent;
                frames += sent;
                f.pumped.terminal.fill();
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

// Output that trickles in goes to a page that is behind in full messages: the pump lets the
// terminal fill a read and reads it once most of a read is there, or once the page has caught
// up. The test writes the program's output itself, through the terminal's other side, and runs
// the pump between.
TEST(OutputPump, LetsTheTerminalFillAReadWhileThePageIsBehind) {
    asio::io_context io;
    brevalo::taskGroup tasks;
    pumpedTerminal pumped;
    ASSERT_TRUE(pumped.connect(io, tasks));
    auto print = [&](std::size_t n, char c) {
        const std::string text(n, c);
        return ::write(pumped.terminal.other.get(), text.data(), n) == static_cast<ssize_t>(n);
    };
    auto waitingInTerminal = [&] {
        int waiting = 0;
        return ::ioctl(pumped.terminal.master.get(), FIONREAD, &waiting) == 0 ? waiting : -1;
    };
    pumped.pacing.parsed(0);
    pumped.pacing.sent(std::string(brevalo::outputPacing::behindBy + 1, 'x')); // sent before, not yet parsed
    pumped.start(io);
    std::vector<std::string> sent;
    auto collect = [&] {
        for (auto& payload : pumped.arrived()) sent.push_back(std::move(payload));
    };
    auto arrived = [&](const std::string& wanted) {
        std::string joined;
        bool whole = runUntil(io, [&] {
            collect();
            joined.clear();
            for (const auto& payload : sent) joined += payload;
            return joined.size() >= wanted.size();
        }, 20s);
        return whole && joined == wanted;
    };

    // A little output, and every chance to send it: it is there to read, and the pump rests.
    ASSERT_TRUE(print(100, 'a'));
    ASSERT_TRUE(runUntil(io, [&] {
        collect();
        return waitingInTerminal() >= 100 || !sent.empty();
    }));
    int turns = 0;
    io.restart();
    while (io.poll_one() > 0 && ++turns < 100000) {
    }
    EXPECT_LT(turns, 100000) << "the pump never rests";
    collect();
    ASSERT_TRUE(sent.empty()) << "sent " << sent.front().size() << " bytes before the terminal had most of a read";
    // More, and now most of a read: it goes in one message.
    ASSERT_TRUE(print(3000, 'b'));
    const std::string firstTwo = std::string(100, 'a') + std::string(3000, 'b');
    ASSERT_TRUE(arrived(firstTwo));
    EXPECT_GE(sent.front().size(), brevalo::utf8Joiner::capacity * 3 / 4);

    // The last of the output, which fills no read, goes once the page has caught up.
    ASSERT_TRUE(print(10, 'c'));
    pumped.pacing.parsed(~std::uint64_t{0}); // all of it
    EXPECT_TRUE(arrived(firstTwo + std::string(10, 'c')));
}

} // namespace
