// Sessions under load: many at once in rounds, clients that stop reading, one huge paste,
// and resize storms, each against a server of its own.

#include "client.hpp"
#include "scenarios.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace brevalo::load {

namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

const std::string loadToken = "load-token";

// ---- many sessions at once, in rounds ------------------------------------------------------

struct echoTally {
    // Sessions that start add their full expected size to sent and the length of their matching
    // prefix to checked. One that does not start adds to neither, so comparing the two cannot
    // reveal it.
    std::size_t sent = 0;
    std::size_t checked = 0;
    int failed = 0;
    std::string firstFailure;

    // Counts each failure but keeps only the first message, since later ones often follow from it.
    // The tally is shared by reference between sessions without a lock, which holds only while
    // they all run on one thread.
    void fail(const std::string& why) {
        if (failed++ == 0) firstFailure = why;
    }
};

// One session of a round: it opens, waits until every session of the round holds a shell,
// then sends random text to cat and checks that every byte comes back, in order.
asio::awaitable<void> echoSession(target t, std::uint64_t seed, std::size_t bytes, bool closeFrame, latch& held,
                                  echoTally& tally) {
    wsStream ws(co_await asio::this_coro::executor);
    std::string first;
    // openSession gives something that is true on error, hence the negation, while startWorkload
    // gives true on success. The workload is not started on a session that failed to open.
    bool started = !co_await openSession(ws, t) && co_await startWorkload(ws, "cat", first);
    // This comes before the test of started, so a failed session arrives too. Otherwise the rest
    // of the round and loadRounds would wait on the latch until the time limit.
    held.arrive();
    if (!started) {
        tally.fail("session " + std::to_string(seed) + " did not start");
        co_return;
    }
    co_await held.wait();

    std::mt19937_64 rng(seed);
    std::vector<std::string> messages;
    std::string expected;
    while (expected.size() < bytes) {
        // Asks for 1 to 4000 bytes, cut to what is still missing, so that the total lands exactly
        // on bytes. With 16384 wanted and 16000 made, a draw of 2500 becomes 384.
        messages.push_back(randomText(rng, std::min<std::size_t>(1 + rng() % 4000, bytes - expected.size())));
        expected += messages.back();
    }
    // A failed write ends the writer quietly; the reader then finds the echo short and reports the
    // session as failed.
    auto writer = [&]() -> asio::awaitable<void> {
        for (const auto& m : messages)
            if (co_await sendData(ws, m)) co_return;
    };
    auto reader = [&]() -> asio::awaitable<echoed> {
        auto result = co_await readEcho(ws, expected, first);
        // Whatever went wrong, the writer must not wait for a reader that has stopped.
        if (!result.whole) drop(ws, false);
        co_return result;
    };
    // Both directions must run at once. cat echoes while the text is still being sent, so writing
    // everything before reading could fill the buffers both ways and leave each side waiting for
    // the other. The writer gives no value, so the result is the reader's alone.
    auto result = co_await (writer() && reader());
    tally.sent += expected.size();
    tally.checked += result.matched;
    if (!result.whole) {
        tally.fail("session " + std::to_string(seed) + ": " + std::to_string(result.matched) + " of " +
                   std::to_string(expected.size()) + " bytes came back before a difference or the end");
        // No goodbye is needed here, as the reader has already dropped the connection.
        co_return;
    }
    if (closeFrame)
        co_await ws.async_close(websocket::close_code::normal, use);
    else
        drop(ws, false);
}

// Takes baseline and t by value, so they live in the coroutine's frame; s and r are references and
// must outlive the run.
asio::awaitable<void> loadRounds(const settings& s, pid_t server, serverState baseline, target t, report& r) {
    auto executor = co_await asio::this_coro::executor;
    echoTally tally;
    std::size_t mostHeld = 0;
    long peakRss = 0;
    long afterFirst = 0;
    auto start = steady_clock::now();
    for (int round = 0; round < s.rounds; ++round) {
        // Sessions and their completion handlers refer to these two latches, which go at the end
        // of this pass of the loop. The wait on ended further down is therefore what keeps the
        // references valid, besides separating the rounds.
        latch held(executor, s.sessions);
        latch ended(executor, s.sessions);
        // The seed also names the session in failure messages and is unique while a round has
        // fewer than 100000 sessions: index 7 of round index 2 gets 200007.
        for (int i = 0; i < s.sessions; ++i) {
            // Half the clients say goodbye with a close frame, half just close the connection.
            auto session = echoSession(t, round * 100000 + i, s.bytesPerSession, i % 2 == 0, held, tally);
            asio::co_spawn(executor, std::move(session), [&](std::exception_ptr e) {
                if (e) tally.fail("a session threw");
                // Arrives after an exception as well, so one broken session cannot hold up the
                // round.
                ended.arrive();
            });
        }
        co_await held.wait();
        auto holding = readState(server);
        mostHeld = std::max(mostHeld, holding.children.size());
        peakRss = std::max(peakRss, holding.rssKb);
        r.figure("round " + std::to_string(round + 1) + ", all sessions open: " + describe(holding));
        // Expects exactly one child process per session, so both a missing shell and one left from
        // an earlier round are faults.
        r.check(holding.children.size() == static_cast<std::size_t>(s.sessions),
                "the server holds " + std::to_string(holding.children.size()) + " shells, not " +
                    std::to_string(s.sessions));
        r.check(holding.threads == 1, "the server runs more than one thread");
        co_await ended.wait();

        serverState after;
        // The condition stores each reading in after, so when the wait ends, by success or by
        // timeout, the last state polled is there for the figure below. Shells take a moment to
        // exit, hence up to 10 seconds.
        bool clear = co_await until([&] {
            after = readState(server);
            return after.children.empty() && after.fds == baseline.fds;
        }, 10s);
        if (round == 0) afterFirst = after.rssKb;
        r.figure("round " + std::to_string(round + 1) + ", all sessions closed: " + describe(after));
        r.check(clear, "the round's shells or descriptors were not all let go");
    }
    auto took = secondsSince(start);
    r.figure("sessions held at once: " + std::to_string(mostHeld) + "; " + std::to_string(s.rounds) + " rounds of " +
             std::to_string(s.sessions) + " in " + fixed(took) + " s");
    r.figure("bytes echoed and checked: " + std::to_string(tally.checked) + " of " + std::to_string(tally.sent) +
             " sent; sessions failed: " + std::to_string(tally.failed));
    r.check(tally.failed == 0, std::to_string(tally.failed) + " sessions failed, the first: " + tally.firstFailure);
    // The second half catches sessions that never started, for which 0 == 0 would pass. In the
    // short form it asks for 16384 * 200 * 3 = 9,830,400 bytes.
    r.check(tally.checked == tally.sent && tally.sent >= s.bytesPerSession * s.sessions * s.rounds,
            "bytes were lost");

    // Memory: freed session memory may stay with the allocator, so the first round sets the
    // level that later rounds must not climb above by more than a little.
    auto last = readState(server).rssKb;
    r.figure("server rss: " + megabytes(baseline.rssKb * 1024.0) + " at start, " + megabytes(peakRss * 1024.0) +
             " with all sessions open, " + megabytes(afterFirst * 1024.0) + " after round 1, " +
             megabytes(last * 1024.0) + " after the last");
    if (underAddressSanitizer()) {
        r.figure("(AddressSanitizer keeps freed memory in quarantine: memory is shown, not checked)");
    } else {
        // The values are in KiB: 4 MiB of growth is allowed after the first round, and 32 MiB over
        // the idle server in the next check.
        r.check(last <= afterFirst + 4 * 1024, "the server's memory grows from round to round");
        r.check(last <= baseline.rssKb + 32 * 1024, "the server kept much of its sessions' memory");
    }
}

// ---- clients that stop reading while their shells flood ------------------------------------

// The CPU time, in clock ticks, and the state letter of a process.
std::pair<long, char> cpuAndState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The second field of the line is the program's name in parentheses, which may itself hold
    // spaces or parentheses. Splitting is reliable only after the last closing one.
    auto close = text.rfind(')');
    // A process that has gone leaves text empty and ends here; its '?' later fails floodRun's test
    // for blocked shells.
    if (close == std::string::npos) return {0, '?'};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    char state = '?';
    long utime = 0, stime = 0;
    fields >> state;
    // The state is field 3 of the line. Skipping fields 4 to 13, ten in all, leaves the stream at
    // 14 and 15, the user and system time.
    for (int i = 4; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return {utime + stime, state};
}

asio::awaitable<void> floodRun(const settings& s, pid_t server, target t, report& r) {
    auto executor = co_await asio::this_coro::executor;
    // The streams must stay alive through the measurement, since destroying one would close its
    // connection and end the very flood being held back.
    std::vector<std::unique_ptr<wsStream>> flooders;
    for (int i = 0; i < s.flooders; ++i) {
        auto ws = std::make_unique<wsStream>(executor);
        std::string got;
        if (co_await openSession(*ws, t) || !co_await startWorkload(*ws, "flood", got)) {
            r.fault("a flooding session did not start");
            co_return;
        }
        // Read until the flood is well under way; from then on this client reads nothing.
        boost::beast::flat_buffer buffer;
        while (got.size() < 256 * 1024) {
            auto [ec, n] = co_await ws->async_read(buffer, use);
            if (ec) break;
            got.append(static_cast<const char*>(buffer.data().data()), n);
            buffer.consume(n);
        }
        r.check(got.size() >= 256 * 1024, "a flood ended early");
        flooders.push_back(std::move(ws));
    }
    // Taken before the prober opens its session, so the list holds the flooding shells and not the
    // shell of the probe, which is also a child of the server.
    std::vector<pid_t> shells = readState(server).children;
    // Gives the buffers between shell and client time to fill, so that the readings below start
    // from a stalled state and do not count the filling as growth.
    co_await sleepFor(500ms);

    auto before = readState(server);
    std::vector<long> cpuBefore;
    for (pid_t shell : shells) cpuBefore.push_back(cpuAndState(shell).first);
    long peakRss = before.rssKb;
    auto sampler = [&]() -> asio::awaitable<void> {
        auto end = steady_clock::now() + s.floodWindow;
        while (steady_clock::now() < end) {
            peakRss = std::max(peakRss, readState(server).rssKb);
            co_await sleepFor(50ms);
        }
    };
    std::vector<double> latencies;
    bool probesOk = true;
    auto prober = [&]() -> asio::awaitable<void> {
        wsStream ws(executor);
        std::string first;
        if (co_await openSession(ws, t) || !co_await startWorkload(ws, "cat", first)) {
            probesOk = false;
            co_return;
        }
        // 3 s over 50 probes gives a pause of 60 ms, and 20 s over 400 gives 50 ms. Round trips
        // come on top, so the prober can outlast the window.
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(s.floodWindow) / s.probes;
        std::mt19937_64 rng(7);
        for (int i = 0; i < s.probes && probesOk; ++i) {
            auto sent = steady_clock::now();
            probesOk = co_await echoRoundTrip(ws, randomText(rng, 64));
            // A failed probe is recorded too, so the number of latencies alone does not prove
            // success; the check below also needs probesOk.
            latencies.push_back(secondsSince(sent) * 1000);
            co_await sleepFor(gap);
        }
        co_await ws.async_close(websocket::close_code::normal, use);
    };
    // Waits for both: even if the prober gives up at once, the memory is sampled for the whole
    // window.
    co_await (sampler() && prober());

    long ticks = 0;
    std::string states;
    for (std::size_t i = 0; i < shells.size(); ++i) {
        auto [cpu, state] = cpuAndState(shells[i]);
        // Relies on shells and cpuBefore having the same order, as the one was filled by walking
        // the other.
        ticks += cpu - cpuBefore[i];
        states += state;
    }
    std::sort(latencies.begin(), latencies.end());
    r.figure(std::to_string(flooders.size()) + " clients stopped reading while their shells flood; over " +
             std::to_string(s.floodWindow.count()) + " s the server's rss went from " +
             megabytes(before.rssKb * 1024.0) + " to at most " + megabytes(peakRss * 1024.0));
    r.figure("the flooding shells used " + std::to_string(ticks) + " clock ticks of CPU in that time; their states: " +
             states);
    if (!latencies.empty())
        r.figure("another session's echo round trip: median " + fixed(latencies[latencies.size() / 2], 2) +
                 " ms, slowest " + fixed(latencies.back(), 2) + " ms, over " + std::to_string(latencies.size()) +
                 " probes");
    r.check(probesOk && latencies.size() == static_cast<std::size_t>(s.probes),
            "another session's echo failed beside the flood");
    r.check(peakRss - before.rssKb < 8 * 1024, "the server's memory grew while its clients did not read");
    // 'S' is the letter for an interruptible sleep, where a shell stuck in a write is found; one
    // still producing output would tend to show 'R'. The size is compared first because all_of
    // holds for an empty string.
    r.check(states.size() == static_cast<std::size_t>(s.flooders) &&
                std::all_of(states.begin(), states.end(), [](char c) { return c == 'S'; }),
            "a flooding shell was not blocked");
    for (auto& ws : flooders) drop(*ws, false);
}

// ---- one huge paste ------------------------------------------------------------------------

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as empty, which pasteRun then reports as a changed paste.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

asio::awaitable<void> pasteRun(const settings& s, pid_t server, target t, const std::string& file, report& r) {
    wsStream ws(co_await asio::this_coro::executor);
    std::string got;
    auto line = "store " + std::to_string(s.pasteBytes) + " " + file;
    if (co_await openSession(ws, t) || !co_await startWorkload(ws, line, got)) {
        r.fault("the session did not start");
        co_return;
    }
    std::mt19937_64 rng(50);
    auto text = randomText(rng, s.pasteBytes);

    // A plain bool is enough to stop the sampler, because both coroutines take turns on one
    // thread.
    bool done = false;
    long peakRss = 0;
    auto sampler = [&]() -> asio::awaitable<void> {
        while (!done) {
            peakRss = std::max(peakRss, readState(server).rssKb);
            co_await sleepFor(20ms);
        }
    };
    auto paste = [&]() -> asio::awaitable<bool> {
        bool stored = !co_await sendData(ws, text) && co_await readUntil(ws, got, "[stored]");
        // Set on failure as well as success. Without it the sampler would loop on, and the joint
        // wait below would not end.
        done = true;
        co_return stored;
    };
    auto start = steady_clock::now();
    // The sampler notices done only after its current sleep, so the measured time can include some
    // 20 ms beyond the paste itself.
    bool stored = co_await (paste() && sampler());
    auto took = secondsSince(start);
    if (!r.check(stored, "the shell did not take the whole paste")) co_return;

    auto arrived = readFile(file);
    // The form with both ends stops at the shorter text, so a truncated file is handled. If 10
    // bytes arrived and the first 7 match, the figure says 7 equal.
    auto same = std::mismatch(arrived.begin(), arrived.end(), text.begin(), text.end());
    r.figure(megabytes(static_cast<double>(text.size())) + " pasted in one data message reached the shell in " +
             fixed(took) + " s; " + std::to_string(arrived.size()) + " bytes arrived, " +
             std::to_string(same.first - arrived.begin()) + " equal to what was sent");
    r.check(arrived == text, "the paste arrived changed");
    r.figure("server rss at most " + megabytes(peakRss * 1024.0) + " while it passed, " +
             megabytes(readState(server).rssKb * 1024.0) + " afterwards");
    co_await ws.async_close(websocket::close_code::normal, use);
}

// ---- resize storms while output floods -----------------------------------------------------

struct stormTally {
    int numbers = 0;
    int resizes = 0;
    int failed = 0;
    std::string firstFailure;
};

// Reads the shell's numbered lines and checks that each comes once and in order. After
// every message of output, a burst of window changes goes the other way, so the storm meets
// the output however fast the output runs.
asio::awaitable<void> stormSession(target t, int length, std::uint64_t seed, stormTally& tally) {
    constexpr int burst = 4;
    wsStream ws(co_await asio::this_coro::executor);
    // Starts with whatever output startWorkload had already read, so the first numbers are not
    // lost.
    std::string pending;
    if (co_await openSession(ws, t) || !co_await startWorkload(ws, "sequence " + std::to_string(length), pending)) {
        if (tally.failed++ == 0) tally.firstFailure = "a session did not start";
        co_return;
    }
    std::mt19937_64 rng(seed);
    boost::beast::flat_buffer buffer;
    int next = 1;
    std::string failure;
    for (;;) {
        std::size_t end;
        // Takes whole lines only: with next at 7, "7\n8\n9" yields two numbers and leaves "9" for
        // the next message to complete. It stops after the last number, so the closing marker
        // stays in pending.
        while (next <= length && (end = pending.find('\n')) != std::string::npos) {
            if (pending.compare(0, end, std::to_string(next)) != 0) {
                failure = "expected " + std::to_string(next) + ", got \"" + pending.substr(0, std::min<std::size_t>(end, 20)) + "\"";
                break;
            }
            ++next;
            pending.erase(0, end + 1);
        }
        // The 5 is the length of "[end]". Waiting for that many bytes allows for a marker split
        // over two messages.
        if (!failure.empty() || (next > length && pending.size() >= 5)) break;
        auto [ec, n] = co_await ws.async_read(buffer, use);
        if (ec) {
            failure = "the connection ended after " + std::to_string(next - 1) + " numbers";
            break;
        }
        pending.append(static_cast<const char*>(buffer.data().data()), n);
        buffer.consume(n);
        for (int i = 0; i < burst; ++i) {
            // Sizes run from 1 to 400 and from 1 to 150, so neither is zero. A failed send leaves
            // only the burst; the next read then reports the lost connection.
            if (co_await sendResize(ws, 1 + static_cast<int>(rng() % 400), 1 + static_cast<int>(rng() % 150))) break;
            ++tally.resizes;
        }
    }
    // Compares all that is left, so surplus output after the marker is a failure too.
    if (failure.empty() && pending != "[end]") failure = "after the last number came \"" + pending.substr(0, 20) + "\"";
    // next is the number still awaited, so next - 1 lines were right. Failed sessions count theirs
    // as well, which leaves the total short in resizeRun.
    tally.numbers += next - 1;
    if (!failure.empty()) {
        if (tally.failed++ == 0) tally.firstFailure = failure;
        co_return;
    }
    co_await ws.async_close(websocket::close_code::normal, use);
}

asio::awaitable<void> resizeRun(const settings& s, target t, report& r) {
    auto executor = co_await asio::this_coro::executor;
    stormTally tally;
    latch ended(executor, s.storms);
    auto start = steady_clock::now();
    for (int i = 0; i < s.storms; ++i)
        asio::co_spawn(executor, stormSession(t, s.sequenceLength, i, tally), [&](std::exception_ptr e) {
            if (e && tally.failed++ == 0) tally.firstFailure = "a session threw";
            // Stands outside the test for an exception, as every session must arrive for the wait
            // below to end.
            ended.arrive();
        });
    co_await ended.wait();
    r.figure(std::to_string(s.storms) + " sessions: " + std::to_string(tally.numbers) + " numbered lines checked, in order, while " +
             std::to_string(tally.resizes) + " resizes were sent, in " + fixed(secondsSince(start)) + " s");
    r.check(tally.failed == 0, std::to_string(tally.failed) + " sessions failed, the first: " + tally.firstFailure);
    r.check(tally.numbers == s.storms * s.sequenceLength, "output was lost");
    // Each session's output takes at least one message per 4096 bytes, and each message a burst.
    r.check(tally.resizes >= s.storms * 400, "too few resizes went to the server while its output flowed");
}

} // namespace

report loadScenario(const settings& s) {
    report r("load: " + std::to_string(s.sessions) + " sessions at once, " + std::to_string(s.rounds) + " rounds");
    // The lambda is no coroutine itself: it calls loadRounds and hands back the task, whose frame
    // has its own copy of baseline.
    againstFreshServer(loadToken, 600s, r, [&](pid_t server, const serverState& baseline, target t) {
        return loadRounds(s, server, baseline, t, r);
    });
    return r;
}

report floodScenario(const settings& s) {
    report r("flood: clients that stop reading while their shells write without end");
    // The limit grows with the window, to 123 s in the short form and 140 s in the long one, so
    // that a longer flood does not use up the time for setup and probes.
    againstFreshServer(loadToken, s.floodWindow + 120s, r,
                       [&](pid_t server, const serverState&, target t) { return floodRun(s, server, t, r); });
    return r;
}

report pasteScenario(const settings& s) {
    report r("paste: " + megabytes(static_cast<double>(s.pasteBytes)) + " in one data message");
    char dir[] = "/tmp/brevalo-load-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so dir has to be a writable array. Failure
    // throws, which main reports as a failed scenario.
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string file = std::string(dir) + "/paste"; // pasteRun keeps a reference to it
    againstFreshServer(loadToken, 300s, r, [&](pid_t server, const serverState&, target t) {
        return pasteRun(s, server, t, file, r);
    });
    // Trouble in removing the directory is ignored, so it does not change the verdict on the
    // paste.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return r;
}

report resizeScenario(const settings& s) {
    report r("resize: storms of window changes while the output floods");
    // The server's pid is left unused, because this scenario judges by what its clients receive.
    againstFreshServer(loadToken, 300s, r, [&](pid_t, const serverState&, target t) { return resizeRun(s, t, r); });
    return r;
}

} // namespace brevalo::load
