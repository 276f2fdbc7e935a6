// The opening of a terminal session, spoken by hand so that every header is the test's own.

#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace brevalo::test;
namespace http = boost::beast::http;

namespace handshakeTest { // this file's own: the tests are also built together, as one source

namespace {

// The near misses in the tables below are spelled out from this value: "t0" is its prefix, "t0kk"
// runs past it, "T0K" differs only in case, and "%74%30%6b" is the same three characters
// percent-encoded. If it changes, those literals must change with it, or the cases no longer test
// what their names say.
const std::string token = "t0k";

// The sample key of RFC 6455 and the answer it computes for it.
const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
// Computed from key by SHA-1 and Base64 with the RFC's fixed GUID, and compared as a whole string,
// so the two constants can only change together.
const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A header to set, or to leave out when it has no value. "{host}" in a value stands for
// the server's host and port.
struct header {
    std::string name;
    // Written as {} in the tables, which gives no value and removes the header. An empty string
    // would be a value, and the header would be sent with nothing after its colon.
    std::optional<std::string> value;
};

// A request for target: by default a complete WebSocket handshake, changed by changes;
// plain leaves out the WebSocket headers.
std::string handshakeRequest(int port, const std::string& method, const std::string& target,
                             const std::vector<header>& changes, bool plain = false) {
    // The port is known only once the server runs, which is why the static tables write "{host}"
    // and leave the filling in to this function.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<header> headers{{"Host", host}};
    if (!plain)
        headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"},
                                       {"Sec-WebSocket-Key", key}});
    // Names are matched without regard to case, and a changed header moves to the end of the list.
    // A name not yet there is simply added, and of two changes to the same name the later one
    // wins, because the earlier is in the list by then.
    for (const auto& change : changes) {
        auto same = std::find_if(headers.begin(), headers.end(),
                                 [&](const header& h) { return boost::beast::iequals(h.name, change.name); });
        if (same != headers.end()) headers.erase(same);
        if (change.value) headers.push_back(change);
    }
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    for (auto& h : headers) {
        // The dereference is sound because the defaults all have values and a change without one
        // is never put in the list. Only the first "{host}" is replaced; 6 is the length of that
        // placeholder.
        auto value = *h.value;
        if (auto at = value.find("{host}"); at != std::string::npos) value.replace(at, 6, host);
        request += h.name + ": " + value + "\r\n";
    }
    // The empty line ends the head. No body is added even when a change announces one, so a test
    // that wants a body sends it separately.
    return request + "\r\n";
}

// Each case gets a connection of its own, but all share one server, so a shell started by one case
// would also be counted against the cases after it while it lives.
TEST(Handshake, RefusalsCarryTheirStatusAndBody) {
    struct refusalCase {
        const char* name;
        std::string method;
        std::string target;
        std::vector<header> changes;
        // Passed on to handshakeRequest: true sends only Host and the changes.
        bool plain;
        http::status status;
        // The body tells two kinds of 403 apart: "forbidden" in lower case is the refusal of the
        // token, "Forbidden" that of the Origin.
        std::string body;
    };
    const auto forbidden = http::status::forbidden, badRequest = http::status::bad_request;
    const std::string tokenRight = "/ws?token=" + token;
    // Cases with two faults pin the order of the checks by which refusal wins. After the token
    // come the upgrade headers (a plain POST gets 400, not 405), the method (PUT with a foreign
    // Origin gets 405), the version (8 with a foreign Origin gets 400), the Origin (a foreign one
    // without a key gets 403) and last the key. The 17-byte key is 24 characters long, as the
    // valid one is, so its length as text does not give it away.
    const std::vector<refusalCase> cases = {
        // The token comes first, before anything of the handshake is looked at.
        {"no token, plain GET", "GET", "/ws", {}, true, forbidden, "forbidden\n"},
        {"no token", "GET", "/ws", {}, false, forbidden, "forbidden\n"},
        {"empty token", "GET", "/ws?token=", {}, false, forbidden, "forbidden\n"},
        {"wrong token, plain GET", "GET", "/ws?token=nope", {}, true, forbidden, "forbidden\n"},
        {"wrong token, POST", "POST", "/ws?token=nope", {}, false, forbidden, "forbidden\n"},
        {"token's prefix", "GET", "/ws?token=t0", {}, false, forbidden, "forbidden\n"},
        {"token and more", "GET", "/ws?token=t0kk", {}, false, forbidden, "forbidden\n"},
        {"token in another case", "GET", "/ws?token=T0K", {}, false, forbidden, "forbidden\n"},
        {"only the first token counts", "GET", "/ws?token=nope&token=t0k", {}, false, forbidden, "forbidden\n"},
        {"token under another name", "GET", "/ws?tokens=t0k", {}, false, forbidden, "forbidden\n"},
        // Then the handshake, in the order of its checks.
        {"right token, plain GET", "GET", tokenRight, {}, true, badRequest, "Bad Request\n"},
        {"POST without upgrade headers", "POST", tokenRight, {}, true, badRequest, "Bad Request\n"},
        {"no upgrade in Connection", "GET", tokenRight, {{"Connection", "keep-alive"}}, false, badRequest, "Bad Request\n"},
        {"no Connection", "GET", tokenRight, {{"Connection", {}}}, false, badRequest, "Bad Request\n"},
        {"Upgrade to another protocol", "GET", tokenRight, {{"Upgrade", "h2c"}}, false, badRequest, "Bad Request\n"},
        {"POST", "POST", tokenRight, {}, false, http::status::method_not_allowed, "Method Not Allowed\n"},
        {"PUT with a foreign Origin", "PUT", tokenRight, {{"Origin", "http://example.com"}}, false,
         http::status::method_not_allowed, "Method Not Allowed\n"},
        {"version 8", "GET", tokenRight, {{"Sec-WebSocket-Version", "8"}}, false, badRequest, "Bad Request\n"},
        {"no version", "GET", tokenRight, {{"Sec-WebSocket-Version", {}}}, false, badRequest, "Bad Request\n"},
        {"version 8 with a foreign Origin", "GET", tokenRight,
         {{"Sec-WebSocket-Version", "8"}, {"Origin", "http://example.com"}}, false, badRequest, "Bad Request\n"},
        {"foreign Origin", "GET", tokenRight, {{"Origin", "http://example.com"}}, false, forbidden, "Forbidden\n"},
        {"Origin on another port", "GET", tokenRight, {{"Origin", "http://127.0.0.1:1"}}, false, forbidden,
         "Forbidden\n"},
        {"Origin without the port", "GET", tokenRight, {{"Origin", "http://127.0.0.1"}}, false, forbidden,
         "Forbidden\n"},
        {"Origin null", "GET", tokenRight, {{"Origin", "null"}}, false, forbidden, "Forbidden\n"},
        {"Origin that is no URL", "GET", tokenRight, {{"Origin", "::"}}, false, forbidden, "Forbidden\n"},
        {"foreign Origin and no key", "GET", tokenRight, {{"Origin", "http://example.com"}, {"Sec-WebSocket-Key", {}}},
         false, forbidden, "Forbidden\n"},
        {"no key", "GET", tokenRight, {{"Sec-WebSocket-Key", {}}}, false, badRequest, "Bad Request\n"},
        {"key of 11 bytes", "GET", tokenRight, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZQ=="}}, false, badRequest,
         "Bad Request\n"},
        {"key without padding", "GET", tokenRight, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}, false,
         badRequest, "Bad Request\n"},
        {"key that is not Base64", "GET", tokenRight, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j!Q=="}}, false,
         badRequest, "Bad Request\n"},
        {"key of 17 bytes", "GET", tokenRight, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZSE="}}, false,
         badRequest, "Bad Request\n"},
    };
    // Run without arguments, cat lives until its input ends, so one started by mistake is still
    // there when the children are counted. A command that exits at once could be missed.
    serverProcess server({"-shell", "cat", "-token", token});
    for (const auto& c : cases) {
        rawConnection connection(server.port());
        ASSERT_TRUE(connection.send(handshakeRequest(server.port(), c.method, c.target, c.changes, c.plain)));
        auto res = connection.readResponse();
        // The response is dereferenced below, so this has to be an assertion; when it fails, the
        // remaining cases are not run.
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->result(), c.status) << c.name;
        EXPECT_EQ(res->body(), c.body) << c.name;
        // Looking up a missing field gives an empty string, so an absent header fails the
        // comparison instead of throwing.
        EXPECT_EQ((*res)[http::field::content_type], "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff") << c.name;
        // The handshake's own refusals name the version they speak.
        if (c.body != "forbidden\n") {
            EXPECT_EQ((*res)["Sec-Websocket-Version"], "13") << c.name;
        }
        // Counted while the connection is still open, so closing it cannot have ended a shell
        // first.
        EXPECT_TRUE(childrenOf(server.pid()).empty()) << c.name << ": a shell was started";
    }
}

// The counterpart of the refusals: variations that must still be upgraded, each with the same
// answer.
TEST(Handshake, AcceptedAnswerNamesNothingButTheUpgrade) {
    struct passCase {
        const char* name;
        std::string target;
        std::vector<header> changes;
    };
    const std::string tokenRight = "/ws?token=" + token;
    const std::vector<passCase> cases = {
        {"no Origin", tokenRight, {}},
        {"Origin equal to Host", tokenRight, {{"Origin", "http://{host}"}}},
        {"Origin of another scheme and path", tokenRight, {{"Origin", "HTTPS://{host}/page"}}},
        {"Origin equal to Host but for case", tokenRight, {{"Host", "LocalHost:9"}, {"Origin", "http://localhost:9"}}},
        {"extension and subprotocol offered", tokenRight,
         {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
          {"Sec-WebSocket-Protocol", "chat, tty"}}},
        {"token lists in other cases", tokenRight,
         {{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Version", "8, 13"}}},
        {"token percent-encoded after another pair", "/ws?x=1&token=%74%30%6b", {}},
        {"Content-Length 0: no body", tokenRight, {{"Content-Length", "0"}}},
    };
    serverProcess server({"-shell", "cat", "-token", token});
    for (const auto& c : cases) {
        rawConnection connection(server.port());
        ASSERT_TRUE(connection.send(handshakeRequest(server.port(), "GET", c.target, c.changes)));
        auto res = connection.readResponse();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->result(), http::status::switching_protocols) << c.name;
        EXPECT_EQ(res->reason(), "Switching Protocols") << c.name;
        EXPECT_EQ((*res)[http::field::upgrade], "websocket") << c.name;
        EXPECT_EQ((*res)[http::field::connection], "Upgrade") << c.name;
        EXPECT_EQ((*res)[http::field::sec_websocket_accept], accept) << c.name;
        // One case offers an extension and two subprotocols; leaving both headers out of the
        // answer is how a server declines them.
        for (auto absent : {http::field::server, http::field::sec_websocket_protocol,
                            http::field::sec_websocket_extensions})
            EXPECT_EQ(res->count(absent), 0u) << c.name << ": " << http::to_string(absent);
    }
}

// What the server sends within timeout, or until it closes the connection or has sent until.
std::string readFor(rawConnection& connection, std::string_view until, std::chrono::milliseconds timeout) {
    std::string seen;
    const int fd = connection.socket().native_handle();
    // One deadline for the whole call, so a server that sends a few bytes at a time cannot stretch
    // it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything read so far, so an end mark split between two reads is found. The result
    // may run on past the mark, since a read takes whatever has arrived.
    while (seen.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The time left is checked before the call because poll takes a negative timeout as no
        // limit at all. Less than a millisecond is cut to 0 and ends the loop too.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        // A closed connection also counts as readable; recv then returns 0, or -1 on an error, and
        // what came before is kept.
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    // The caller is not told whether the mark, the timeout or the close ended the reading, and has
    // to judge by the text.
    return seen;
}

// A masked text frame, its mask all zeros so that the payload reads as it is.
std::string maskedFrame(const std::string& payload) {
    // The length shares its byte with the mask bit, so the payload must stay below 126, from where
    // the values announce a longer length field. "hi" becomes 81 82 00 00 00 00 68 69. The bytes
    // are given as a list because the zeros would cut short a plain C string.
    return std::string{'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0} + payload;
}

// A handshake's head that announces a body is refused, whatever the body is: it must never
// reach the session as WebSocket frames. The body comes only after a pause, as it would after
// an upgrade, and holds a frame that a shell would answer with the marker.
TEST(Handshake, HeadThatAnnouncesABodyIsRefused) {
    const std::string marker = "brevalo-" + std::to_string(6 * 7);
    const std::string frame = maskedFrame(R"({"type":"data","data":"echo brevalo-$((6*7))\r"})");
    ASSERT_LT(frame.size(), 126u);
    std::ostringstream chunkSize;
    chunkSize << std::hex << frame.size();
    struct bodyCase {
        const char* name;
        std::string target;
        std::vector<header> changes;
        std::string body;
        std::string status; // the answer's status line
        std::string text;   // and its body
    };
    const std::string tokenRight = "/ws?token=" + token;
    const std::vector<bodyCase> cases = {
        {"Content-Length", tokenRight, {{"Content-Length", std::to_string(frame.size())}}, frame,
         "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n"},
        {"chunked", tokenRight, {{"Transfer-Encoding", "chunked"}}, chunkSize.str() + "\r\n" + frame + "\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n"},
        // The token is still looked at first.
        {"wrong token", "/ws?token=nope", {{"Content-Length", std::to_string(frame.size())}}, frame,
         "HTTP/1.1 403 Forbidden\r\n", "forbidden\n"},
    };
    serverProcess server({"-shell", "sh", "-token", token});
    const std::string last = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawConnection connection(server.port());
        ASSERT_TRUE(connection.send(handshakeRequest(server.port(), "GET", c.target, c.changes)));
        // The pause: the server has read the head and sleeps; an answer it gave at once is here.
        ASSERT_TRUE(eventually([&] {
            auto end = serverEndOf(connection.socket().native_handle());
            return end && end->unread == 0 && processState(server.pid()) == 'S';
        }));
        auto seen = readFor(connection, "\r\n\r\n", 1ms);
        ASSERT_TRUE(connection.send(c.body));
        seen += readFor(connection, "\r\n\r\n" + c.text, 5s);
        EXPECT_TRUE(seen.starts_with(c.status) && seen.ends_with("\r\n\r\n" + c.text)) << seen;
        if (c.status.find(" 400 ") != std::string::npos) {
            EXPECT_NE(seen.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << seen;
        }
        // The body was read as a body: the request after it is answered.
        ASSERT_TRUE(connection.send(last));
        auto rest = connection.readUntilClosed();
        ASSERT_TRUE(rest) << "the connection stayed open";
        EXPECT_TRUE(rest->starts_with("HTTP/1.1 200 OK\r\n") && rest->ends_with("\r\n\r\nok")) << *rest;
        EXPECT_EQ((seen + *rest).find(marker), std::string::npos) << "the body ran in a shell";
        EXPECT_TRUE(childrenOf(server.pid()).empty()) << "a shell was started";
    }
}

// The request is one that would be accepted by itself, so the frame behind it is the only reason
// for the close.
TEST(Handshake, BytesSentBeforeTheAnswerCloseTheConnection) {
    serverProcess server({"-shell", "cat", "-token", token});
    rawConnection connection(server.port());
    // A masked text frame "hi", in the same write as the request.
    const std::string frame("\x81\x82\x00\x00\x00\x00hi", 8);
    // Joined into one string so that both go out in one send; sent apart, the frame could arrive
    // after the answer, where it is allowed.
    ASSERT_TRUE(connection.send(handshakeRequest(server.port(), "GET", "/ws?token=" + token, {}) + frame));
    // An empty string means closed without a single byte, not even a refusal. A connection that
    // stayed open gives no value, which does not equal "".
    EXPECT_EQ(connection.readUntilClosed(), "");
    EXPECT_TRUE(childrenOf(server.pid()).empty());
}

} // namespace

} // namespace handshakeTest
