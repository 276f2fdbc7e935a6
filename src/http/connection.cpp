#include "http/connection.hpp"

#include "http/graceful_close.hpp"
#include "http/reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace brevalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// Generous enough for any real client; a larger header is refused with 431.
constexpr std::uint32_t headerLimit = 1 << 20;

bool isMalformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Reads the request's body and drops it, so that the next request can be read.
asio::awaitable<error_code> discardBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                        http::request_parser<http::empty_body>& header) {
    if (header.is_done()) co_return error_code{};
    if (beast::iequals(header.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(goOn), token);
        if (ec) co_return ec;
    }
    http::request_parser<http::buffer_body> body{std::move(header)};
    body.body_limit(boost::none);
    char scratch[16 * 1024];
    while (!body.is_done()) {
        body.get().body().data = scratch;
        body.get().body().size = sizeof scratch;
        auto [ec, n] = co_await http::async_read(socket, buffer, body, token);
        if (ec && ec != http::error::need_buffer) co_return ec;
    }
    co_return error_code{};
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> refuse(tcp::socket& socket, http::status status) {
    auto res = errorReply(status, http::obsolete_reason(status));
    res.keep_alive(false);
    if (!co_await writeResponse(socket, res, false)) co_await closeGracefully(socket);
}

// What routing and the handler make of a request.
outcome answer(const router& routes, const httpRequest& request) {
    if (request.version() >= 11 && request.find(http::field::host) == request.end()) {
        auto res = errorReply(http::status::bad_request, "400 Bad Request: missing required Host header");
        res.keep_alive(false);
        return res;
    }
    return routes.dispatch(request);
}

} // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const router& routes) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(headerLimit);
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, token);
        if (ec == http::error::header_limit) co_return co_await refuse(socket, http::status::request_header_fields_too_large);
        if (isMalformed(ec)) co_return co_await refuse(socket, http::status::bad_request);
        if (ec) co_return;

        auto result = answer(routes, parser.get());
        if (auto* owner = std::get_if<takeOver>(&result)) {
            // The new owner runs as a task of its own, so this one's frame goes now.
            asio::co_spawn(co_await asio::this_coro::executor, (*owner)(std::move(socket), std::move(buffer)),
                           [](std::exception_ptr) {});
            co_return;
        }
        auto& response = std::get<httpResponse>(result);
        // An answer that ends the connection says so itself.
        const bool keepAlive = parser.get().keep_alive() && response.keep_alive();
        const bool head = parser.get().method() == http::verb::head;

        ec = co_await discardBody(socket, buffer, parser);
        if (isMalformed(ec)) co_return co_await refuse(socket, http::status::bad_request);
        if (ec) co_return;

        response.keep_alive(keepAlive);
        if (co_await writeResponse(socket, response, head)) co_return;
        if (!keepAlive) co_return co_await closeGracefully(socket);
    }
}

} // namespace brevalo
