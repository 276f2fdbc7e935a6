// Clients that misbehave, and shells that leave jobs behind, each against a server of its own.

#include "client.hpp"
#include "scenarios.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <fstream>
#include <memory>

namespace brevalo::load {

namespace websocket = boost::beast::websocket;
using std::chrono::steady_clock;
using namespace std::string_view_literals;

namespace {

const std::string faultToken = "fault-token";

// Requests no HTTP server may take, each answered with 400 and the end of the connection.
constexpr std::array malformedRequests{
    "GARBAGE\r\n\r\n"sv,
    "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"sv,
    "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"sv,   // the start of a TLS handshake
    "GET /\r\n\r\n"sv,
    "GET / HTTP/9.9\r\nHost: x\r\n\r\n"sv,
    "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"sv,
    "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"sv,
    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"sv,
    "G\0T / HTTP/1.1\r\nHost: x\r\n\r\n"sv,
    "GET / HTTP/1.1\r\n Host: x\r\n\r\n"sv,
    "GET  / HTTP/1.1\r\nHost: x\r\n\r\n"sv,
    "GET / HTTP/1.1\nHost: x\n\n"sv,
    "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n"sv,
    "GET / HTTP/1.1\r\nHo\x01st: x\r\n\r\n"sv,
    "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"sv,
    // A handshake, with the right token, broken in a header's value.
    "GET /ws?token=fault-token HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: \x01\r\n\r\n"sv,
};

struct faultTally {
    int malformed = 0;
    int refused = 0;            // answered 400 and closed
    int vanished = 0;
    int abandoned = 0;          // half a handshake, then gone
    int early = 0;
    int closedUnanswered = 0;   // bytes before the handshake's answer: closed, no answer
    int health = 0;
    int healthy = 0;
    int sessions = 0;
    int sessionsOk = 0;
    std::string firstFailure;

    void note(const std::string& why) {
        if (firstFailure.empty()) firstFailure = why;
    }
};

// A client that pastes, sees its echo start, and resets the connection while the shell is
// still writing.
asio::awaitable<bool> vanishMidOutput(target t, std::uint64_t seed) {
    wsStream ws(co_await asio::this_coro::executor);
    std::string got;
    if (co_await openSession(ws, t) || !co_await startWorkload(ws, "cat", got)) co_return false;
    // Little enough input that the connection's buffers take it all while nothing is read.
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 16; ++i)
        if (co_await sendData(ws, randomText(rng, 4096))) co_return false;
    boost::beast::flat_buffer buffer;
    while (got.size() < 16 * 1024) {
        auto [ec, n] = co_await ws.async_read(buffer, use);
        if (ec) co_return false;
        got.append(static_cast<const char*>(buffer.data().data()), n);
        buffer.consume(n);
    }
    drop(ws, true);
    co_return true;
}

// Half of a handshake; the connection is kept in held, or closed when held is null.
asio::awaitable<bool> halfHandshake(target t, std::vector<std::unique_ptr<tcp::socket>>* held) {
    auto socket = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
    if (co_await connectTo(*socket, t)) co_return false;
    auto request = upgradeRequest(t);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(request.data(), request.size() / 2), use);
    if (ec) co_return false;
    if (held != nullptr) held->push_back(std::move(socket));
    co_return true;
}

// The server still serves: a health check and a session that echoes.
asio::awaitable<void> stillServes(target t, std::uint64_t seed, faultTally& tally) {
    ++tally.health;
    auto health = co_await sendAndReadAll(t, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (health && health->starts_with("HTTP/1.1 200 OK\r\n") && health->ends_with("\r\n\r\nok"))
        ++tally.healthy;
    else
        tally.note("the health check failed");

    ++tally.sessions;
    wsStream ws(co_await asio::this_coro::executor);
    std::string first;
    std::mt19937_64 rng(seed);
    if (!co_await openSession(ws, t) && co_await startWorkload(ws, "cat", first) && first.empty() &&
        co_await echoRoundTrip(ws, randomText(rng, 1024))) {
        ++tally.sessionsOk;
        co_await ws.async_close(websocket::close_code::normal, use);
    } else {
        tally.note("a session beside the faults failed");
    }
}

// ---- clients that leave while output or input is backed up ---------------------------------

enum class leaving { closeFrame, endOfStream, reset, protocolError };
constexpr std::array allWaysOfLeaving{leaving::closeFrame, leaving::endOfStream, leaving::reset, leaving::protocolError};

struct backlogTally {
    int left = 0;
    int closed = 0;     // the server closed the connection after the client left
    double slowest = 0; // from leaving to the server's close
    std::string firstFailure;
};

// Reads until the server closes the connection; gives whether it did.
asio::awaitable<bool> readUntilClosed(tcp::socket& socket) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use);
        if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
}

// A session whose output (a flood nobody reads) or input (for a shell that reads none) is
// backed up; the client pings, then leaves.
asio::awaitable<void> leaveBackedUp(target t, bool output, leaving how, backlogTally& tally) {
    wsStream ws(co_await asio::this_coro::executor);
    std::string got;
    if (co_await openSession(ws, t) || !co_await startWorkload(ws, output ? "flood" : "idle", got)) {
        if (tally.firstFailure.empty()) tally.firstFailure = "a session could not start its workload";
        co_return;
    }
    if (output) {
        co_await sleepFor(300ms);
    } else {
        // Past what the terminal holds and what the server reads ahead of it.
        for (int i = 0; i < 32; ++i)
            if (co_await sendData(ws, std::string(4096, 'i'))) co_return;
    }
    co_await ws.async_ping({}, use);

    // Frames written past the client: a masked close, and one with a reserved opcode.
    static constexpr unsigned char closeFrame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe9};
    static constexpr unsigned char reservedOpcode[] = {0x83, 0x80, 0, 0, 0, 0};
    auto& socket = ws.next_layer();
    ++tally.left;
    auto left = steady_clock::now();
    error_code ignored;
    switch (how) {
    case leaving::closeFrame: co_await asio::async_write(socket, asio::buffer(closeFrame), use); break;
    case leaving::protocolError: co_await asio::async_write(socket, asio::buffer(reservedOpcode), use); break;
    case leaving::endOfStream: socket.shutdown(tcp::socket::shutdown_send, ignored); break;
    case leaving::reset: drop(ws, true); co_return;
    }
    if (co_await readUntilClosed(socket)) {
        ++tally.closed;
        tally.slowest = std::max(tally.slowest, secondsSince(left));
    } else if (tally.firstFailure.empty()) {
        tally.firstFailure = "a client that left did not see the server close";
    }
}

asio::awaitable<void> backedUpRun(const settings& s, target t, report& r) {
    auto executor = co_await asio::this_coro::executor;
    backlogTally tally;
    const int sessions = 2 * static_cast<int>(allWaysOfLeaving.size()) * s.backedUp;
    latch ended(executor, static_cast<std::size_t>(sessions));
    for (bool output : {true, false})
        for (auto how : allWaysOfLeaving)
            for (int i = 0; i < s.backedUp; ++i)
                asio::co_spawn(executor, leaveBackedUp(t, output, how, tally), [&](std::exception_ptr e) {
                    if (e && tally.firstFailure.empty()) tally.firstFailure = "a backed-up session threw";
                    ended.arrive();
                });
    co_await ended.wait();
    const int waiting = sessions - sessions / static_cast<int>(allWaysOfLeaving.size()); // resets see nothing
    r.figure(std::to_string(tally.left) + " clients pinged and left while their output or input was backed up (close frame, "
             "end of stream, reset, protocol error); " + std::to_string(tally.closed) + " of " + std::to_string(waiting) +
             " saw the server close, the slowest after " + fixed(tally.slowest, 2) + " s");
    r.check(tally.firstFailure.empty(), tally.firstFailure);
    r.check(tally.left == sessions && tally.closed == waiting, "a backed-up session did not end");
}

asio::awaitable<void> faultRun(const settings& s, target t, report& r) {
    faultTally tally;
    // These stay half-way through their handshake for the whole run.
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 20; ++i)
        if (!co_await halfHandshake(t, &held)) tally.note("a half handshake could not be sent");

    auto start = steady_clock::now();
    for (int round = 0; round < s.faultRounds; ++round) {
        for (int i = 0; i < s.malformed / s.faultRounds; ++i) {
            auto request = malformedRequests[tally.malformed++ % malformedRequests.size()];
            auto answer = co_await sendAndReadAll(t, request);
            if (answer && answer->starts_with("HTTP/1.1 400 Bad Request\r\n"))
                ++tally.refused;
            else
                tally.note("a malformed request got " + (answer ? "\"" + answer->substr(0, 40) + "\"" : "no answer"));
        }
        co_await stillServes(t, round * 10 + 1, tally);

        for (int i = 0; i < 5; ++i) {
            ++tally.vanished;
            if (!co_await vanishMidOutput(t, round * 10 + i)) tally.note("a client could not get to vanish mid-output");
        }
        for (int i = 0; i < 5; ++i) {
            ++tally.abandoned;
            if (!co_await halfHandshake(t, nullptr)) tally.note("a half handshake could not be sent");
        }
        for (int i = 0; i < 5; ++i) {
            ++tally.early;
            auto answer = co_await sendAndReadAll(t, upgradeRequest(t) + "too early");
            if (answer && answer->empty())
                ++tally.closedUnanswered;
            else
                tally.note("bytes before the handshake's answer got " + (answer ? "\"" + answer->substr(0, 40) + "\"" : "no end"));
        }
        co_await stillServes(t, round * 10 + 2, tally);
    }
    auto took = secondsSince(start);
    r.figure(std::to_string(held.size()) + " half handshakes held open throughout; " + std::to_string(tally.malformed) +
             " malformed requests, " + std::to_string(tally.refused) + " answered 400");
    r.figure(std::to_string(tally.vanished) + " clients reset mid-output, " + std::to_string(tally.abandoned) +
             " left half-way through a handshake, " + std::to_string(tally.early) + " sent bytes before the answer (" +
             std::to_string(tally.closedUnanswered) + " closed unanswered)");
    r.figure("in between: " + std::to_string(tally.healthy) + " of " + std::to_string(tally.health) +
             " health checks and " + std::to_string(tally.sessionsOk) + " of " + std::to_string(tally.sessions) +
             " sessions served, in " + fixed(took) + " s");
    r.check(tally.firstFailure.empty(), tally.firstFailure);
    r.check(tally.refused == tally.malformed && tally.healthy == tally.health && tally.sessionsOk == tally.sessions &&
                tally.closedUnanswered == tally.early && held.size() == 20,
            "the server did not serve everyone else throughout");
    co_await backedUpRun(s, t, r);
}

// ---- shells that leave a job holding the terminal -------------------------------------------

std::string processName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

struct jobTally {
    std::vector<pid_t> jobs;
    double slowest = 0;
    int closed = 0;
    int failed = 0;
};

// Leaves with a close frame, or with a bare end of the stream; gives whether the server then
// closed the connection.
asio::awaitable<bool> leaveAndWaitForClose(wsStream& ws, bool closeFrame) {
    if (closeFrame) {
        auto [ec] = co_await ws.async_close(websocket::close_code::going_away, use);
        co_return !ec;
    }
    error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> chunk;
    for (;;) {
        auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(chunk), use);
        if (ec) co_return ec == asio::error::eof;
    }
}

// A session whose shell starts a job that keeps the terminal; then the client leaves and
// waits for the server to close.
asio::awaitable<void> leaveJob(target t, bool closeFrame, jobTally& tally) {
    wsStream ws(co_await asio::this_coro::executor);
    std::string got;
    if (co_await openSession(ws, t) || !co_await startWorkload(ws, "job", got) || !co_await readUntil(ws, got, "]") ||
        !got.starts_with("[job ")) {
        ++tally.failed;
        co_return;
    }
    tally.jobs.push_back(std::atoi(got.c_str() + 5));
    auto left = steady_clock::now();
    bool closed = co_await leaveAndWaitForClose(ws, closeFrame);
    tally.slowest = std::max(tally.slowest, secondsSince(left));
    if (closed) ++tally.closed;
}

asio::awaitable<void> jobRun(const settings& s, target t, jobTally& tally) {
    auto executor = co_await asio::this_coro::executor;
    latch ended(executor, s.jobs);
    for (int i = 0; i < s.jobs; ++i)
        asio::co_spawn(executor, leaveJob(t, i % 2 == 0, tally), [&](std::exception_ptr e) {
            if (e) ++tally.failed;
            ended.arrive();
        });
    co_await ended.wait();
}

} // namespace

report faultScenario(const settings& s) {
    report r("faults: vanishing clients, half handshakes, early bytes, malformed requests, leaving while backed up");
    againstFreshServer(faultToken, 300s, r, [&](pid_t, const serverState&, target t) { return faultRun(s, t, r); });
    return r;
}

report jobScenario(const settings& s) {
    report r("jobs: shells that leave a job holding the terminal");
    jobTally tally;
    againstFreshServer(faultToken, 120s, r, [&](pid_t, const serverState&, target t) { return jobRun(s, t, tally); });
    int alive = 0;
    for (pid_t job : tally.jobs)
        if (processName(job) == "sleep") {
            ++alive;
            ::kill(job, SIGKILL);
        }
    r.figure(std::to_string(tally.closed) + " of " + std::to_string(s.jobs) + " clients left and saw the server close, the slowest after " +
             fixed(tally.slowest, 2) + " s; " + std::to_string(alive) + " jobs outlived their shells and were killed");
    r.check(tally.failed == 0 && tally.closed == s.jobs, "a session with a job did not close");
    r.check(alive == s.jobs, "the jobs were not running, so nothing held the terminals");
    return r;
}

} // namespace brevalo::load
