// Strangers: connections without a token that trickle a header near the server's limit, or
// sit idle after a request as large, each kind against a server of its own. What each
// connection costs the server, and how /health answers meanwhile. Then strangers past the
// server's limit on open files, waiting or lingering while their connection closes: how long
// /health and a new session take to get through.

#include "client.hpp"
#include "scenarios.hpp"

#include "clients.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace brevalo::load {

using std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string strangerToken = "stranger-token";

// Fields of a header; Beast refuses any one of 64 KiB or more, so a large header is spread
// over this many.
constexpr std::size_t fieldCount = 50;

// A GET of /health whose header is size bytes long, its blank line included, in fieldCount
// fields of about the same size.
std::string headerOf(std::size_t size, bool close) {
    std::string text = "GET /health HTTP/1.1\r\nHost: x\r\n";
    if (close) text += "Connection: close\r\n";
    const std::size_t fields = fieldCount - (close ? 2 : 1);
    for (std::size_t i = 0; i < fields; ++i) {
        auto name = "X-" + std::to_string(100 + i) + ": ";
        auto left = size - std::min(size, text.size() + 2);
        auto share = left / (fields - i);
        text += name + std::string(share - std::min(share, name.size() + 2), 'f') + "\r\n";
    }
    return text + "\r\n";
}

// Whether the server answers a header of that size with 200.
asio::awaitable<bool> accepts(const target& t, std::size_t size) {
    auto answer = co_await sendAndReadAll(t, headerOf(size, true));
    co_return answer && answer->starts_with("HTTP/1.1 200 ");
}

// The largest header the server takes, found by halving: its limit, whatever build it is.
// Beast's own limit, which older builds relied on, is on what it has not parsed yet, and so
// depends on how a header arrives; what the scenarios send stays a sixteenth below.
asio::awaitable<std::size_t> headerLimitOf(const target& t) {
    std::size_t taken = 4096, refused = 4 << 20;
    while (refused - taken > 1) {
        auto middle = taken + (refused - taken) / 2;
        (co_await accepts(t, middle) ? taken : refused) = middle;
    }
    co_return taken;
}

// Bytes the server's connections have received and not yet read, from /proc/net/tcp.
std::size_t unreadBytes(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

// /health on a fresh connection every 20 ms, from a thread of its own, so that what this
// program does meanwhile does not hold the requests up: the server's own time to answer.
class healthProbe {
public:
    explicit healthProbe(int port) : thread_([this, port](std::stop_token stop) { run(port, stop); }) {}

    // The answers since the last lap: median, 99th percentile and slowest.
    std::string lap() {
        std::lock_guard lock(mutex_);
        std::vector<double> some(ms_.begin() + static_cast<std::ptrdiff_t>(lapStart_), ms_.end());
        lapStart_ = ms_.size();
        if (some.empty()) return "no answers";
        std::sort(some.begin(), some.end());
        return "median " + fixed(some[some.size() / 2], 2) + " ms, 99th percentile " +
               fixed(some[some.size() * 99 / 100], 2) + " ms, slowest " + fixed(some.back(), 2) + " ms, over " +
               std::to_string(some.size()) + " requests";
    }

    int failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    void run(int port, std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto sent = steady_clock::now();
            auto res = test::httpRequest(port, "GET", "/health");
            auto took = secondsSince(sent) * 1000;
            {
                std::lock_guard lock(mutex_);
                if (res && res->result_int() == 200 && res->body() == "ok")
                    ms_.push_back(took);
                else
                    ++failed_;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::mutex mutex_;
    std::vector<double> ms_;
    std::size_t lapStart_ = 0;
    int failed_ = 0;
    std::jthread thread_; // last, so that it stops before what it uses goes
};

// Waits until the server has read all that was sent and its memory has settled; gives its rss.
asio::awaitable<long> settledRss(pid_t server, int port) {
    co_await until([&] { return unreadBytes(port) == 0; }, 30s);
    long last = -1, now = readState(server).rssKb;
    for (int i = 0; i < 50 && now != last; ++i) {
        co_await sleepFor(100ms);
        last = now;
        now = readState(server).rssKb;
    }
    co_return now;
}

// Opens count connections to the server; a fault for each that fails.
asio::awaitable<std::vector<std::unique_ptr<tcp::socket>>> connectMany(const target& t, int count, report& r) {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
        if (co_await connectTo(*socket, t)) {
            r.fault("a connection failed");
            co_return sockets;
        }
        sockets.push_back(std::move(socket));
    }
    co_return sockets;
}

// What a connection may cost beyond the bytes of a request it holds: its socket, its task,
// and the allocator's slack. A buffer kept whole, or doubled as it fills, costs far more.
constexpr double connectionCost = 16 * 1024;

// What count connections cost the server, each having been sent bytes and allowed to hold
// at most held of them.
void reportCost(report& r, const std::string& what, int count, std::size_t sent, std::size_t held, long baseKb,
                long nowKb) {
    auto each = static_cast<double>(nowKb - baseKb) * 1024.0 / count;
    r.figure(what + ": server rss " + megabytes(baseKb * 1024.0) + " -> " + megabytes(nowKb * 1024.0) + ", " +
             fixed(each / 1024.0) + " KiB per connection, each sent " + fixed(static_cast<double>(sent) / 1024.0) +
             " KiB");
    if (underAddressSanitizer()) {
        r.figure("(AddressSanitizer keeps freed memory in quarantine: memory is shown, not checked)");
        return;
    }
    r.check(each <= static_cast<double>(held) + connectionCost,
            what + ": a connection holds more than " + fixed((static_cast<double>(held) + connectionCost) / 1024.0) +
                " KiB");
}

// Connections that send a header near the limit, short of its blank line, a piece at a time.
asio::awaitable<void> trickleRun(const settings& s, pid_t server, const serverState& baseline, target t, report& r) {
    auto limit = co_await headerLimitOf(t);
    r.figure("the server takes headers of up to " + std::to_string(limit) + " bytes");
    auto header = headerOf(limit / 16 * 15, false);
    header.resize(header.size() - 2);
    healthProbe health(t.port);
    co_await sleepFor(1s);
    r.figure("/health with nothing else: " + health.lap());

    auto sockets = co_await connectMany(t, s.strangers, r);
    constexpr std::size_t pieces = 32;
    auto piece = (header.size() + pieces - 1) / pieces;
    auto start = steady_clock::now();
    for (std::size_t at = 0; at < header.size(); at += piece) {
        for (auto& socket : sockets) {
            auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(header.substr(at, piece)), use);
            if (ec) r.fault("the server stopped reading a header within its limit: " + ec.message());
        }
        co_await sleepFor(20ms);
    }
    auto held = co_await settledRss(server, t.port);
    r.figure(std::to_string(sockets.size()) + " connections trickled their headers in " + std::to_string(pieces) +
             " pieces over " + fixed(secondsSince(start)) + " s");
    reportCost(r, "trickling", s.strangers, header.size(), header.size(), baseline.rssKb, held);
    co_await sleepFor(1s);
    r.figure("/health meanwhile, and for a second after: " + health.lap());
    // The listener, and perhaps a health check, besides.
    auto holding = readState(server).sockets - 1;
    r.check(holding >= sockets.size(), "the server holds " + std::to_string(holding) + " of the connections");
    r.check(health.failed() == 0, std::to_string(health.failed()) + " health checks failed");
}

// Connections that each send one request with a header near the limit, read the answer, and
// then keep the connection open without a word: they hold nothing of it.
asio::awaitable<void> idleRun(const settings& s, pid_t server, const serverState& baseline, target t, report& r) {
    auto limit = co_await headerLimitOf(t);
    auto request = headerOf(limit / 16 * 15, false);
    healthProbe health(t.port);
    auto sockets = co_await connectMany(t, s.strangers, r);
    auto start = steady_clock::now();
    int answered = 0;
    for (auto& socket : sockets) {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(request), use);
        std::array<char, 512> answer;
        auto [failed, got] = co_await socket->async_read_some(asio::buffer(answer), use);
        if (!ec && !failed && std::string_view(answer.data(), got).starts_with("HTTP/1.1 200 ")) ++answered;
    }
    auto held = co_await settledRss(server, t.port);
    r.figure(std::to_string(answered) + " of " + std::to_string(sockets.size()) +
             " connections sent a request near the limit, had their answer, and sit idle (" +
             fixed(secondsSince(start)) + " s)");
    r.check(answered == s.strangers, "not every request was answered");
    reportCost(r, "idle after a request", s.strangers, request.size(), 0, baseline.rssKb, held);
    co_await sleepFor(1s);
    r.figure("/health meanwhile, and for a second after: " + health.lap());
    r.check(health.failed() == 0, std::to_string(health.failed()) + " health checks failed");
}

// A low limit on open files for the server, so that strangers run it out of descriptors
// with a few hundred connections.
constexpr int pressureLimit = 256;

// Median and slowest of some times in milliseconds.
std::string spread(std::vector<double> ms) {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    return "median " + fixed(ms[ms.size() / 2], 2) + " ms, slowest " + fixed(ms.back(), 2) + " ms, over " +
           std::to_string(ms.size());
}

// /health on a fresh connection, count times; gives the times of those answered "ok". It stops
// at the first that is not, as the rest would likely wait as long.
asio::awaitable<std::vector<double>> timeHealth(const target& t, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto sent = steady_clock::now();
        auto answer = co_await sendAndReadAll(t, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (!answer || !answer->starts_with("HTTP/1.1 200 ") || !answer->ends_with("\r\n\r\nok")) break;
        ms.push_back(secondsSince(sent) * 1000);
    }
    co_return ms;
}

// A new session, count times: from connecting to a shell that echoes; gives the times of those
// that did, up to the first that did not. Each leaves before the next comes.
asio::awaitable<std::vector<double>> timeSessions(const target& t, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        wsStream ws(co_await asio::this_coro::executor);
        auto start = steady_clock::now();
        auto through = [&]() -> asio::awaitable<bool> {
            std::string rest;
            co_return !co_await openSession(ws, t) && co_await startWorkload(ws, "cat", rest) &&
                co_await echoRoundTrip(ws, "through");
        };
        auto outcome = co_await (through() || sleepFor(10s));
        drop(ws, false);
        if (outcome.index() != 0 || !std::get<0>(outcome)) break;
        ms.push_back(secondsSince(start) * 1000);
    }
    co_return ms;
}

// Strangers, twice as many as the limit allows or more: every other one of the first quarter
// has had an answer and sits idle, the rest stop short of the end of a request's head. The
// server lets go of them, those waiting longest first, and of nothing else: /health and new
// sessions get through, and a session from before goes on.
asio::awaitable<void> pressureRun(const settings& s, pid_t server, target t, report& r) {
    constexpr int probes = 20;
    r.figure("at a limit of " + std::to_string(pressureLimit) + " open files, with nothing else: /health " +
             spread(co_await timeHealth(t, probes)) + "; a new session, connect to echo, " +
             spread(co_await timeSessions(t, probes / 2)));

    wsStream before(co_await asio::this_coro::executor);
    std::string rest;
    r.check(!co_await openSession(before, t) && co_await startWorkload(before, "cat", rest),
            "the session from before the strangers did not start");

    const int count = std::max(s.strangers, 2 * pressureLimit);
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\nX-Waiting: 1";
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    int idle = 0, answered = 0;
    for (int i = 0; i < count; ++i) {
        auto& socket = *sockets.emplace_back(std::make_unique<tcp::socket>(co_await asio::this_coro::executor));
        const bool keepAlive = i < count / 4 && i % 2 == 0;
        if (co_await connectTo(socket, t)) {
            r.fault("a connection failed");
            break;
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(keepAlive ? request : partial), use);
        if (!keepAlive || ec) continue;
        ++idle;
        std::array<char, 512> answer;
        auto [failed, got] = co_await socket.async_read_some(asio::buffer(answer), use);
        if (!failed && std::string_view(answer.data(), got).starts_with("HTTP/1.1 200 ")) ++answered;
    }
    auto state = readState(server);
    r.figure(std::to_string(sockets.size()) + " strangers, " + std::to_string(idle) +
             " of them idle after an answer, the rest short of a request's end; the server holds " +
             std::to_string(state.fds) + " descriptors, " + std::to_string(state.sockets) + " of them sockets");
    r.check(answered == idle, std::to_string(idle - answered) + " idle strangers had no answer first");

    auto health = co_await timeHealth(t, probes);
    r.figure("/health while strangers hold the descriptors: " + spread(health));
    r.check(health.size() == probes, "a health check failed after " + std::to_string(health.size()) + " of " +
                                         std::to_string(probes) + " had their answer");
    auto sessions = co_await timeSessions(t, probes / 2);
    r.figure("a new session, connect to echo, meanwhile: " + spread(sessions));
    r.check(sessions.size() == probes / 2, "a new session did not get through after " + std::to_string(sessions.size()) +
                                              " of " + std::to_string(probes / 2) + " did");
    r.check(co_await echoRoundTrip(before, "still here"), "the session from before the strangers ended");

    // The oldest stranger has gone; the newest is still served.
    auto ends = [](tcp::socket& socket) -> asio::awaitable<bool> {
        std::array<char, 512> scratch;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use);
            if (ec) co_return true;
        }
    };
    auto oldest = co_await (ends(*sockets.front()) || sleepFor(5s));
    r.check(oldest.index() == 0, "the oldest stranger was kept");
    auto finish = [](tcp::socket& socket) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string_view("\r\n\r\n")), use);
        std::array<char, 512> answer;
        auto [failed, got] = co_await socket.async_read_some(asio::buffer(answer), use);
        co_return !ec && !failed && std::string_view(answer.data(), got).starts_with("HTTP/1.1 200 ");
    };
    auto newest = co_await (finish(*sockets.back()) || sleepFor(5s));
    r.check(newest.index() == 0 && std::get<0>(newest), "the newest stranger was not served");
}

// Strangers, one after another as fast as they come, each of which sends request and then
// neither reads nor closes; only the oldest are closed, so that `open` stay open at once, far
// more than the limit allows. Counts them in came. Ends only when cancelled.
asio::awaitable<void> strangerFlood(const target& t, const std::string& request, int& came) {
    constexpr std::size_t open = 2 * pressureLimit;
    std::deque<tcp::socket> sockets;
    for (;;) {
        auto& socket = sockets.emplace_back(co_await asio::this_coro::executor);
        if (co_await connectTo(socket, t)) co_return;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), use);
        if (!ec) ++came;
        if (sockets.size() > open) sockets.pop_front();
    }
}

// Strangers whose answer ends their connection, each kind in turn as a steady flow: every such
// connection lingers while the server closes it, reading what its client may still send, and
// the flow holds every descriptor the server can have. /health and new sessions get through
// all the same, and a session from before goes on.
asio::awaitable<void> lingerRun(pid_t server, target t, report& r) {
    constexpr int probes = 20;
    wsStream before(co_await asio::this_coro::executor);
    std::string rest;
    r.check(!co_await openSession(before, t) && co_await startWorkload(before, "cat", rest),
            "the session from before the strangers did not start");
    const std::pair<const char*, std::string> kinds[] = {
        {"Connection: close", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n"},
        {"a 400", "GARBAGE\r\n\r\n"},
    };
    for (const auto& [kind, request] : kinds) {
        int came = 0;
        std::vector<double> health, sessions;
        std::size_t held = 0;
        auto probe = [&]() -> asio::awaitable<void> {
            // The flow has the descriptors: no more than the sixteen the server keeps free, and
            // those the probes take, are left.
            co_await until([&] { return (held = readState(server).fds) + 24 >= pressureLimit; }, 30s);
            health = co_await timeHealth(t, probes);
            sessions = co_await timeSessions(t, probes / 2);
        };
        const auto start = steady_clock::now();
        co_await (strangerFlood(t, request, came) || probe());
        r.figure(std::string(kind) + ": " + std::to_string(came) + " strangers in " + fixed(secondsSince(start)) +
                 " s, the server holding " + std::to_string(held) + " descriptors; /health " + spread(health) +
                 "; a new session, connect to echo, " + spread(sessions));
        r.check(health.size() == probes, std::string(kind) + ": a health check failed after " +
                                             std::to_string(health.size()) + " of " + std::to_string(probes) +
                                             " had their answer");
        r.check(sessions.size() == probes / 2, std::string(kind) + ": a new session did not get through after " +
                                                   std::to_string(sessions.size()) + " of " +
                                                   std::to_string(probes / 2) + " did");
    }
    r.check(co_await echoRoundTrip(before, "still here"), "the session from before the strangers ended");
}

} // namespace

report strangerScenario(const settings& s) {
    report r("strangers: " + std::to_string(s.strangers) +
             " connections without a token, trickling or idle; then more than the open-files limit allows");
    againstFreshServer(strangerToken, 300s, r, [&](pid_t server, const serverState& baseline, target t) {
        return trickleRun(s, server, baseline, t, r);
    });
    againstFreshServer(strangerToken, 300s, r, [&](pid_t server, const serverState& baseline, target t) {
        return idleRun(s, server, baseline, t, r);
    });
    auto limit = "--nofile=" + std::to_string(pressureLimit) + ":" + std::to_string(pressureLimit);
    againstFreshServer(strangerToken, 300s, r, [&](pid_t server, const serverState&, target t) {
        return pressureRun(s, server, t, r);
    }, {"prlimit", limit});
    againstFreshServer(strangerToken, 300s, r, [&](pid_t server, const serverState&, target t) {
        return lingerRun(server, t, r);
    }, {"prlimit", limit});
    return r;
}

} // namespace brevalo::load
