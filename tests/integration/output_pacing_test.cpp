// Output over a connection that is behind: what waits unsent in the kernel stays small, and a
// page that says what it has drawn is sent no more than a budget ahead of it.

#include "clients.hpp"
#include "server_process.hpp"
#include "socket_queue.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <fstream>

using namespace brevalo::test;

namespace outputPacingTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";

std::string processName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// The child of parent that runs program, once there is one.
pid_t childNamed(pid_t parent, const std::string& program) {
    pid_t found = -1;
    eventually([&] {
        for (pid_t child : childrenOf(parent))
            if (processName(child) == program) found = child;
        return found > 0;
    });
    return found;
}

// Kills a process the test started in the shell, by pid, if it is still that program.
struct strayProcess {
    pid_t pid;
    std::string program;
    ~strayProcess() {
        if (pid > 0 && processName(pid) == program) ::kill(pid, SIGKILL);
    }
};

int localPort(wsClient& client) { return client.stream().next_layer().local_endpoint().port(); }

// The payloads of the server's frames, read past the client's WebSocket (whose reads cannot
// time out and go on), counted as they come.
class payloadCounter {
public:
    explicit payloadCounter(wsClient& client) : fd_(client.stream().next_layer().native_handle()) {}

    // Reads what arrives within timeout, or what has arrived; gives whether anything came.
    bool read(std::chrono::milliseconds timeout) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return false;
        char chunk[1 << 16];
        auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return false;
        for (auto c : std::string_view(chunk, static_cast<std::size_t>(n))) take(static_cast<unsigned char>(c));
        return true;
    }
    // The payload bytes of the data frames so far: output of yes, all ASCII, counts as it is.
    std::size_t payload() const { return payload_; }
    int pongs() const { return pongs_; }

    // A masked frame with a zero masking key, as a client sends it: text, or a ping (0x89).
    bool send(std::string_view payload, char opcode = '\x81') {
        std::string frame{opcode};
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        }
        frame += std::string(4, '\0');
        frame += payload;
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    // A ping and its pong: the server's one thread has turned since, and had every other
    // session's, and the pump's, readiness before it.
    bool roundTrip() {
        const int before = pongs_;
        if (!send("", '\x89')) return false;
        return eventually([&] {
            read(20ms);
            return pongs_ > before;
        }, 20s);
    }

private:
    // A server's frames are unmasked: two bytes, then 0, 2 or 8 of length.
    void take(unsigned char c) {
        if (left_ > 0) {
            --left_;
            if (opcode_ <= 2) ++payload_;
            return;
        }
        header_.push_back(c);
        if (header_.size() < 2) return;
        auto size = header_[1] & 0x7f;
        std::size_t lengthBytes = size == 126 ? 2 : size == 127 ? 8 : 0;
        if (header_.size() < 2 + lengthBytes) return;
        opcode_ = header_[0] & 0x0f;
        pongs_ += opcode_ == 0xa;
        left_ = lengthBytes == 0 ? size : 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) left_ = left_ << 8 | header_[2 + i];
        header_.clear();
    }

    int fd_;
    std::vector<unsigned char> header_;
    std::uint64_t left_ = 0;
    int opcode_ = 0;
    std::size_t payload_ = 0;
    int pongs_ = 0;
};

std::size_t bytesWaiting(wsClient& client) {
    int waiting = 0;
    ::ioctl(client.stream().next_layer().native_handle(), FIONREAD, &waiting);
    return static_cast<std::size_t>(waiting);
}

// A session whose shell floods its terminal with yes.
struct flood {
    explicit flood(serverProcess& server) : server(server), client(server.port()) {}

    ::testing::AssertionResult start(const std::vector<std::string>& first = {}) {
        if (auto failed = client.open(token)) return ::testing::AssertionFailure() << failed.message();
        pid_t shell = childNamed(server.pid(), "sh");
        if (shell <= 0) return ::testing::AssertionFailure() << "no shell";
        for (const auto& message : first) client.send(message);
        client.sendData("yes\r");
        yes = childNamed(shell, "yes");
        if (yes <= 0) return ::testing::AssertionFailure() << "yes did not start";
        stray.pid = yes;
        return ::testing::AssertionSuccess();
    }

    // Whether yes waits on its terminal.
    bool blocked() const { return processState(yes) == 'S'; }

    serverProcess& server;
    wsClient client;
    pid_t yes = -1;
    strayProcess stray{-1, "yes"};
};

} // namespace

// A client that does not read: the connection backs up to the shell, which then waits on its
// terminal. What the server's kernel holds unsent by then is a little more than one message,
// not its whole send buffer (megabytes, as it autotunes), behind which a Ctrl-C's end would wait.
TEST(OutputOverTheWire, UnsentBytesStayBoundedWhileTheClientIsBehind) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    flood f(server);
    ASSERT_TRUE(f.start());
    // Backed up: yes waits on its terminal, time and again, as the pump waits on the socket,
    // whose kernel holds unsent bytes for the client that does not read.
    std::vector<std::uint32_t> unsent;
    int backedUp = 0;
    ASSERT_TRUE(eventually([&] {
        unsent.push_back(unsentBytes(server.port(), localPort(f.client)).value_or(0));
        backedUp = f.blocked() && unsent.back() > 0 ? backedUp + 1 : 0;
        return backedUp >= 20;
    }, 60s)) << "the flood never backed up to the shell";
    // The bound: the server's low-water mark for unsent bytes (16 KiB), with room for a small
    // frame beyond it; the kernel's last segment alone would grow to 64 KB past the mark, and
    // the send buffer to megabytes.
    constexpr std::uint32_t bound = 20 * 1024;
    EXPECT_LE(*std::max_element(unsent.begin(), unsent.end()), bound);
}

// A page that says what it has drawn ({"type":"ack","parsed":N}, N the length of all output it
// has parsed, as JavaScript counts a string's length) is sent at most a budget ahead of it. The
// client here reads everything at once, so only the server's pacing can hold the flood back.
TEST(OutputPacing, AClientThatAcknowledgesIsPacedAndOneThatNeverDoesIsNot) {
    constexpr std::size_t budget = 1024 * 1024; // the most a page is let fall behind, and more
    constexpr std::size_t serverBudget = 256 * 1024; // what the server lets it fall behind
    struct pacingCase {
        const char* name;
        bool acknowledges;
    };
    for (auto c : {pacingCase{"acknowledges", true}, pacingCase{"never acknowledges", false}}) {
        SCOPED_TRACE(c.name);
        serverProcess server({"-shell", "/bin/sh", "-token", token});
        flood f(server);
        ASSERT_TRUE(f.start(c.acknowledges ? std::vector<std::string>{R"({"type":"ack","parsed":0})"}
                                           : std::vector<std::string>{}));
        // Read as fast as it comes: a client that never acknowledges gets far more than the
        // budget; one that does, until the server holds the output back (yes waits on its
        // terminal while nothing is on its way). The server holds only once it has sent its
        // budget beyond the last acknowledgement: less, and yes only waits for a server that
        // has not had its turn yet (or for the kernel's worker that moves a terminal's output
        // to where it is read), as on a busy machine it may for a while.
        payloadCounter output(f.client);
        auto held = [&] {
            return output.payload() >= serverBudget && f.blocked() && bytesWaiting(f.client) == 0 &&
                   unsentBytes(server.port(), localPort(f.client)).value_or(1) == 0;
        };
        bool flowed = false;
        ASSERT_TRUE(eventually([&] {
            while (output.payload() <= 4 * budget && output.read(20ms)) {
            }
            flowed = output.payload() > 4 * budget;
            return flowed || (c.acknowledges && held());
        }, 60s)) << "received " << output.payload();
        if (!c.acknowledges) continue;
        ASSERT_FALSE(flowed) << "received " << output.payload() << " without acknowledging any";
        // Not a moment's lull: the server's thread turns twice with the terminal's output
        // ready to read, and nothing more comes.
        const auto whenHeld = output.payload();
        ASSERT_TRUE(output.roundTrip() && output.roundTrip()) << "no pong";
        EXPECT_TRUE(held()) << "the output went on";
        EXPECT_EQ(output.payload(), whenHeld) << "the output went on";
        EXPECT_LE(output.payload(), budget);

        // Acknowledging what came lets more come; a Ctrl-C gets through while it is held.
        const auto before = output.payload();
        ASSERT_TRUE(output.send(R"({"type":"ack","parsed":)" + std::to_string(before) + "}"));
        EXPECT_TRUE(eventually([&] {
            output.read(20ms);
            return output.payload() > before + 64 * 1024;
        }, 20s)) << "nothing more came after the acknowledgement";
        ASSERT_TRUE(output.send(R"({"type":"data","data":"\u0003"})"));
        EXPECT_TRUE(eventually([&] { return isGone(f.yes); }, 20s)) << "Ctrl-C did not reach the terminal";
    }
}

} // namespace outputPacingTest
