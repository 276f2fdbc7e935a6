#pragma once

#include "http/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevalo {

// Builds the answer to a request from the request alone.
using plainHandler = std::function<httpResponse(const httpRequest&)>;

// A handler that takes the connection over. refuse answers the requests it will not
// take; for any other, takeOver owns the socket and the bytes read past the request.
struct upgradeHandler {
    std::function<std::optional<httpResponse>(const httpRequest&)> refuse;
    std::function<boost::asio::awaitable<void>(
        httpRequest, boost::asio::ip::tcp::socket, boost::beast::flat_buffer)> takeOver;
};

using handler = std::variant<plainHandler, upgradeHandler>;

// A pattern ending in "/" matches every path below it; any other matches itself only.
struct route {
    std::string pattern;
    handler target;
};

class router {
public:
    explicit router(std::vector<route> routes);

    // The handler for a request, or the answer routing gives itself: 400 for a target
    // it cannot read, 301 to the canonical path, 404 where no pattern matches.
    std::variant<httpResponse, const handler*> dispatch(const httpRequest& request) const;

private:
    std::vector<route> routes_;
};

} // namespace brevalo
