/*
 * Runs shells on a bare pseudo-terminal, behind the relay and behind brevalo, and measures
 * throughput, echo time, start time, memory and echo under load, the last two for the servers
 * only. Each measurement starts one pair of servers and reaches them through a client type given
 * as a template argument. Shells must announce themselves with one known byte, which is checked
 * before the sessions are used. Throughput output goes from epoll, through a frame parser where
 * there is one, into a byte count that stops at '~', so the data must hold no '~'. Wrong bytes,
 * timeouts and shells that outlive their sessions mostly throw benchFailure; the memory runs
 * report leftovers as figures.
 */
#include "workloads.hpp"

#include "raw_client.hpp"
#include "system.hpp"
#include "ws_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brevalo::bench {

using namespace std::chrono_literals;

// Gives the number of bytes a terminal puts out for the file, not the file's own size. The two
// differ by one byte a line, because a terminal by default turns each newline into a carriage
// return and a newline.
std::uint64_t writeDataFile(const std::string& path, std::uint64_t size) {
    // One block of whole lines of 1 to 150 characters, written over and over.
    constexpr std::size_t blockSize = 1 << 20;
    std::string block;
    // The fixed seed makes every call produce the same text, so runs can be compared. The
    // generator gives out seed >> 8 because the low bits of such a sequence repeat after a short
    // period.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    while (block.size() < blockSize) {
        // The second bound leaves room for the newline, so the block ends at exactly blockSize.
        // With 10 bytes left a line gets at most 9 characters; with 1 left it gets none and only
        // the newline is added.
        auto length = std::min<std::size_t>(1 + next() % 150, blockSize - block.size() - 1);
        // The remainder is taken by 94, which gives the characters from 32 to 125. '~' is 126 and
        // so never appears, which outputStream relies on to find the end mark.
        for (std::size_t i = 0; i < length; ++i) block += static_cast<char>(' ' + next() % ('~' - ' '));
        block += '\n';
    }
    auto lines = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
    std::ofstream out(path, std::ios::binary);
    // The size is rounded down to whole blocks, but never to none: two and a half MiB gives 2
    // blocks, and 100 bytes gives 1.
    std::uint64_t blocks = std::max<std::uint64_t>(1, size / blockSize);
    for (std::uint64_t i = 0; i < blocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    // A failed open or write leaves the stream in its failed state, so this one test after the
    // flush covers them all.
    if (!out.flush()) throw benchFailure("cannot write the data file " + path);
    return blocks * (blockSize + lines);
}

namespace {

// The output of one terminal, counted up to its end mark.
struct outputStream {
    int fd;
    frameParser* frames; // null for a bare terminal
    // Bytes ahead of the mark, without the mark itself. A client's parser removes the framing
    // first, so this is comparable between a server and a bare terminal.
    std::uint64_t before = 0;
    std::uint64_t reads = 0;
    bool ended = false;
    // Set only once ended is true; figures reads it to find the stream that finished last.
    benchClock::time_point end{};

    // Looks for the mark in one piece and stops the clock when it is found. What follows the mark,
    // in this piece or a later one, is ignored: the pieces "abc" and "de~f" leave before at 5.
    void take(std::string_view piece) {
        if (ended) return;
        auto* mark = static_cast<const char*>(std::memchr(piece.data(), '~', piece.size()));
        if (mark == nullptr) {
            before += piece.size();
            return;
        }
        before += static_cast<std::uint64_t>(mark - piece.data());
        ended = true;
        end = benchClock::now();
    }
};

// Reads every stream until its mark, from one thread, as the server does.
void countUntilMarks(std::vector<outputStream>& streams, benchClock::time_point deadline) {
    uniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, streams[i].fd, &e);
    }
    // Static to keep 256 KiB off the stack, so two threads must not be in this function at once.
    static char buffer[1 << 18];
    auto open = streams.size();
    while (open > 0) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - benchClock::now()).count();
        if (left < 0) throw benchFailure("the output did not reach its end mark in time");
        epoll_event events[16];
        // The milliseconds left are rounded down, so one is added: with less than a millisecond to
        // go, a timeout of 0 would make the loop spin. An interrupted wait returns -1, which skips
        // the loop below and checks the deadline again.
        int n = ::epoll_wait(poller.get(), events, 16, static_cast<int>(left) + 1);
        for (int k = 0; k < n; ++k) {
            auto& s = streams[events[k].data.u64];
            // A stream without a parser may be a terminal, where recv does not work, so it is read
            // with read. Epoll has just reported it readable.
            auto got = s.frames ? ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT) : ::read(s.fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Both an end of file and an error land here. A pseudo-terminal's master gives an
            // error, not an end of file, once its shell has gone.
            if (got <= 0) throw benchFailure("the output ended before its end mark");
            ++s.reads;
            std::string_view bytes(buffer, static_cast<std::size_t>(got));
            if (s.frames == nullptr) s.take(bytes);
            else if (!s.frames->feed(bytes, [&s](std::string_view piece) { s.take(piece); }))
                throw benchFailure("the server closed the session before the end mark");
            // An ended stream must leave the poller at once. Any later output would report it
            // again, and since ended stays true, open would be counted down twice and another
            // stream would be given up unfinished.
            if (s.ended) {
                ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, s.fd, nullptr);
                --open;
            }
        }
    }
}

void expect(const std::string& got, const std::string& wanted, const char* where) {
    if (got != wanted) throw benchFailure(std::string(where) + ": printed \"" + got + "\", not \"" + wanted + "\"");
}

struct runFigures {
    double bytesPerSecond;
    double cpuPer100MB;
    double clientCpuPer100MB;
    // Share of the elapsed time that the reading thread spent on the CPU. Close to 1 means that
    // the client, not the server, limited the rate.
    double clientBusy;
    std::uint64_t messages = 0; // of the server, or reads of the bare reader
};

// Turns one run into rates, after checking that each stream carried exactly terminalBytes. Time
// runs to the last stream's mark, so streams must not be empty. Two streams of 250 MB in 2 s, with
// 1 s of server CPU and 0.5 s of client CPU, give 250 MB/s, 0.2 s and 0.1 s per 100 MB, and a busy
// share of 0.25. The messages are left at 0 for the caller to fill in.
runFigures figures(const std::vector<outputStream>& streams, const benchSettings& b, benchClock::time_point start,
                   double cpu, double selfCpu) {
    for (const auto& s : streams)
        if (s.before != b.terminalBytes)
            throw benchFailure("lost bytes: " + std::to_string(s.before) + " of " + std::to_string(b.terminalBytes));
    auto last = std::max_element(streams.begin(), streams.end(), [](auto& x, auto& y) { return x.end < y.end; })->end;
    double seconds = secondsBetween(start, last);
    double bytes = static_cast<double>(b.terminalBytes) * static_cast<double>(streams.size());
    return {bytes / seconds, cpu / bytes * 1e8, selfCpu / bytes * 1e8, selfCpu / seconds};
}

// Allows 5 MB/s for all the sessions together, plus 10 s. Four sessions of 100 MB get 80 + 10 = 90
// s.
benchClock::time_point runDeadline(const benchSettings& b, int sessions) {
    // Generous: ten times slower than any terminal should be.
    auto seconds = static_cast<double>(b.terminalBytes) * sessions / 5e6;
    return benchClock::now() + 10s + std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds));
}

// A run through a server, with clients of its kind: wsSession for brevalo, rawSession for
// the relay.
template <class Client>
runFigures serverRun(const serverProcess& server, const benchSettings& b, int sessions) {
    std::vector<Client> clients;
    auto ready = benchClock::now() + 10s;
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(Client::open(server, ready));
        std::string first;
        clients.back().receive(first, 1, ready);
        // The whole string must be "R", so a shell that prints anything more before it is told to
        // start fails here instead of spoiling the byte count.
        expect(first, "R", "the throughput shell");
    }
    // Built only after the last push_back: a growing vector moves its clients, while the streams
    // keep descriptors and pointers obtained from them.
    std::vector<outputStream> streams;
    for (auto& c : clients) streams.push_back({c.fd(), c.frames()});

    // CPU is read after all shells have reported and before any is told to start, so opening the
    // sessions is not charged to the throughput.
    double cpu = processCpuSeconds(server.pid()), self = threadCpuSeconds();
    auto start = benchClock::now();
    for (auto& c : clients) c.type("\r");
    countUntilMarks(streams, runDeadline(b, sessions));
    cpu = processCpuSeconds(server.pid()) - cpu;
    self = threadCpuSeconds() - self;

    auto result = figures(streams, b, start, cpu, self);
    for (std::size_t i = 0; i < clients.size(); ++i)
        result.messages += clients[i].frames() ? clients[i].frames()->frames() : streams[i].reads;
    // The server stays up for the next run, so this one must leave no shell behind to compete with
    // it.
    for (auto& c : clients) c.close();
    if (!waitNoChildren(server.pid(), benchClock::now() + 10s))
        throw benchFailure("shells still running 10 s after their sessions closed");
    return result;
}

// The same run without a server: this thread reads the masters itself. Its own CPU time therefore
// serves as both the server's and the client's. The terminals own the descriptors used by streams
// and kill and reap their shells on return.
runFigures bareRun(const std::string& shell, const std::vector<std::string>& environment, const benchSettings& b,
                   int sessions) {
    std::vector<barePty> terminals;
    auto ready = benchClock::now() + 10s;
    for (int i = 0; i < sessions; ++i) {
        terminals.push_back(spawnOnPty(shell, b.workDir, environment));
        std::string first;
        readAtLeast(terminals.back().master.get(), first, 1, ready, "the bare terminal");
        expect(first, "R", "the throughput shell on a bare terminal");
    }
    std::vector<outputStream> streams;
    for (auto& t : terminals) streams.push_back({t.master.get(), nullptr});

    double self = threadCpuSeconds();
    auto start = benchClock::now();
    for (auto& t : terminals)
        if (::write(t.master.get(), "\r", 1) != 1) throw benchFailure("cannot write to a bare terminal");
    countUntilMarks(streams, runDeadline(b, sessions));
    self = threadCpuSeconds() - self;
    auto result = figures(streams, b, start, self, self);
    for (auto& s : streams) result.messages += s.reads;
    return result;
}

// One round of each side, each round starting with another, so that none always runs on the
// warmest (or the coldest) cache.
template <class Pty, class Relay, class Brevalo>
void inTurn(int round, Pty&& pty, Relay&& relay, Brevalo&& brevalo) {
    for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
        case 0: pty(); break;
        case 1: relay(); break;
        default: brevalo(); break;
        }
    }
}

// Takes count samples of each side after warmUp rounds.
template <class Pty, class Relay, class Brevalo>
samples interleaved(int warmUp, int count, Pty pty, Relay relay, Brevalo brevalo) {
    samples s;
    for (int i = 0; i < warmUp + count; ++i) {
        double a = 0, b = 0, c = 0;
        inTurn(i, [&] { a = pty(); }, [&] { b = relay(); }, [&] { c = brevalo(); });
        // Warm-up rounds do the full work and only their results are dropped. The three vectors
        // stay in step: the same index means the same round.
        if (i < warmUp) continue;
        s.pty.push_back(a);
        s.relay.push_back(b);
        s.brevalo.push_back(c);
    }
    return s;
}

// The time from a keystroke to its echo, in microseconds, through a server.
template <class Client>
double echoOf(Client& client) {
    std::string echo;
    auto start = benchClock::now();
    client.type("x");
    client.receive(echo, 1, start + 2s);
    auto end = benchClock::now();
    expect(echo, "x", "the echo");
    return secondsBetween(start, end) * 1e6;
}

// The time from connecting to the first byte of the shell's output, in milliseconds.
template <class Client>
double startOf(const serverProcess& server) {
    std::string first;
    auto start = benchClock::now();
    auto client = Client::open(server, start + 10s);
    client.receive(first, 1, start + 10s);
    auto end = benchClock::now();
    expect(first, "S", "the start shell");
    // Closing and waiting for the shell come after the clock has stopped, so they are not part of
    // the result.
    client.close();
    // One start at a time: the last one's ending must not slow this one.
    if (!waitNoChildren(server.pid(), benchClock::now() + 10s))
        throw benchFailure("the start shell still runs 10 s after its session closed");
    return secondsBetween(start, end) * 1e3;
}

template <class Client>
memoryFigures memoryOf(const serverProcess& server, const benchSettings& b) {
    auto pid = server.pid();
    auto openIdle = [&] {
        auto ready = benchClock::now() + 10s;
        auto client = Client::open(server, ready);
        std::string first;
        client.receive(first, 1, ready);
        expect(first, "S", "the idle shell");
        return client;
    };
    // One session first, so that what every session shares is already in the baseline.
    openIdle().close();
    if (!waitNoChildren(pid, benchClock::now() + 10s)) throw benchFailure("the first idle shell did not end");

    long kib = rssKiB(pid);
    int fds = fdCount(pid);
    memoryFigures m;
    // Twice: what the first round leaves may be the allocator's to keep, but a second round
    // must not add to it.
    long kibAfterFirst = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<Client> idle;
        for (int i = 0; i < b.idleSessions; ++i) idle.push_back(openIdle());
        std::this_thread::sleep_for(50ms);
        // Kept beyond the count check: these PIDs are how the shells are recognised after their
        // sessions have closed.
        auto shells = childrenOf(pid);
        if (static_cast<int>(shells.size()) != b.idleSessions)
            throw benchFailure(std::to_string(shells.size()) + " shells for " + std::to_string(b.idleSessions) +
                               " sessions");
        if (round == 0) {
            // Taken in the first round only, as the second may reuse memory that the first left.
            // If 20 sessions raise the resident size by 4000 KiB, that is 200 KiB a session.
            m.kibPerSession = static_cast<double>(rssKiB(pid) - kib) / b.idleSessions;
            m.fdsPerSession = static_cast<double>(fdCount(pid) - fds) / b.idleSessions;
        }

        auto start = benchClock::now();
        for (auto& c : idle) c.close();
        auto allGone = [&] { return std::all_of(shells.begin(), shells.end(), [](auto& s) { return isGone(s.pid); }); };
        bool closed;
        // The condition also stores its result, so closed tells whether the loop ended because
        // descriptors were back at the baseline and all shells reaped, or because 10 s had passed.
        while (!(closed = fdCount(pid) <= fds && allGone()) && benchClock::now() < start + 10s)
            std::this_thread::sleep_for(500us);
        // What is left is read once the server has settled: it may give memory back just
        // after its last session has gone.
        std::this_thread::sleep_for(200ms);
        if (round == 0) {
            m.closed = closed;
            // The settling pause of 200 ms above is taken off again, leaving the time from the
            // first close to the end of the polling.
            m.closeSeconds = secondsBetween(start, benchClock::now() - 200ms);
            kibAfterFirst = rssKiB(pid);
            m.kibLeft = kibAfterFirst - kib;
        } else {
            m.closed = m.closed && closed;
            m.kibGrowth = rssKiB(pid) - kibAfterFirst;
        }
        m.fdsLeft = std::max(m.fdsLeft, fdCount(pid) - fds);
        // Shells of this round are counted by PID, and below only children that are not among
        // them, so no process is counted twice in a round. A shell that ended but was not reaped
        // counts both here and as a zombie.
        for (const auto& s : shells) m.processesLeft += isGone(s.pid) ? 0 : 1;
        for (const auto& c : childrenOf(pid)) {
            m.zombies += c.state == 'Z' ? 1 : 0;
            bool known = std::any_of(shells.begin(), shells.end(), [&](auto& s) { return s.pid == c.pid; });
            m.processesLeft += known ? 0 : 1;
        }
    }
    return m;
}

// Both servers with the same shell, working directory and environment.
struct servers {
    serverProcess relay, brevalo;
    servers(const benchSettings& b, const std::string& shell, const std::vector<std::string>& environment)
        : relay(startRelay(b.relay, shell, b.workDir, environment)),
          brevalo(startServer(b.server, shell, b.workDir, environment)) {}
};

} // namespace

throughputFigures measureThroughput(const benchSettings& b, int sessions) {
    auto shell = b.shells + "/throughput.sh";
    auto data = "BREVALO_BENCH_DATA=" + b.dataPath;
    servers both(b, shell, environmentWith({data}));
    auto bareEnvironment = environmentWith({data, "TERM=xterm-256color"});

    throughputFigures f;
    std::uint64_t messages = 0, reads = 0;
    // A first run of each warms the caches and the page cache; it is not counted.
    for (int run = -1; run < b.runs; ++run) {
        runFigures pty{}, relay{}, mine{};
        inTurn(run + 1, [&] { pty = bareRun(shell, bareEnvironment, b, sessions); },
               [&] { relay = serverRun<rawSession>(both.relay, b, sessions); },
               [&] { mine = serverRun<wsSession>(both.brevalo, b, sessions); });
        if (run < 0) continue;
        f.bytesPerSecond.pty.push_back(pty.bytesPerSecond);
        f.bytesPerSecond.relay.push_back(relay.bytesPerSecond);
        f.bytesPerSecond.brevalo.push_back(mine.bytesPerSecond);
        f.cpuPer100MB.pty.push_back(pty.cpuPer100MB);
        f.cpuPer100MB.relay.push_back(relay.cpuPer100MB);
        f.cpuPer100MB.brevalo.push_back(mine.cpuPer100MB);
        f.clientCpuPer100MB.push_back(mine.clientCpuPer100MB);
        f.clientBusy.push_back(mine.clientBusy);
        messages += mine.messages;
        reads += pty.messages;
    }
    // Covers the counted runs only, like messages and reads. The averages need at least one such
    // run, or they would divide by zero.
    auto bytes = static_cast<double>(b.terminalBytes) * sessions * b.runs;
    f.bytesPerMessage = bytes / static_cast<double>(messages);
    f.bytesPerRead = bytes / static_cast<double>(reads);
    return f;
}

// One session of each kind stays open for all rounds, so only the echo is timed and never a start.
// The first 20 rounds are not counted.
samples measureEcho(const benchSettings& b) {
    auto shell = b.shells + "/echo.sh";
    servers both(b, shell, environmentWith({}));
    auto ready = benchClock::now() + 10s;
    auto client = wsSession::open(both.brevalo, ready);
    auto relayed = rawSession::open(both.relay, ready);
    auto bare = spawnOnPty(shell, b.workDir, environmentWith({"TERM=xterm-256color"}));
    std::string first, relayFirst, bareFirst;
    client.receive(first, 1, ready);
    relayed.receive(relayFirst, 1, ready);
    readAtLeast(bare.master.get(), bareFirst, 1, ready, "the bare terminal");
    expect(first, "R", "the echo shell");
    expect(relayFirst, "R", "the echo shell behind the relay");
    expect(bareFirst, "R", "the echo shell on a bare terminal");

    // The same steps as echoOf, with the write and the read made directly on the terminal's
    // master.
    auto bareEcho = [&] {
        std::string echo;
        auto start = benchClock::now();
        if (::write(bare.master.get(), "x", 1) != 1) throw benchFailure("cannot write to a bare terminal");
        readAtLeast(bare.master.get(), echo, 1, start + 2s, "the bare terminal");
        auto end = benchClock::now();
        expect(echo, "x", "the echo on a bare terminal");
        return secondsBetween(start, end) * 1e6;
    };
    auto s = interleaved(20, b.keystrokes, bareEcho, [&] { return echoOf(relayed); }, [&] { return echoOf(client); });
    client.close();
    relayed.close();
    if (!waitNoChildren(both.brevalo.pid(), benchClock::now() + 10s) ||
        !waitNoChildren(both.relay.pid(), benchClock::now() + 10s))
        throw benchFailure("the echo shell still runs 10 s after its session closed");
    return s;
}

samples measureStart(const benchSettings& b) {
    auto shell = b.shells + "/start.sh";
    servers both(b, shell, environmentWith({}));
    auto bareEnvironment = environmentWith({"TERM=xterm-256color"});
    // The terminal is destroyed when the lambda returns, after the result has been worked out, so
    // killing and reaping the shell is not timed and is over before the next start.
    auto bareStart = [&] {
        std::string first;
        auto start = benchClock::now();
        auto terminal = spawnOnPty(shell, b.workDir, bareEnvironment);
        readAtLeast(terminal.master.get(), first, 1, start + 10s, "the bare terminal");
        auto end = benchClock::now();
        expect(first, "S", "the start shell on a bare terminal");
        return secondsBetween(start, end) * 1e3;
    };
    return interleaved(3, b.starts, bareStart, [&] { return startOf<rawSession>(both.relay); },
                       [&] { return startOf<wsSession>(both.brevalo); });
}

memoryResults measureMemory(const benchSettings& b) {
    servers both(b, b.shells + "/start.sh", environmentWith({}));
    memoryResults r;
    r.relay = memoryOf<rawSession>(both.relay, b);
    r.brevalo = memoryOf<wsSession>(both.brevalo, b);
    return r;
}

namespace {

// Reads every socket and drops what comes, from a thread of its own, until stopped: the
// clients of busy sessions, which take all that comes as fast as it comes.
class drain {
public:
    // The descriptors are only borrowed. The thread starts last, once they are all registered.
    explicit drain(const std::vector<int>& fds) : poller_(::epoll_create1(EPOLL_CLOEXEC)) {
        for (int fd : fds) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd, &e);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~drain() {
        // The thread sees the flag after at most one wait of 50 ms. It must be joined before the
        // poller it uses is closed.
        stop_ = true;
        thread_.join();
    }
    // The thread works through this object's address, so a drain must stay where it was made;
    // deleting the copies rules out moves as well.
    drain(const drain&) = delete;
    drain& operator=(const drain&) = delete;

private:
    void run() {
        // One buffer for all objects of the class, so only one drain may run at a time, as is the
        // case in busyRun.
        static char buffer[1 << 18];
        while (!stop_) {
            epoll_event events[64];
            int n = ::epoll_wait(poller_.get(), events, 64, 50);
            for (int k = 0; k < n; ++k)
                if (::recv(events[k].data.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0)
                    ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, events[k].data.fd, nullptr);
        }
    }

    uniqueFd poller_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One run on one server: busy sessions told their part by key, and one more that types,
// keystrokes timed to their echo while the others run. Gives the echoes; cpu gets the server's
// CPU seconds per second over them.
template <class Client>
std::vector<double> busyRun(const serverProcess& server, int sessions, const char* key, int keystrokes,
                            milliseconds between, double& cpu) {
    auto ready = benchClock::now() + 30s;
    std::vector<Client> busy;
    std::vector<int> fds;
    for (int i = 0; i < sessions; ++i) {
        busy.push_back(Client::open(server, ready));
        std::string first;
        busy.back().receive(first, 1, ready);
        expect(first, "R", "the busy shell");
        // Only the busy sessions are drained. The typing session below is left out, because echoOf
        // must receive its bytes itself.
        fds.push_back(busy.back().fd());
    }
    auto typing = Client::open(server, ready);
    std::string first;
    typing.receive(first, 1, ready);
    expect(first, "R", "the typing shell");
    // Tells this shell its part. It must print nothing in reply, since the first echo read later
    // has to be "x" alone.
    typing.type("e");

    std::vector<double> echoes;
    {
        // Started before the busy shells are, so their output is taken from the first byte. It
        // bypasses the clients' own receiving, so from here on they only type and close.
        drain reader(fds);
        for (auto& c : busy) c.type(key);
        std::this_thread::sleep_for(500ms); // in full flow
        double before = processCpuSeconds(server.pid());
        auto start = benchClock::now();
        for (int i = 0; i < keystrokes; ++i) {
            echoes.push_back(echoOf(typing));
            if (between.count() > 0) std::this_thread::sleep_for(between);
        }
        // CPU seconds per second of elapsed time, pauses between keystrokes included: 0.6 s of CPU
        // over 2 s gives 0.3. A server with several threads can exceed 1.
        cpu = (processCpuSeconds(server.pid()) - before) / secondsBetween(start, benchClock::now());
        // The sessions close while the drain still runs; it is stopped and joined at the end of
        // this block, before the wait for the shells.
        for (auto& c : busy) c.close();
        typing.close();
    }
    if (!waitNoChildren(server.pid(), benchClock::now() + 20s))
        throw benchFailure("busy shells still running 20 s after their sessions closed");
    return echoes;
}

// Alternates the servers, relay on even runs and brevalo on odd ones: busyRuns of 3 gives the
// relay runs 0, 2 and 4. Echoes of all runs are pooled for each server, while CPU stays one value
// per run.
busyFigures busyTurns(const benchSettings& b, int sessions, const char* key, int keystrokes, milliseconds between) {
    auto data = "BREVALO_BENCH_DATA=" + b.dataPath;
    servers both(b, b.shells + "/busy.sh", environmentWith({data}));
    busyFigures f;
    for (int run = 0; run < 2 * b.busyRuns; ++run) {
        double cpu = 0;
        if (run % 2 == 0) {
            auto e = busyRun<rawSession>(both.relay, sessions, key, keystrokes, between, cpu);
            f.relayEcho.insert(f.relayEcho.end(), e.begin(), e.end());
            f.relayCpu.push_back(cpu);
        } else {
            auto e = busyRun<wsSession>(both.brevalo, sessions, key, keystrokes, between, cpu);
            f.brevaloEcho.insert(f.brevaloEcho.end(), e.begin(), e.end());
            f.brevaloCpu.push_back(cpu);
        }
    }
    return f;
}

} // namespace

busyFigures measureEchoWhileFlooding(const benchSettings& b, int floods) {
    // With no pause, each keystroke follows as soon as the echo before it has arrived.
    return busyTurns(b, floods, "f", b.busyKeystrokes, milliseconds(0));
}

busyFigures measureModestSessions(const benchSettings& b) {
    // Spaced, so that the keystrokes sample the redraws' whole cycle of 100 ms.
    return busyTurns(b, b.modestSessions, "m", b.modestKeystrokes, milliseconds(7));
}

// Times the client's parsing and counting alone, on frames in memory with no socket, to show the
// rate above which the client itself would be the limit.
double clientCeilingBytesPerSecond() {
    // Frames as the server sends them: a four-byte header and 4096 bytes of output.
    std::string frame = "\x81\x7e\x10";
    frame += '\0';
    // The characters run from '!' to 'z' and never reach '~', so take counts every byte.
    for (int i = 0; i < 4096; ++i) frame += static_cast<char>('!' + i % 90);
    std::string recorded;
    while (recorded.size() < (64u << 20)) recorded += frame;

    double best = 0;
    for (int round = 0; round < 3; ++round) {
        frameParser parser;
        // No descriptor is needed, as the pieces are fed by hand.
        outputStream s{-1, &parser};
        auto start = benchClock::now();
        // In pieces as large as the client reads from its socket.
        for (std::size_t at = 0; at < recorded.size(); at += 1 << 18) {
            std::string_view piece(recorded.data() + at, std::min<std::size_t>(1 << 18, recorded.size() - at));
            parser.feed(piece, [&s](std::string_view p) { s.take(p); });
        }
        double seconds = secondsBetween(start, benchClock::now());
        // Only payload counts: 16369 frames, the first whole number to reach 64 MiB, must give
        // 16369 * 4096 bytes.
        if (s.before != recorded.size() / frame.size() * 4096) throw benchFailure("the client's own parse lost bytes");
        // The fastest round is kept, since other load on the machine can only make a round slower.
        best = std::max(best, static_cast<double>(s.before) / seconds);
    }
    return best;
}

} // namespace brevalo::bench
