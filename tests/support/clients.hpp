#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevalo::test {

using namespace std::chrono_literals;

using headerList = std::vector<std::pair<std::string, std::string>>;

// A TCP connection for speaking HTTP by hand. Every wait is bounded.
class rawConnection {
public:
    explicit rawConnection(int port);
    rawConnection(const std::string& address, int port);   // "127.0.0.1", "::1", ...
    bool send(std::string_view bytes);
    // The next response; nothing on timeout, close or a malformed answer.
    std::optional<boost::beast::http::response<boost::beast::http::string_body>>
    readResponse(std::chrono::milliseconds timeout = 5s, bool headOnly = false);
    // Everything until the server closes the connection, or nothing on timeout.
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 5s);
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection: method and target, with extra headers.
std::optional<boost::beast::http::response<boost::beast::http::string_body>>
httpRequest(int port, std::string_view method, std::string_view target, const headerList& headers = {});

// A WebSocket client for "/ws". Every wait is bounded.
class wsClient {
public:
    explicit wsClient(int port, std::string address = "127.0.0.1");

    // The handshake for target (by default with the given token); gives its failure and
    // keeps the answer.
    boost::system::error_code open(const std::string& token, const headerList& headers = {});
    boost::system::error_code openTarget(const std::string& target, const headerList& headers = {});
    const boost::beast::websocket::response_type& handshakeAnswer() const { return answer_; }

    bool send(std::string_view payload, bool binary = false);
    bool sendData(std::string_view text);   // {"type":"data","data":text}
    bool sendResize(int cols, int rows);    // {"type":"resize",...}

    // The next message, or nothing when none comes in time or the connection ended.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
    bool lastWasText() const { return lastWasText_; }

    // Messages until their text together holds needle, or timeout. Gives all of it.
    std::string receiveUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s);

    // Whether the connection ends (close frame or EOF) within timeout, reading what comes.
    bool endsWithin(std::chrono::milliseconds timeout);

    // A ping frame. Its pong is seen by a later read (receive, endsWithin, pongWithin or close).
    bool ping(std::string_view payload);
    // Reads, dropping what messages come, until a pong comes or timeout passes; gives whether
    // one came. The read is cut short at the pong, which leaves the stream unusable: nothing
    // more is read or sent through the client, though its socket may still be used by hand.
    bool pongWithin(std::chrono::milliseconds timeout = 10s);
    const std::vector<std::string>& pongs() const { return pongs_; }

    // A close frame, and the reply read; the reply is then stream().reason().
    bool close(boost::beast::websocket::close_reason reason = boost::beast::websocket::close_code::normal);
    void drop();    // the socket closed without a word

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

private:
    template <class Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds timeout);

    int port_;
    std::string address_;
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::websocket::response_type answer_;
    boost::beast::flat_buffer buffer_;
    bool lastWasText_ = false;
    std::vector<std::string> pongs_;
};

// The JSON text of a string, for building messages by hand.
std::string jsonString(std::string_view text);

} // namespace brevalo::test
