#include "http/connection.hpp"

#include "http/reply.hpp"
#include "http/waiting_connections.hpp"
#include "io/failure_report.hpp"
#include "io/graceful_close.hpp"
#include "io/nothrow_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/result.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <ctime>
#include <optional>

namespace brevalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;
using waitingFor = waitingConnections::waitingFor;

namespace {

// What a read asks for is rounded up to this, so that a header that trickles in a few bytes
// at a time is not copied to a new buffer on every read.
constexpr std::size_t readStep = 1024;

using headerParser = http::request_parser<http::empty_body>;

bool isMalformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The refusal that a request's failed read gets, if any: the others end the connection as it is.
std::optional<http::status> refusalFor(const error_code& ec) {
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (isMalformed(ec)) return http::status::bad_request;
    return std::nullopt;
}

// Whether a request says it has a body but not where the body ends (RFC 9112 §6.3): with
// Transfer-Encoding, only chunked, applied last and once, tells the length, and Beast reads
// any other as no body at all. What follows could then be taken for the next request.
bool bodyLengthUnknown(const headerParser& parser) {
    return parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked();
}

bool hasTooManyFields(const http::fields& fields) {
    std::size_t count = 0;
    return std::any_of(fields.begin(), fields.end(), [&](const auto&) { return ++count > fieldLimit; });
}

// A body that is read and dropped: request bodies are never used.
struct droppedBody {
    struct value_type {};

    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

// Lets the buffer go when it holds nothing, and trims it to what it holds when that is at
// most half of it: what is left is the start of what comes next.
void release(beast::flat_buffer& buffer) {
    if (buffer.size() <= buffer.capacity() / 2) buffer.shrink_to_fit();
}

// Room for n more bytes. A flat_buffer that fills up doubles; under a cap on its capacity it
// grows by what is asked, so that a buffer holds about what it was sent.
beast::flat_buffer::mutable_buffers_type room(beast::flat_buffer& buffer, std::size_t n) {
    auto cap = buffer.max_size();
    buffer.max_size(buffer.size() + n);
    auto space = buffer.prepare(n);
    buffer.max_size(cap);
    return space;
}

// Feeds the parser what the client sends until it has a request's header, or with `whole`,
// the rest of the request. It waits for the client before it makes room, and then makes room
// for what has arrived: an idle connection holds no buffer, and a header that trickles in
// holds about its own size. Beast parses a header, a chunk's size line and a trailer only once
// each is whole, and drops a body as it comes, so what waits unparsed is what the limits
// bound: a header and a trailer alike. Beast's own limit is on a header alone, and the fields
// it has parsed take more memory than their text. Until the request has come, the connection
// counts among those the server lets go of when it runs short of descriptors.
template <class Parser>
asio::awaitable<result<void>> readRequest(tcpSocket& socket, beast::flat_buffer& buffer, Parser& parser,
                                          bool whole, waitingConnections& waiting) {
    waitingConnections::member member(waiting, socket, waitingFor::request);
    // A header counts whole: Beast parses its request line before the rest has come.
    std::size_t counted = 0;
    for (;;) {
        if (buffer.size() != 0) {
            error_code ec;
            auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!whole) counted += used;
            if (hasTooManyFields(parser.get())) co_return http::error::header_limit;
            if (ec && ec != http::error::need_more) co_return ec;
            if (whole ? parser.is_done() : parser.is_header_done()) co_return result<void>{};
            if (counted + buffer.size() >= headerLimit) co_return http::error::header_limit;
        }
        auto [waited] = co_await socket.async_wait(tcpSocket::wait_read);
        if (waited) co_return waited;
        error_code ignored;
        auto ready = std::max<std::size_t>(socket.available(ignored), 1);
        auto spare = buffer.capacity() - buffer.size();
        auto wanted = ready <= spare ? spare : (ready + readStep - 1) / readStep * readStep;
        auto [failed, n] = co_await socket.async_read_some(room(buffer, std::min(wanted, headerLimit - counted - buffer.size())));
        buffer.commit(n);
        if (failed == asio::error::eof) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (failed) co_return failed;
    }
}

// Reads the request's body and drops it, so that the next request can be read. The request
// has had its answer: while its body comes, however slowly, nothing of its header is kept.
asio::awaitable<result<void>> discardBody(tcpSocket& socket, beast::flat_buffer& buffer, headerParser& header,
                                          waitingConnections& waiting) {
    if (header.is_done()) co_return result<void>{};
    if (beast::iequals(header.get()[http::field::expect], "100-continue")) {
        waitingConnections::member member(waiting, socket, waitingFor::reader);
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(goOn));
        if (ec) co_return ec;
    }
    http::request_parser<droppedBody> body{std::move(header)};
    body.body_limit(boost::none);
    body.eager(true);
    body.get() = {};
    release(buffer);
    co_return co_await readRequest(socket, buffer, body, true, waiting);
}

// Writes a response with a Date header and its Content-Length, the header alone when the
// request was HEAD.
asio::awaitable<result<void>> writeResponse(tcpSocket& socket, httpResponse& response, bool headOnly) {
    response.set(http::field::date, httpDate(std::time(nullptr)));
    response.prepare_payload();
    http::response_serializer<http::string_body> serializer{response};
    auto [ec, n] = headOnly
        ? co_await http::async_write_header(socket, serializer)
        : co_await http::async_write(socket, serializer);
    if (ec) co_return ec;
    co_return result<void>{};
}

// Writes an answer whole. Until it has gone out, the connection counts among those the
// server may let go of: a client that does not read could hold it forever.
asio::awaitable<result<void>> deliver(tcpSocket& socket, httpResponse& response, bool headOnly,
                                      waitingConnections& waiting) {
    waitingConnections::member member(waiting, socket, waitingFor::reader);
    co_return co_await writeResponse(socket, response, headOnly);
}

// Ends a connection once its last answer has gone, as closeGracefully does. Meanwhile it counts
// among those the server may let go of: a client that neither reads nor closes could otherwise
// hold it while it lingers, and many such clients every descriptor.
asio::awaitable<void> finish(tcpSocket& socket, waitingConnections& waiting) {
    waitingConnections::member member(waiting, socket, waitingFor::close);
    co_await closeGracefully(socket);
}

// Whether a Host field's value is a host, with a port or without: an authority without user
// information (RFC 9112 §3.2), or empty, as for a target that has none.
bool isHost(std::string_view value) {
    auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

// What routing and the handler make of a request.
outcome answer(const router& routes, const httpRequest& request) {
    // An HTTP/1.1 request names its host, and no request names two, or one that is not a host
    // (RFC 9112 §3.2).
    auto hostRefusal = [](std::string_view text) {
        auto res = errorReply(http::status::bad_request, text);
        res.keep_alive(false);
        return res;
    };
    const auto hosts = request.count(http::field::host);
    if (hosts == 0 && request.version() >= 11) return hostRefusal("400 Bad Request: missing required Host header");
    if (hosts > 1) return hostRefusal("400 Bad Request: more than one Host header");
    if (hosts == 1 && !isHost(request[http::field::host])) return hostRefusal("400 Bad Request: malformed Host header");
    return routes.dispatch(request);
}

// Serves requests until the connection ends or is taken over. Gives the status of the
// refusal that is to end it, if any; the request it refuses is gone by then.
asio::awaitable<std::optional<http::status>> serveRequests(tcpSocket& socket, const router& routes,
                                                           waitingConnections& waiting) {
    beast::flat_buffer buffer;
    for (;;) {
        // Between requests the buffer keeps what the client has sent of the next ones.
        release(buffer);
        headerParser parser;
        parser.header_limit(headerLimit);
        auto header = co_await readRequest(socket, buffer, parser, false, waiting);
        if (!header) co_return refusalFor(header.error());
        if (bodyLengthUnknown(parser)) co_return http::status::bad_request;

        auto routed = answer(routes, parser.get());
        if (auto* owner = std::get_if<connectionOwner>(&routed)) {
            // The new owner runs as a task of its own, so this one's frame goes now. Its failure
            // names the path that took the connection over, never the query, which may hold a
            // token.
            auto path = std::string(parser.get().target().substr(0, parser.get().target().find('?')));
            asio::co_spawn(co_await asio::this_coro::executor, (*owner)(std::move(socket), std::move(buffer)),
                           reportedAs("a connection to " + path));
            co_return std::nullopt;
        }
        auto& response = std::get<httpResponse>(routed);
        // An answer that ends the connection says so itself. Transfer-Encoding is not
        // HTTP/1.0: such a request's framing is faulty, and it ends its connection once it has
        // its answer (RFC 9112 §6.1).
        const bool faultyFraming =
            parser.get().version() < 11 && parser.get().count(http::field::transfer_encoding) != 0;
        const bool keepAlive = parser.get().keep_alive() && response.keep_alive() && !faultyFraming;
        const bool head = parser.get().method() == http::verb::head;

        auto body = co_await discardBody(socket, buffer, parser, waiting);
        if (!body) co_return refusalFor(body.error());

        response.keep_alive(keepAlive);
        if (!co_await deliver(socket, response, head, waiting)) co_return std::nullopt;
        if (!keepAlive) {
            co_await finish(socket, waiting);
            co_return std::nullopt;
        }
    }
}

} // namespace

asio::awaitable<void> serveConnection(tcpSocket socket, const router& routes, waitingConnections& waiting) {
    auto refusal = co_await serveRequests(socket, routes, waiting);
    if (!refusal) co_return;
    auto res = errorReply(*refusal, http::obsolete_reason(*refusal));
    res.keep_alive(false);
    if (co_await deliver(socket, res, false, waiting)) co_await finish(socket, waiting);
}

} // namespace brevalo
