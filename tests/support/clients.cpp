/*
 * Gives tests two clients for the server: one that writes raw bytes over TCP and parses HTTP
 * answers, and one that speaks WebSocket. Reads, the WebSocket handshake and WebSocket writes
 * start as asynchronous operations, and runBounded drives them on the client's own io_context,
 * which turns them into blocking calls with a time limit. Both clients keep a read buffer between
 * calls. The WebSocket client must be opened before it sends or reads, and it gathers pongs as a
 * side effect of its reads.
 */
#include "clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>

namespace brevalo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

tcp::endpoint loopback(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Runs the asynchronous operation that start begins until it completes, timeout passes or
// enough holds after a step of it; then the socket is cancelled and the result is timed_out.
template <class Start, class Enough = bool (*)()>
error_code runBounded(asio::io_context& io, tcp::socket& socket, Start start, std::chrono::milliseconds timeout,
                      Enough enough = [] { return false; }) {
    // The handler writes to this local through a reference, which is why an operation that ran out
    // of time is still given a chance to finish below.
    std::optional<error_code> result;
    start([&](error_code ec, auto&&...) { result = ec; });
    // A context that ran out of work in an earlier call stays stopped, and run_one_until would
    // then return 0 at once without running a handler.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Runs one handler per turn, so enough is asked again after each inner step of a composed
    // operation.
    while (!result && !enough() && io.run_one_until(deadline) > 0) {
    }
    if (result) return *result;
    error_code ignored;
    // Cancelling makes the pending operation finish with an error, and running the loop again lets
    // its handler run while result and the caller's buffers still exist. What the handler reports
    // now is ignored: the answer is timed_out even when enough ended the wait.
    socket.cancel(ignored);
    io.restart();
    io.run_for(1s);
    return asio::error::timed_out;
}

} // namespace

// Connects synchronously; a refused connection throws.
rawConnection::rawConnection(int port) : socket_(io_) { socket_.connect(loopback(port)); }

rawConnection::rawConnection(const std::string& address, int port) : socket_(io_) {
    socket_.connect({asio::ip::make_address(address), static_cast<unsigned short>(port)});
}

// True means that the system took the whole text, not that the server has read it.
bool rawConnection::send(std::string_view bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
}

std::optional<http::response<http::string_body>> rawConnection::readResponse(std::chrono::milliseconds timeout,
                                                                             bool headOnly) {
    http::response_parser<http::string_body> parser;
    // An answer to HEAD may announce a Content-Length with no body after it; without the skip the
    // parser would wait for those bytes.
    parser.skip(headOnly);
    parser.body_limit(boost::none);
    // Bytes that arrive beyond the end of this response stay in buffer_, where the next
    // readResponse or readUntilClosed finds them.
    auto ec = runBounded(io_, socket_, [&](auto handler) { http::async_read(socket_, buffer_, parser, handler); }, timeout);
    if (ec) return std::nullopt;
    return parser.release();
}

std::optional<std::string> rawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
    // Begins with what an earlier readResponse took from the socket but did not use.
    std::string text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char chunk[4096];
        std::size_t got = 0;
        // The deadline covers the whole loop, so a server that keeps sending small pieces cannot
        // extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto ec = runBounded(io_, socket_, [&](auto handler) {
            socket_.async_read_some(asio::buffer(chunk), [&, handler](error_code ec, std::size_t n) mutable {
                got = n;
                handler(ec);
            });
        }, left);
        // Appended before the error is looked at; got is 0 when nothing was read. A reset counts
        // as a close, while other errors, the timeout among them, discard the text gathered so
        // far.
        text.append(chunk, got);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return text;
        if (ec) return std::nullopt;
    }
}

// Nothing comes back for a failed send as for a failed read, but a refused connection throws.
// Header names and values are written as given, without checks.
std::optional<http::response<http::string_body>> httpRequest(int port, std::string_view method, std::string_view target,
                                                             const headerList& headers) {
    rawConnection connection(port);
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (!connection.send(request)) return std::nullopt;
    return connection.readResponse(5s, method == "HEAD");
}

wsClient::wsClient(int port, std::string address) : port_(port), address_(std::move(address)), ws_(io_) {
    // Zero lifts the limit on message size, and without automatic fragments a message goes out as
    // one frame whatever its length.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        // The payload is a view into the stream's memory, so it is copied into a string.
        if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
}

template <class Start>
error_code wsClient::run(Start start, std::chrono::milliseconds timeout) {
    return runBounded(io_, ws_.next_layer(), start, timeout);
}

error_code wsClient::open(const std::string& token, const headerList& headers) {
    return openTarget("/ws?token=" + token, headers);
}

error_code wsClient::openTarget(const std::string& target, const headerList& headers) {
    error_code ec;
    ws_.next_layer().connect({asio::ip::make_address(address_), static_cast<unsigned short>(port_)}, ec);
    if (ec) return ec;
    // The stream keeps the decorator after this call, so it owns a copy of the headers. With set,
    // a repeated name replaces the earlier value.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    auto host = address_ + ":" + std::to_string(port_);
    return run([&](auto handler) { ws_.async_handshake(answer_, host, target, handler); }, 5s);
}

bool wsClient::send(std::string_view payload, bool binary) {
    ws_.binary(binary);
    return !run([&](auto handler) { ws_.async_write(asio::buffer(payload), handler); }, 30s);
}

bool wsClient::sendData(std::string_view text) {
    return send("{\"type\":\"data\",\"data\":" + jsonString(text) + "}");
}

bool wsClient::sendResize(int cols, int rows) {
    return send("{\"type\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}");
}

std::optional<std::string> wsClient::receive(std::chrono::milliseconds timeout) {
    // async_read appends to the buffer, so the previous message must go first. lastWasText_ keeps
    // its old value when the read fails.
    buffer_.consume(buffer_.size());
    auto ec = run([&](auto handler) { ws_.async_read(buffer_, handler); }, timeout);
    if (ec) return std::nullopt;
    lastWasText_ = ws_.got_text();
    return beast::buffers_to_string(buffer_.data());
}

// Searches the joined text, so a needle split over two messages is found. The result looks the
// same on success and on timeout; the caller has to look for the needle in it.
std::string wsClient::receiveUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (all.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto message = receive(left);
        if (!message) break;
        all += *message;
    }
    return all;
}

bool wsClient::endsWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        buffer_.consume(buffer_.size());
        auto ec = run([&](auto handler) { ws_.async_read(buffer_, handler); }, left);
        // runBounded reports its own timeout with this code; another error means that the
        // connection ended.
        if (ec == asio::error::timed_out) return false;
        if (ec) return true;
    }
}

// Compares with the count at the start, so a pong stored by an earlier read does not satisfy the
// wait.
bool wsClient::pongWithin(std::chrono::milliseconds timeout) {
    const auto before = pongs_.size();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pongs_.size() == before) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        buffer_.consume(buffer_.size());
        auto ec = runBounded(io_, ws_.next_layer(), [&](auto handler) { ws_.async_read(buffer_, handler); }, left,
                             [&] { return pongs_.size() > before; });
        // A pong does not complete async_read, so runBounded cancels the read and gives timed_out
        // even though the pong came. The count tells that case from a real failure.
        if (ec && pongs_.size() == before) break;
    }
    return pongs_.size() > before;
}

bool wsClient::ping(std::string_view payload) {
    // ping_data holds at most 125 bytes, the limit for a control frame; a longer payload throws.
    websocket::ping_data data(payload.begin(), payload.end());
    return !run([&](auto handler) { ws_.async_ping(data, handler); }, 5s);
}

bool wsClient::close(websocket::close_reason reason) {
    return !run([&](auto handler) { ws_.async_close(reason, handler); }, 10s);
}

void wsClient::drop() {
    error_code ignored;
    ws_.next_layer().close(ignored);
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and send them
    // into the escape branch. They pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace brevalo::test
