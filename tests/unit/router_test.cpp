#include "http/reply.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevalo {
namespace {

namespace http = boost::beast::http;

// A handler that names itself in its answer, whose body is the target it was handed.
handler named(std::string name) {
    return [name](const httpRequest&, const requestTarget& target) {
        auto res = textReply(http::status::ok, target.path + " ? " + target.rawQuery);
        res.set("X-Handler", name);
        return res;
    };
}

// What the router makes of a target: the name of the handler it picks, or its own answer.
struct routed {
    std::string handler; // empty when the router answered
    httpResponse response;
};

// Works only for routes that answer with a response: std::get throws std::bad_variant_access if
// the outcome holds a connectionOwner. The 11 is Beast's number for HTTP/1.1.
routed dispatch(const router& r, const std::string& target, http::verb method = http::verb::get) {
    auto response = std::get<httpResponse>(r.dispatch(httpRequest{method, target, 11}));
    return {std::string(response["X-Handler"]), response};
}

// "/" picks up whatever no closer pattern takes. "/static/" ends in a slash and stands for the
// paths below it too, while "/health" and "/ws" match only exactly.
const router routes({
    {"/", named("root")},
    {"/health", named("health")},
    {"/ws", named("ws")},
    {"/static/", named("static")},
});

// "/health/" and "/healthz" fall to root because a pattern without a final slash covers nothing
// beyond itself. "%65" is "e", so "/h%65alth" reaches health only if the path is decoded before
// matching.
TEST(Router, PicksTheLongestMatchingPattern) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "root"},
        {"/?x=1", "root"},
        {"/x", "root"},
        {"/index.html", "root"},
        {"/health", "health"},
        {"/health?verbose", "health"},
        {"/health/", "root"},
        {"/healthz", "root"},
        {"/ws", "ws"},
        {"/ws?token=abc", "ws"},
        {"/ws/", "root"},
        {"/static/", "static"},
        {"/static/a/b", "static"},
        {"/staticx", "root"},
        {"http://example.com/health", "health"},
        {"/h%65alth", "health"},
    };
    for (const auto& [target, want] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(dispatch(routes, target).handler, want);
    }
}

// The path arrives decoded but the query stays raw, so "%2F", "+" and "%20" after the "?" must
// survive unchanged for the handler to parse.
TEST(Router, HandsOnTheTargetAsItReadIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/health", "/health ? "},
        {"/h%65alth?a=%2F&b", "/health ? a=%2F&b"},
        {"/ws?token=a+b%20c", "/ws ? token=a+b%20c"},
        {"http://example.com/ws?token=x", "/ws ? token=x"},
        {"/static/a%20b", "/static/a b ? "},
    };
    for (const auto& [target, handed] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(dispatch(routes, target).response.body(), handed);
    }
}

TEST(Router, PassesATakeOverOn) {
    const router takes({{"/ws", [](const httpRequest&, const requestTarget&) -> outcome {
                             return [](brevalo::tcpSocket, boost::beast::flat_buffer) -> boost::asio::awaitable<void> {
                                 co_return;
                             };
                         }}});
    EXPECT_TRUE(std::holds_alternative<connectionOwner>(takes.dispatch(httpRequest{http::verb::get, "/ws", 11})));
    auto notFound = takes.dispatch(httpRequest{http::verb::get, "/ws/", 11});
    ASSERT_TRUE(std::holds_alternative<httpResponse>(notFound));
    EXPECT_EQ(std::get<httpResponse>(notFound).result(), http::status::not_found);
}

TEST(Router, TakesAnyMethod) {
    for (auto method : {http::verb::get, http::verb::post, http::verb::head, http::verb::delete_, http::verb::options}) {
        SCOPED_TRACE(http::to_string(method));
        EXPECT_EQ(dispatch(routes, "/health", method).handler, "health");
    }
}

TEST(Router, AnswersNotFoundWhenNothingMatches) {
    const router exactOnly({{"/health", named("health")}});
    for (std::string target : {"/", "/x", "/health/", "/healt"}) {
        SCOPED_TRACE(target);
        auto got = dispatch(exactOnly, target);
        ASSERT_EQ(got.handler, "");
        EXPECT_EQ(got.response.result(), http::status::not_found);
        EXPECT_EQ(got.response.body(), "404 page not found\n");
        EXPECT_EQ(got.response[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(got.response["X-Content-Type-Options"], "nosniff");
    }
}

// Cleaning comes before matching, otherwise "/x/../health" would go to root. A final slash is kept
// ("/a//b//" gives "/a/b/"), and an empty query loses its "?". "/x/..//a%3Fb" decodes and cleans
// to "/a?b", whose "?" must be escaped again or it would start a query.
TEST(Router, RedirectsToTheCleanedPathWithTheQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/../health", "/health"},
        {"/x/../health?a=1&b=%2F", "/health?a=1&b=%2F"},
        {"/x/../health?", "/health"},
        {"//health", "/health"},
        {"/health/.", "/health"},
        {"/./", "/"},
        {"/..?q", "/?q"},
        {"/a/./b/", "/a/b/"},
        {"/a//b//", "/a/b/"},
        {"/static/../ws?token=t", "/ws?token=t"},
        {"/x/%2E%2E/health", "/health"},
        // The Location is a path again, escaped where the decoded one needs it.
        {"/a%20b/../c%20d", "/c%20d"},
        {"/x/..//a%3Fb", "/a%3Fb"},
        {"http://example.com/a/../b?c", "/b?c"},
    };
    for (const auto& [target, location] : cases) {
        SCOPED_TRACE(target);
        for (auto method : {http::verb::get, http::verb::post}) {
            auto got = dispatch(routes, target, method);
            ASSERT_EQ(got.handler, "");
            EXPECT_EQ(got.response.result(), http::status::moved_permanently);
            EXPECT_EQ(got.response[http::field::location], location);
        }
    }
}

// These are an empty target, two that do not begin with a slash, an escape with non-hex digits,
// and one cut short after a single digit.
TEST(Router, RefusesATargetItCannotRead) {
    for (std::string target : {"", "*", "a/b", "/a%zz", "/x%2"}) {
        SCOPED_TRACE(target);
        auto got = dispatch(routes, target);
        ASSERT_EQ(got.handler, "");
        EXPECT_EQ(got.response.result(), http::status::bad_request);
    }
}

// OPTIONS * asks about the server as a whole (RFC 9110 9.3.7), not about a resource: it is
// answered, with nothing to say, where any other method with that target is refused.
TEST(Router, AnswersOptionsAboutTheServerAsAWhole) {
    auto got = dispatch(routes, "*", http::verb::options);
    EXPECT_EQ(got.handler, "");
    EXPECT_EQ(got.response.result(), http::status::ok);
    EXPECT_EQ(got.response.body(), "");
    EXPECT_TRUE(got.response.keep_alive());
    EXPECT_EQ(dispatch(routes, "/health", http::verb::options).handler, "health");
}

TEST(Reply, ErrorReplyIsPlainTextWithANewline) {
    auto res = errorReply(http::status::not_found, "404 page not found");
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(Reply, RedirectCarriesTheLocation) {
    auto res = redirectReply("/health?a=1");
    EXPECT_EQ(res.result(), http::status::moved_permanently);
    EXPECT_EQ(res[http::field::location], "/health?a=1");
}

// The second case is 4 days plus 3661 seconds, so 5 January at 01:01:01, which shows the zero
// padding; the last is the leap day of 2000.
TEST(Reply, HttpDateIsTheImfFixdate) {
    const std::vector<std::pair<std::time_t, std::string>> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {4 * 86400 + 3661, "Mon, 05 Jan 1970 01:01:01 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(httpDate(t), want) << t;
}

} // namespace
} // namespace brevalo
