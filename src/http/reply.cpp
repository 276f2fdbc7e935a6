/*
 * Builds complete HTTP/1.1 response values for callers to adjust or send, errorReply on top of
 * textReply, and formats times for headers.
 */
#include "http/reply.hpp"

#include <ctime>

namespace brevalo {

namespace http = boost::beast::http;

httpResponse textReply(http::status status, std::string body) {
    httpResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

httpResponse errorReply(http::status status, std::string_view text) {
    auto res = textReply(status, std::string(text) + "\n");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
}

httpResponse redirectReply(std::string location) {
    httpResponse res{http::status::moved_permanently, 11};
    res.set(http::field::location, std::move(location));
    return res;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    // Day and month names follow the process's C locale, so they are the English ones HTTP wants
    // only while that stays "C". The text takes 29 of the 64 bytes for a four-digit year.
    auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

} // namespace brevalo
