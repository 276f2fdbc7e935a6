#pragma once

#include "http/path.hpp"
#include "http/types.hpp"
#include "io/nothrow_awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace brevalo {

// A connection's new owner: it takes over the socket, and the bytes read past the request.
using connectionOwner =
    std::function<boost::asio::awaitable<void>(tcpSocket, boost::beast::flat_buffer)>;

// What a request gets: an answer, or a new owner for its connection.
using outcome = std::variant<httpResponse, connectionOwner>;

// Serves a request, given its header and its target as routing read it.
using handler = std::function<outcome(const httpRequest&, const requestTarget&)>;

// A pattern ending in "/" matches every path below it; any other matches itself only.
struct route {
    std::string pattern;
    handler serve;
};

class router {
public:
    explicit router(std::vector<route> routes);

    // The outcome of a request: routing's own answer where it gives one (200 with no body for
    // OPTIONS *, 400 for a target it cannot read, 301 to the canonical path, 404 where no
    // pattern matches), else that of the handler whose pattern matches.
    outcome dispatch(const httpRequest& request) const;

private:
    std::vector<route> routes_;
};

} // namespace brevalo
