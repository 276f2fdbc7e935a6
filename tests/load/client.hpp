#pragma once

#include "harness.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brevalo::load {

using asio::ip::tcp;
using boost::system::error_code;
using wsStream = boost::beast::websocket::stream<tcp::socket>;

// Where the server under test listens, and its token.
struct target {
    int port = 0;
    std::string token;
};

// Runs a scenario's client task, for at most limit, against a fresh server; then the server
// must settle back to where it was before. makeTask gets the server's pid, its idle state
// and where to connect. The server runs through runner when one is given (prlimit ...).
template <class MakeTask>
void againstFreshServer(const std::string& token, std::chrono::seconds limit, report& r, MakeTask makeTask,
                        std::vector<std::string> runner = {}) {
    runner.push_back(serverBinary());
    test::serverProcess server(serverArguments(token), {}, "127.0.0.1", runner);
    auto baseline = baselineOf(server);
    {
        asio::io_context io;
        runFor(io, makeTask(server.pid(), baseline, target{server.port(), token}), limit, r);
    }
    checkSettled(server, baseline, r);
}

asio::awaitable<error_code> connectTo(tcp::socket& socket, const target& t);

// A session: the connection and the WebSocket handshake on "/ws".
asio::awaitable<error_code> openSession(wsStream& ws, const target& t);

// Reads messages into got until it holds marker; gives whether it came before an error.
asio::awaitable<bool> readUntil(wsStream& ws, std::string& got, std::string_view marker);

// Waits for the shell to be ready, picks its workload with line and waits for "[go]". What
// came after "[go]" is left in rest.
asio::awaitable<bool> startWorkload(wsStream& ws, const std::string& line, std::string& rest);

asio::awaitable<error_code> sendData(wsStream& ws, std::string_view bytes);

// How much of what was sent came back, in order.
struct echoed {
    std::size_t matched = 0;    // bytes equal to what was sent, up to the first difference
    bool whole = false;         // all of it, and nothing more in the same message
};

// Reads what the shell echoes, starting from first (what came already), until all of
// expected came back, something else came, or the connection ended.
asio::awaitable<echoed> readEcho(wsStream& ws, std::string_view expected, std::string_view first = {});

// Sends text as one data message and reads its echo; gives whether it came back whole.
asio::awaitable<bool> echoRoundTrip(wsStream& ws, std::string_view text);
asio::awaitable<error_code> sendResize(wsStream& ws, int cols, int rows);

// Leaving without a close frame: a reset when hard, else the socket just closed.
void drop(wsStream& ws, bool hard);

// Sends bytes on a fresh connection and reads until the server closes it; gives what came,
// or nothing when the connection failed otherwise or timeout passed.
asio::awaitable<std::optional<std::string>> sendAndReadAll(const target& t, std::string_view bytes,
                                                     std::chrono::milliseconds timeout = 10s);

// Text of exactly size bytes of whole UTF-8 characters: every ASCII character, controls
// and NUL included, and characters of two, three and four bytes.
std::string randomText(std::mt19937_64& rng, std::size_t size);

// The first message of a handshake on "/ws", with the right token.
std::string upgradeRequest(const target& t);

} // namespace brevalo::load
