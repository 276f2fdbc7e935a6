/*
 * Plays the clients of a WebSocket terminal server on the loopback address, as coroutines that
 * hand network errors back as values instead of throwing them. A session goes through openSession,
 * then startWorkload, after which sendData and readEcho carry its traffic on the same stream until
 * the caller closes it or drop cuts it. sendAndReadAll uses a bare TCP socket instead, so its
 * bytes need not be valid HTTP. Writes on one stream must be awaited in turn, since Beast allows
 * one at a time.
 */
#include "client.hpp"

#include "clients.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace brevalo::load {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<error_code> connectTo(tcp::socket& socket, const target& t) {
    tcp::endpoint server{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.port)};
    auto [ec] = co_await socket.async_connect(server, use);
    co_return ec;
}

asio::awaitable<error_code> openSession(wsStream& ws, const target& t) {
    if (auto ec = co_await connectTo(ws.next_layer(), t)) co_return ec;
    // Zero turns off Beast's limit on an incoming message, which would fail the read of a larger
    // one.
    ws.read_message_max(0);
    // Each message goes out as one frame, however long.
    ws.auto_fragment(false);
    auto host = "127.0.0.1:" + std::to_string(t.port);
    auto [ec] = co_await ws.async_handshake(host, "/ws?token=" + t.token, use);
    co_return ec;
}

// All of got is searched before each read, so a marker split over two messages is found and one
// already there costs no read. Whole messages are appended, so got may run on past the marker.
asio::awaitable<bool> readUntil(wsStream& ws, std::string& got, std::string_view marker) {
    beast::flat_buffer buffer;
    while (got.find(marker) == std::string::npos) {
        auto [ec, n] = co_await ws.async_read(buffer, use);
        if (ec) co_return false;
        got.append(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Otherwise the next message would land behind this one, and got would take this one
        // twice.
        buffer.consume(n);
    }
    co_return true;
}

asio::awaitable<bool> startWorkload(wsStream& ws, const std::string& line, std::string& rest) {
    std::string got;
    if (!co_await readUntil(ws, got, "[ready]")) co_return false;
    if (co_await sendData(ws, line + "\n")) co_return false;
    if (!co_await readUntil(ws, got, "[go]")) co_return false;
    rest = got.substr(got.find("[go]") + 4);
    // The markers must be adjacent: "[ready][go]abc" has "[go]" at 7 and leaves "abc" in rest,
    // while an echoed line, as in "[ready]cat\r\n[go]", moves it to 12 and gives false.
    co_return got.find("[ready]") == 0 && got.find("[go]") == 7;
}

asio::awaitable<error_code> sendData(wsStream& ws, std::string_view bytes) {
    ws.text(true);
    auto message = "{\"type\":\"data\",\"data\":" + test::jsonString(bytes) + "}";
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), use);
    co_return ec;
}

asio::awaitable<echoed> readEcho(wsStream& ws, std::string_view expected, std::string_view first) {
    echoed result;
    beast::flat_buffer buffer;
    std::string_view chunk = first;
    for (;;) {
        // The comparison resumes where the last message stopped. With "hello" expected, "he" and
        // then "llo" match 2, then 5, and are whole; "lloX" as the second also reaches 5 but is
        // not whole.
        auto same = std::mismatch(chunk.begin(), chunk.end(), expected.begin() + result.matched, expected.end());
        result.matched += static_cast<std::size_t>(same.first - chunk.begin());
        result.whole = result.matched == expected.size() && same.first == chunk.end();
        if (same.first != chunk.end() || result.whole) co_return result;
        // chunk may point into buffer, so this has to wait until the comparison is done.
        buffer.consume(buffer.size());
        auto [ec, n] = co_await ws.async_read(buffer, use);
        if (ec) co_return result;
        chunk = {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }
}

// No earlier output may be left unread, as it would count as a difference.
asio::awaitable<bool> echoRoundTrip(wsStream& ws, std::string_view text) {
    if (co_await sendData(ws, text)) co_return false;
    auto back = co_await readEcho(ws, text);
    co_return back.whole;
}

asio::awaitable<error_code> sendResize(wsStream& ws, int cols, int rows) {
    ws.text(true);
    auto message = "{\"type\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), use);
    co_return ec;
}

void drop(wsStream& ws, bool hard) {
    error_code ignored;
    // Lingering for zero seconds turns the close into a reset that discards unsent data, so it
    // must be set first.
    if (hard) ws.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    ws.next_layer().close(ignored);
}

asio::awaitable<std::optional<std::string>> sendAndReadAll(const target& t, std::string_view bytes,
                                                     std::chrono::milliseconds timeout) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await connectTo(socket, t)) co_return std::nullopt;
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(bytes), use);
    if (written) co_return std::nullopt;

    auto readAll = [&]() -> asio::awaitable<std::optional<std::string>> {
        std::string got;
        for (;;) {
            std::array<char, 4096> chunk;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use);
            got.append(chunk.data(), n);
            // A reset counts as an end too, since a server that closes with input unread can cause
            // one after its answer.
            if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return got;
            if (ec) co_return std::nullopt;
        }
    };
    // The timeout covers reading alone, not connecting or writing. The side that ends first
    // cancels the other; index 1 is the timer, and what was read by then is dropped.
    auto outcome = co_await (readAll() || sleepFor(timeout));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(outcome);
}

std::string randomText(std::mt19937_64& rng, std::size_t size) {
    static constexpr std::array<std::string_view, 4> wide{"\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        auto pick = rng();
        auto left = size - text.size();
        // Four bytes of room fit any entry of wide, so no character is cut; the last three bytes
        // are therefore ASCII.
        if (pick % 4 == 0 && left >= 4)
            text += wide[(pick >> 8) % wide.size()];
        else
            text += static_cast<char>((pick >> 16) % 128);
    }
    return text;
}

// The text ends with the blank line that completes the request, so anything a caller appends
// arrives as bytes sent before the answer.
std::string upgradeRequest(const target& t) {
    return "GET /ws?token=" + t.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

} // namespace brevalo::load
