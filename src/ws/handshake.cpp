#include "ws/handshake.hpp"

#include "http/query.hpp"
#include "http/reply.hpp"
#include "ws/sha1.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>

namespace brevalo {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Compares a secret in time that does not depend on where the first difference lies.
bool sameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether any of the request's headers of that name lists token, comma-separated.
bool listsToken(const httpRequest& request, http::field name, std::string_view token) {
    auto [first, last] = request.equal_range(name);
    for (auto header = first; header != last; ++header) {
        std::string_view list = header->value();
        for (std::size_t start = 0; start <= list.size();) {
            auto comma = std::min(list.find(',', start), list.size());
            if (beast::iequals(trim(list.substr(start, comma - start)), token)) return true;
            start = comma + 1;
        }
    }
    return false;
}

// Padded standard Base64 of exactly 16 bytes: 22 digits and "==". Like most decoders,
// this does not insist that the unused low bits of the last digit are zero.
bool isChallengeKey(std::string_view key) {
    auto isDigit = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, isDigit);
}

// Whether the request's head says a body follows. The parser has made sure that every
// Content-Length holds the same decimal number, so any digit but 0 means a body.
bool announcesBody(const httpRequest& request) {
    return request.count(http::field::transfer_encoding) != 0 ||
           request[http::field::content_length].find_first_of("123456789") != std::string_view::npos;
}

httpResponse handshakeRefusal(http::status status) {
    auto res = errorReply(status, http::obsolete_reason(status));
    res.set("Sec-Websocket-Version", "13");
    return res;
}

} // namespace

bool sameOriginCheck(const httpRequest& request) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    auto url = boost::urls::parse_uri(origin->value());
    if (!url || !url->has_authority()) return false;
    return beast::iequals(url->encoded_host_and_port(), request[http::field::host]);
}

std::optional<httpResponse> refuseUpgrade(const httpRequest& request, std::string_view rawQuery, std::string_view token) {
    if (!sameSecret(queryValue(rawQuery, "token"), token)) return errorReply(http::status::forbidden, "forbidden");

    if (!listsToken(request, http::field::connection, "upgrade")) return handshakeRefusal(http::status::bad_request);
    if (!listsToken(request, http::field::upgrade, "websocket")) return handshakeRefusal(http::status::bad_request);
    if (request.method() != http::verb::get) return handshakeRefusal(http::status::method_not_allowed);
    if (!listsToken(request, http::field::sec_websocket_version, "13")) return handshakeRefusal(http::status::bad_request);
    if (!sameOriginCheck(request)) return handshakeRefusal(http::status::forbidden);
    if (!isChallengeKey(request[http::field::sec_websocket_key])) return handshakeRefusal(http::status::bad_request);
    // A client sends nothing after its handshake until it has the answer (RFC 6455 §4.1), and
    // after an upgrade every byte is read as a frame: a body would become the client's input.
    if (announcesBody(request)) return handshakeRefusal(http::status::bad_request);
    return std::nullopt;
}

std::string acceptKey(std::string_view challengeKey) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string keyed(challengeKey);
    keyed += guid;
    const auto digest = sha1(keyed);
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // 20 bytes: six groups of three, then two bytes and one "=".
    for (std::size_t at = 0; at < digest.size(); at += 3) {
        const std::size_t left = std::min<std::size_t>(3, digest.size() - at);
        std::uint32_t group = std::uint32_t{digest[at]} << 16;
        if (left > 1) group |= std::uint32_t{digest[at + 1]} << 8;
        if (left > 2) group |= digest[at + 2];
        for (std::size_t i = 0; i < 4; ++i) encoded += i <= left ? digits[(group >> (18 - 6 * i)) & 0x3f] : '=';
    }
    return encoded;
}

// Written as Beast wrote it before the layer was ours, but for "Upgrade" with its capital, as
// in the RFC's example; browsers take either.
std::string upgradeAnswer(const httpRequest& request) {
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Sec-WebSocket-Accept: " + acceptKey(request[http::field::sec_websocket_key]) + "\r\n"
           "Connection: Upgrade\r\n"
           "\r\n";
}

} // namespace brevalo
