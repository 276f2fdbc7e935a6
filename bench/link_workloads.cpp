#include "link_workloads.hpp"

#include "raw_client.hpp"
#include "socket_queue.hpp"
#include "ws_client.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace brevalo::bench {

using namespace std::chrono_literals;

namespace {

// What the shell prints as its prompt (links.sh), and what is typed into a flood: neither is
// ever part of one.
constexpr std::string_view prompt = "~$ ";
constexpr std::string_view marker = "#";
// Each wait for the shell is bounded, far beyond what the slowest link needs.
constexpr auto patience = 60s;
// The servers' ports, and the bare echo's, on the server's side of the link.
constexpr int relayPort = 8023, brevaloPort = 8022, bareEchoPort = 8024;

double msBetween(benchClock::time_point from, benchClock::time_point to) { return secondsBetween(from, to) * 1e3; }

// A session's terminal output as it arrives: counted, with the time the last of it came.
template <class Client>
class outputWatch {
public:
    explicit outputWatch(Client& client) : client_(client) {
        if constexpr (requires { client.takeEarly(); }) early_ = client.takeEarly();
    }

    std::uint64_t total() const { return total_; }

    // Reads until the text has come, which it gives the time of.
    benchClock::time_point waitFor(std::string_view text, const char* what) {
        auto deadline = benchClock::now() + patience;
        std::string recent;
        for (;;) {
            if (!readOnce(deadline, &recent)) throw benchFailure(std::string(what) + " did not come in time");
            if (recent.find(text) != std::string::npos) return last_;
            if (recent.size() > text.size()) recent.erase(0, recent.size() - text.size());
        }
    }

    // Reads what comes until then.
    void readUntil(benchClock::time_point then) {
        while (benchClock::now() < then) readOnce(then, nullptr);
    }

    // Reads until nothing has come for silence; gives the time of the last byte.
    benchClock::time_point readUntilQuiet(milliseconds silence) {
        auto deadline = benchClock::now() + patience;
        while (readOnce(benchClock::now() + silence, nullptr))
            if (benchClock::now() > deadline) throw benchFailure("the output did not stop");
        return last_;
    }

private:
    // Takes what one read brings, appending it to text if given; false when nothing came by then.
    bool readOnce(benchClock::time_point then, std::string* text) {
        auto take = [&](std::string_view piece) {
            total_ += piece.size();
            if (text != nullptr) text->append(piece);
        };
        if (!early_.empty()) {
            last_ = benchClock::now();
            return feed(std::exchange(early_, {}), take);
        }
        if (!waitReadable(client_.fd(), then)) return false;
        auto n = ::recv(client_.fd(), buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) throw benchFailure("the server hung up");
        last_ = benchClock::now();
        return feed(std::string_view(buffer_, static_cast<std::size_t>(n)), take);
    }

    template <class Take>
    bool feed(std::string_view bytes, Take& take) {
        if (client_.frames() == nullptr) take(bytes);
        else if (!client_.frames()->feed(bytes, take)) throw benchFailure("the server closed the session");
        return true;
    }

    Client& client_;
    std::string early_;
    std::uint64_t total_ = 0;
    benchClock::time_point last_{};
    static inline char buffer_[1 << 18];
};

// Reads the server's unsent bytes for one connection from the kernel every 10 ms, from a thread
// of its own in the server's namespace, from a time on until stopped.
class unsentSampler {
public:
    unsentSampler(int serverNamespace, int serverPort, int clientPort, benchClock::time_point from)
        : thread_([=, this] { run(serverNamespace, serverPort, clientPort, from); }) {}
    ~unsentSampler() { stop(); }
    unsentSampler(const unsentSampler&) = delete;
    unsentSampler& operator=(const unsentSampler&) = delete;

    std::vector<double> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return samples_;
    }

private:
    void run(int serverNamespace, int serverPort, int clientPort, benchClock::time_point from) {
        enteredNamespace inServer(serverNamespace);
        std::this_thread::sleep_until(from);
        while (!stop_) {
            if (auto unsent = brevalo::test::unsentBytes(serverPort, clientPort)) samples_.push_back(*unsent);
            std::this_thread::sleep_for(10ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<double> samples_;
    std::thread thread_;
};

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// One session through a server: keystrokes at the prompt; a flood and its Ctrl-C; a second
// flood and keystrokes typed into it, and its Ctrl-C.
template <class Client>
void linkSession(const serverProcess& server, int serverNamespace, const benchSettings& b, const linkShape& shape,
                 linkSide& figures) {
    auto client = Client::open(server, benchClock::now() + patience);
    outputWatch output(client);
    output.waitFor(prompt, "the first prompt");

    for (int i = 0; i < b.idleEchoes; ++i) {
        auto typed = benchClock::now();
        client.type("x");
        figures.idleEchoMs.push_back(msBetween(typed, output.waitFor("x", "the echo at the prompt")));
    }
    client.type("\x03");
    output.waitFor(prompt, "the prompt after a Ctrl-C at the prompt");

    auto flood = "yes" + (shape.lineColumns > 0 ? " " + std::string(shape.lineColumns, 'y') : "") + "\r";
    {
        client.type(flood);
        auto started = benchClock::now();
        // Slow start is over after a second on every link here.
        unsentSampler unsent(serverNamespace, server.port, localPort(client.fd()), started + 1s);
        output.readUntil(started + 1s);
        auto [from, bytesThen] = std::pair(benchClock::now(), output.total());
        output.readUntil(started + milliseconds(b.floodMs));
        auto bits = static_cast<double>(output.total() - bytesThen) * 8;
        figures.megabitsPerSecond.push_back(bits / secondsBetween(from, benchClock::now()) / 1e6);
        auto samples = unsent.stop();
        figures.unsentBytes.insert(figures.unsentBytes.end(), samples.begin(), samples.end());
    }
    auto interrupted = benchClock::now();
    auto bytesBefore = output.total();
    client.type("\x03");
    output.waitFor(prompt, "the prompt after the Ctrl-C");
    auto quiet = output.readUntilQuiet(milliseconds(b.silenceMs));
    figures.ctrlCMs.push_back(msBetween(interrupted, quiet));
    figures.bytesAfterCtrlC.push_back(static_cast<double>(output.total() - bytesBefore));

    client.type(flood);
    output.readUntil(benchClock::now() + milliseconds(b.flowMs));
    for (int i = 0; i < b.floodEchoes; ++i) {
        auto typed = benchClock::now();
        client.type(marker);
        figures.floodEchoMs.push_back(msBetween(typed, output.waitFor(marker, "the echo during the flood")));
        output.readUntil(benchClock::now() + 300ms);
    }
    client.type("\x03");
    output.waitFor(prompt, "the prompt after the second flood");
    output.readUntilQuiet(milliseconds(b.silenceMs));
    client.close();
    // One session at a time: the last one's shell must not take the link's or a processor's share.
    if (!waitNoChildren(server.pid(), benchClock::now() + 10s))
        throw benchFailure("the link session's shell still runs 10 s after it closed");
}

// A byte's round trip over the link and nothing else, between two sockets, one of them echoing
// from a thread of its own: what the link itself takes, delay line and all.
std::vector<double> bareRoundTrips(const slowLink& link, int count) {
    uniqueFd listener;
    {
        enteredNamespace inServer(link.serverNamespace());
        listener = listenOn(slowLink::serverAddress, bareEchoPort);
    }
    std::jthread echo; // ends once the client has closed, which goes first
    auto client = connectTo(slowLink::serverAddress, bareEchoPort);
    echo = std::jthread([peer = uniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))] {
        int one = 1;
        ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char byte;
        while (::recv(peer.get(), &byte, 1, 0) == 1 && sendAll(peer.get(), {&byte, 1})) {
        }
    });
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        std::string back;
        auto sent = benchClock::now();
        if (!sendAll(client.get(), "x")) throw benchFailure("the bare echo hung up");
        readAtLeast(client.get(), back, 1, sent + patience, "the bare echo");
        trips.push_back(msBetween(sent, benchClock::now()));
    }
    return trips;
}

} // namespace

linkFigures measureLink(const benchSettings& b, const linkShape& shape) {
    slowLink link(shape, b.delayLine);
    // The clients connect from the far end of the link, the servers listen at the near one.
    enteredNamespace atClient(link.clientNamespace());
    auto shell = b.shells + "/links.sh";
    auto environment = environmentWith({});
    auto relay = startRelay(b.relay, shell, b.workDir, environment,
                            {slowLink::serverAddress, relayPort, link.serverNamespace()});
    auto brevalo = startServer(b.server, shell, b.workDir, environment,
                               {slowLink::serverAddress, brevaloPort, link.serverNamespace()});

    linkFigures f{shape, bareRoundTrips(link, b.idleEchoes), {}, {}};
    for (int i = 0; i < b.linkSessions; ++i) {
        // In turn, each side first every other time.
        auto relaySession = [&] { linkSession<rawSession>(relay, link.serverNamespace(), b, shape, f.relay); };
        auto brevaloSession = [&] { linkSession<wsSession>(brevalo, link.serverNamespace(), b, shape, f.brevalo); };
        if (i % 2 == 0) {
            relaySession();
            brevaloSession();
        } else {
            brevaloSession();
            relaySession();
        }
    }
    return f;
}

} // namespace brevalo::bench
