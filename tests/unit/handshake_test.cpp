#include "ws/handshake.hpp"

#include "http/path.hpp"
#include "http/query.hpp"
#include "ws/sha1.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevalo {
namespace {

namespace http = boost::beast::http;

TEST(QueryValue, TakesTheFirstDecodedValue) {
    struct testCase {
        std::string query;
        std::string want;
    };
    const std::vector<testCase> cases = {
        {"token=abc", "abc"},
        {"a=1&token=abc&b=2", "abc"},
        {"token=abc&token=def", "abc"},
        {"token=&token=def", ""},
        {"token&token=def", ""},
        {"token=a+b%21%2B", "a b!+"},
        {"tok%65n=abc", "abc"},
        {"token=a=b", "a=b"},
        {"&&token=abc&", "abc"},
        // Pairs that do not decode are skipped, and so are those with a semicolon.
        {"token=%zz&token=ok", "ok"},
        {"token=a%2&token=ok", "ok"},
        {"tok%zzen=x&token=ok", "ok"},
        {"token=a;b&token=ok", "ok"},
        {"x=1;token=bad&token=ok", "ok"},
        {"token=%zz", ""},
        // Absent.
        {"", ""},
        {"x=1", ""},
        {"TOKEN=abc", ""},
        {"token+=abc", ""},
        {"xtoken=abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(queryValue(c.query, "token"), c.want);
    }
}

TEST(SameOriginCheck, ComparesTheOriginHostWithTheHostHeader) {
    struct testCase {
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool want;
    };
    const std::string host = "example.com:8022";
    const std::vector<testCase> cases = {
        {std::nullopt, host, true},
        {std::nullopt, std::nullopt, true},
        {"http://example.com:8022", host, true},
        {"https://example.com:8022", host, true},
        {"http://EXAMPLE.com:8022", "example.COM:8022", true},
        {"http://example.com:8022/some/path?q=1", host, true},
        {"http://user:secret@example.com:8022", host, true},
        {"http://[::1]:8022", "[::1]:8022", true},
        {"http://127.0.0.1:8022", "127.0.0.1:8022", true},
        {"http://example.com", "example.com", true},
        {"http://example.com", host, false},
        {"http://example.com:8023", host, false},
        {"http://example.com:8022", "example.com", false},
        {"http://other.example:8022", host, false},
        {"http://example.com.evil:8022", host, false},
        {"http://127.0.0.1:8022", "localhost:8022", false},
        {"http://example.com:8022", std::nullopt, false},
        {"null", host, false},
        {"", host, false},
        {"example.com:8022", host, false},
        {"//example.com:8022", host, false},
        {"http://exa mple.com:8022", host, false},
        {"http://[::1:8022", "[::1:8022", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(no origin)") + " / " + c.host.value_or("(no host)"));
        httpRequest request{http::verb::get, "/ws", 11};
        if (c.origin) request.set(http::field::origin, *c.origin);
        if (c.host) request.set(http::field::host, *c.host);
        EXPECT_EQ(sameOriginCheck(request), c.want);
    }
}

const std::string token = "s3cret";

// A handshake that passes every check.
httpRequest goodRequest() {
    httpRequest request{http::verb::get, "/ws?token=" + token, 11};
    request.set(http::field::host, "example.com:8022");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::origin, "http://example.com:8022");
    return request;
}

// The refusal for a request, with its query as routing reads it from the target.
std::optional<httpResponse> refuse(const httpRequest& request) {
    auto parsed = parseTarget(request.target());
    return refuseUpgrade(request, parsed ? parsed->rawQuery : "", token);
}

using change = std::function<void(httpRequest&)>;

change target(std::string t) {
    return [t](httpRequest& r) { r.target(t); };
}
change header(http::field name, std::string value) {
    return [name, value](httpRequest& r) { r.set(name, value); };
}
change without(http::field name) {
    return [name](httpRequest& r) { r.erase(name); };
}
change method(http::verb v) {
    return [v](httpRequest& r) { r.method(v); };
}
change also(http::field name, std::string value) {
    return [name, value](httpRequest& r) { r.insert(name, value); };
}

TEST(RefuseUpgrade, ChecksInOrder) {
    struct testCase {
        std::string name;
        std::vector<change> changes;
        int status; // 0: passes
    };
    const auto key = http::field::sec_websocket_key;
    const auto version = http::field::sec_websocket_version;
    const std::vector<testCase> cases = {
        {"good", {}, 0},
        {"no origin", {without(http::field::origin)}, 0},
        {"token escaped", {target("/ws?x=1&token=s3c%72et")}, 0},
        {"first token right", {target("/ws?token=s3cret&token=wrong")}, 0},
        {"header lists", {header(http::field::connection, "keep-alive, Upgrade"), header(http::field::upgrade, "h2c,  WebSocket "),
                          header(version, "8, 13")}, 0},
        {"lists across headers", {header(http::field::connection, "keep-alive"), also(http::field::connection, "upgrade")}, 0},
        {"lower-case upgrade", {header(http::field::connection, "upgrade")}, 0},
        {"key with + and /", {header(key, "+/+/+/+/+/+/+/+/+/+/+w==")}, 0},

        // The token comes first, before anything of the handshake is looked at.
        {"no token, plain GET", {target("/ws"), without(http::field::connection), without(http::field::upgrade),
                                 without(version), without(key)}, 403},
        {"no token", {target("/ws")}, 403},
        {"empty token", {target("/ws?token=")}, 403},
        {"wrong token", {target("/ws?token=wrong")}, 403},
        {"token prefix", {target("/ws?token=s3cre")}, 403},
        {"token longer", {target("/ws?token=s3crett")}, 403},
        {"token case", {target("/ws?token=S3CRET")}, 403},
        {"first token wrong", {target("/ws?token=wrong&token=s3cret")}, 403},
        {"wrong token, POST", {target("/ws?token=x"), method(http::verb::post)}, 403},
        {"wrong token, foreign origin", {target("/ws?token=x"), header(http::field::origin, "http://evil")}, 403},

        // Then the handshake, in the order of its checks.
        {"right token, plain GET", {without(http::field::connection), without(http::field::upgrade), without(version),
                                    without(key)}, 400},
        {"no Connection", {without(http::field::connection)}, 400},
        {"Connection without upgrade", {header(http::field::connection, "keep-alive")}, 400},
        {"Connection upgrades", {header(http::field::connection, "upgrades")}, 400},
        {"no Connection, POST", {without(http::field::connection), method(http::verb::post)}, 400},
        {"no Upgrade", {without(http::field::upgrade)}, 400},
        {"Upgrade h2c", {header(http::field::upgrade, "h2c")}, 400},
        {"no Upgrade, POST", {without(http::field::upgrade), method(http::verb::post)}, 400},
        {"POST", {method(http::verb::post)}, 405},
        {"HEAD", {method(http::verb::head)}, 405},
        {"POST, wrong version", {method(http::verb::post), header(version, "12")}, 405},
        {"no version", {without(version)}, 400},
        {"version 12", {header(version, "12")}, 400},
        {"version 130", {header(version, "130")}, 400},
        {"wrong version, foreign origin", {header(version, "8"), header(http::field::origin, "http://evil")}, 400},
        {"foreign origin", {header(http::field::origin, "http://evil.example:8022")}, 403},
        {"other port", {header(http::field::origin, "http://example.com:9000")}, 403},
        {"null origin", {header(http::field::origin, "null")}, 403},
        {"foreign origin, no key", {header(http::field::origin, "http://evil"), without(key)}, 403},
        {"no key", {without(key)}, 400},
        {"empty key", {header(key, "")}, 400},
        {"key too short", {header(key, "dGhlIHNhbXBsZQ==")}, 400},
        {"key of 15 bytes", {header(key, std::string(20, 'A'))}, 400},
        {"key of 17 bytes", {header(key, std::string(23, 'A') + "=")}, 400},
        {"key of 18 bytes", {header(key, std::string(24, 'A'))}, 400},
        {"key unpadded", {header(key, "dGhlIHNhbXBsZSBub25jZQ")}, 400},
        {"key not base64", {header(key, "dGhlIHNhbXBsZSBub25j*Q==")}, 400},
        {"key url-safe alphabet", {header(key, "dGhlIHNhbXBsZSBub25j-Q==")}, 400},
        {"key with space", {header(key, "dGhlIHNhbX zZSBub25jZQ==")}, 400},
        // Last, a head that announces a body: nothing may follow a handshake but frames.
        {"Content-Length 0", {header(http::field::content_length, "0")}, 0},
        {"Content-Length", {header(http::field::content_length, "5")}, 400},
        {"Content-Length 10", {header(http::field::content_length, "10")}, 400},
        {"chunked", {header(http::field::transfer_encoding, "chunked")}, 400},
        {"wrong token, a body", {target("/ws?token=x"), header(http::field::content_length, "5")}, 403},
        {"POST, a body", {method(http::verb::post), header(http::field::content_length, "5")}, 405},
        {"no key, a body", {without(key), header(http::field::content_length, "5")}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = goodRequest();
        for (const auto& apply : c.changes) apply(request);
        auto refusal = refuse(request);
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << refusal->result_int();
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->result_int(), c.status);
    }
}

TEST(RefuseUpgrade, WrongTokenIsForbiddenAsPlainText) {
    httpRequest request{http::verb::get, "/ws?token=nope", 11};
    auto refusal = refuse(request);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->result(), http::status::forbidden);
    EXPECT_EQ(refusal->body(), "forbidden\n");
    EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*refusal)["X-Content-Type-Options"], "nosniff");
    // Not a handshake refusal: the handshake was never looked at.
    EXPECT_EQ(refusal->count(http::field::sec_websocket_version), 0u);
}

TEST(RefuseUpgrade, HandshakeRefusalsCarryVersionAndReason) {
    struct testCase {
        change apply;
        std::string body;
    };
    const std::vector<testCase> cases = {
        {without(http::field::upgrade), "Bad Request\n"},
        {method(http::verb::put), "Method Not Allowed\n"},
        {header(http::field::origin, "http://evil"), "Forbidden\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = goodRequest();
        c.apply(request);
        auto refusal = refuse(request);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->body(), c.body);
        EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ((*refusal)["X-Content-Type-Options"], "nosniff");
        auto version = refusal->find(http::field::sec_websocket_version);
        ASSERT_NE(version, refusal->end());
        EXPECT_EQ(version->name_string(), "Sec-Websocket-Version");
        EXPECT_EQ(version->value(), "13");
    }
}

// The answer is the same bytes whatever else the client sent: no subprotocol and no extension,
// whatever it asked for; the accept key is the RFC's own example's.
TEST(UpgradeAnswer, AcceptsTheKeyAndOffersNothingElse) {
    auto request = goodRequest();
    request.set(http::field::connection, "keep-alive, Upgrade");
    request.set(http::field::sec_websocket_extensions, "permessage-deflate");
    request.set(http::field::sec_websocket_protocol, "chat");
    EXPECT_EQ(upgradeAnswer(request), "HTTP/1.1 101 Switching Protocols\r\n"
                                      "Upgrade: websocket\r\n"
                                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                      "Connection: Upgrade\r\n"
                                      "\r\n");
}

std::string hex(const std::array<std::uint8_t, 20>& digest) {
    std::string out;
    for (auto byte : digest) out += "0123456789abcdef"[byte >> 4], out += "0123456789abcdef"[byte & 0xf];
    return out;
}

// FIPS 180-2's examples and the lengths around a block's padding: 55 bytes pad in one block,
// 56 need two, 64 fill one exactly.
TEST(Sha1, MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [text, digest] : cases) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(hex(sha1(text)), digest);
    }
}

TEST(AcceptKey, IsTheBase64OfTheKeyedDigest) {
    // RFC 6455 1.3's example, and one whose digest's last byte is not zero.
    EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(acceptKey("x3JJHMbDL1EzLkh9GBhXDw=="), "HSmrc0sMlYUkAGmm5OPpG2HaGWk=");
}

} // namespace
} // namespace brevalo
