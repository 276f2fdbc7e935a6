// The HTTP server of the real binary, spoken to by hand: health, routing of odd paths, and
// how connections behave.
#include "clients.hpp"
#include "http/connection.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

using namespace brevalo::test;
namespace http = boost::beast::http;

namespace httpTest { // this file's own: the tests are also built together, as one source

namespace {

std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string header(const http::response<http::string_body>& res, http::field name) {
    return std::string(res[name]);
}

bool isHttpDate(const std::string& text) {
    return std::regex_match(text, std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT"));
}

// One server for a whole suite: these tests only read from it.
class httpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<serverProcess>(); }
    static void TearDownTestSuite() { server_.reset(); }
    static int port() { return server_->port(); }
    static pid_t pid() { return server_->pid(); }

    // Whether a fresh connection still gets "ok" from /health.
    static bool stillServes() {
        auto res = httpRequest(port(), "GET", "/health");
        return res && res->result_int() == 200 && res->body() == "ok";
    }

private:
    static inline std::unique_ptr<serverProcess> server_;
};

class HttpHealth : public httpServer {};
class HttpPaths : public httpServer {};
class HttpConnection : public httpServer {};

} // namespace

TEST_F(HttpHealth, EveryMethodGetsOk) {
    const std::string methods[] = {
        request("GET", "/health"),
        request("POST", "/health", "Content-Length: 5\r\n") + "hello",
        request("PUT", "/health", "Content-Length: 0\r\n"),
        request("DELETE", "/health"),
        request("OPTIONS", "/health"),
        request("GET", "/health?probe=1"),
    };
    for (const auto& text : methods) {
        SCOPED_TRACE(text);
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(text));
        auto res = connection.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200);
        EXPECT_EQ(res->body(), "ok");
        EXPECT_EQ(header(*res, http::field::content_type), "text/plain; charset=utf-8");
        EXPECT_TRUE(isHttpDate(header(*res, http::field::date))) << header(*res, http::field::date);
    }
}

TEST_F(HttpHealth, HeadGivesTheLengthButNoBody) {
    rawConnection connection(port());
    ASSERT_TRUE(connection.send(request("HEAD", "/health")));
    auto head = connection.readResponse(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200);
    EXPECT_EQ(header(*head, http::field::content_length), "2");
    EXPECT_EQ(header(*head, http::field::content_type), "text/plain; charset=utf-8");
    // Any body bytes would now be read as the start of the next answer.
    ASSERT_TRUE(connection.send(request("GET", "/nothing-here")));
    auto next = connection.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 404);
}

TEST_F(HttpPaths, NotFoundAndRedirects) {
    struct pathCase {
        std::string target;
        int status;
        std::string location; // for 301
    };
    const pathCase cases[] = {
        {"/health/", 404, ""},
        {"/index.html", 404, ""},
        {"/nothing/here", 404, ""},
        {"/ws/", 404, ""},
        {"/x/../health", 301, "/health"},
        {"//health", 301, "/health"},
        {"/./health", 301, "/health"},
        {"/a/./b/?q=1", 301, "/a/b/?q=1"},
        {"/a//b", 301, "/a/b"},
        {"/a/b/..?x=1&y=%2F", 301, "/a?x=1&y=%2F"},
        {"/..", 301, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(request("GET", c.target)));
        auto res = connection.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), c.status);
        if (c.status == 301) {
            EXPECT_EQ(header(*res, http::field::location), c.location);
        } else {
            EXPECT_EQ(res->body(), "404 page not found\n");
            EXPECT_EQ(header(*res, http::field::content_type), "text/plain; charset=utf-8");
            EXPECT_EQ(res->at("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST_F(HttpConnection, KeepAliveServesSeveralRequests) {
    rawConnection connection(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send(request("GET", "/health")));
        auto res = connection.readResponse();
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->body(), "ok");
        EXPECT_TRUE(res->keep_alive());
    }
}

TEST_F(HttpConnection, PipelinedRequestsAreAnsweredInOrder) {
    rawConnection connection(port());
    ASSERT_TRUE(connection.send(request("GET", "/health") + request("GET", "/missing") +
                                request("GET", "//health") + request("HEAD", "/health")));
    auto first = connection.readResponse();
    auto second = connection.readResponse();
    auto third = connection.readResponse();
    auto fourth = connection.readResponse(5s, true);
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->result_int(), 200);
    EXPECT_EQ(second->result_int(), 404);
    EXPECT_EQ(third->result_int(), 301);
    EXPECT_EQ(fourth->result_int(), 200);
}

TEST_F(HttpConnection, RequestBodiesAreDiscarded) {
    const std::string big(1 << 20, 'b');
    const std::string bodies[] = {
        request("POST", "/health", "Content-Length: 11\r\n") + "GET / HTTP/",
        request("POST", "/missing", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n3\r\nGET\r\n0\r\n\r\n",
        request("PUT", "/health", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big,
    };
    for (const auto& text : bodies) {
        SCOPED_TRACE(text.substr(0, 80));
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(text));
        ASSERT_TRUE(connection.readResponse());
        // The next request is read from where the body ended.
        ASSERT_TRUE(connection.send(request("GET", "/health")));
        auto next = connection.readResponse();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result_int(), 200);
        EXPECT_EQ(next->body(), "ok");
    }
}

TEST_F(HttpConnection, ExpectContinueIsAnsweredBeforeTheBody) {
    rawConnection connection(port());
    ASSERT_TRUE(connection.send(request("POST", "/health", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
    auto interim = connection.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    EXPECT_EQ(interim->version(), 11);
    ASSERT_TRUE(connection.send("hello"));
    auto res = connection.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "ok");
}

TEST_F(HttpConnection, ClosesAfterTheAnswerWhenAsked) {
    const std::string requests[] = {
        request("GET", "/health", "Connection: close\r\n"),
        "GET /health HTTP/1.0\r\n\r\n",
    };
    for (const auto& text : requests) {
        SCOPED_TRACE(text);
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(text));
        auto all = connection.readUntilClosed();
        ASSERT_TRUE(all) << "the connection stayed open";
        EXPECT_TRUE(all->starts_with("HTTP/1.")) << *all;
        EXPECT_NE(all->find(" 200 OK\r\n"), std::string::npos) << *all;
        EXPECT_TRUE(all->ends_with("\r\n\r\nok")) << *all;
    }
}

TEST_F(HttpConnection, MalformedRequestGets400AndCloseOthersGoOn) {
    rawConnection bystander(port());
    const std::string malformed[] = {
        "GARBAGE\r\n\r\n",
        "GET /health HTTP/1.1 extra\r\nHost: x\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: many\r\n\r\n",
        request("GET", "/health") + "\x01\x02 junk\r\n\r\n",
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(text));
        // A valid request in front of the junk is answered first.
        if (text.starts_with(request("GET", "/health"))) {
            auto res = connection.readResponse();
            ASSERT_TRUE(res);
            EXPECT_EQ(res->result_int(), 200);
        }
        auto all = connection.readUntilClosed();
        ASSERT_TRUE(all) << "the connection stayed open";
        EXPECT_TRUE(all->starts_with("HTTP/1.1 400 ")) << *all;
    }
    ASSERT_TRUE(bystander.send(request("GET", "/health")));
    auto res = bystander.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
    EXPECT_TRUE(stillServes());
}

// An answer that ends its connection must reach a client that sent more than the server
// read: closing over unread bytes would send a reset, and the kernel drops whatever it still
// had to send. Here the client reads slowly, so the answers are still queued at the end.
TEST_F(HttpConnection, AnswersThatCloseReachASlowClientThatSentMore) {
    std::string pages;
    for (int i = 0; i < 300; ++i) pages += request("GET", "/");
    const std::string junk(64 * 1024, 'j');
    const std::pair<std::string, std::string> cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        {request("GET", "/health", "Connection: close\r\n"), "HTTP/1.1 200 "},
    };
    for (const auto& [last, status] : cases) {
        SCOPED_TRACE(status);
        rawConnection connection(port());
        connection.send(pages + last + junk);
        // Answers wait behind the client's closed window before it reads any.
        const int fd = connection.socket().native_handle();
        ASSERT_TRUE(eventually([&] {
            auto end = serverEndOf(fd);
            return end && end->windowClosed && end->unsent > 0;
        })) << "the answers did not back up";
        auto all = connection.readUntilClosed();
        ASSERT_TRUE(all) << "the connection stayed open";
        auto final = all->rfind("HTTP/1.1 ");
        ASSERT_NE(final, std::string::npos);
        EXPECT_TRUE(all->substr(final).starts_with(status)) << all->substr(final, 100);
    }
}

TEST_F(HttpConnection, MissingHostIsRefusedOnlyForHttp11) {
    auto answer = [&](const std::string& text) {
        rawConnection connection(port());
        connection.send(text);
        auto res = connection.readResponse();
        return res ? res->result_int() : -1;
    };
    EXPECT_EQ(answer("GET /health HTTP/1.1\r\n\r\n"), 400);
    EXPECT_EQ(answer("GET /health HTTP/1.0\r\n\r\n"), 200);
}

// A request whose end, or whose host, is in doubt is refused and ends its connection: what
// follows it cannot be trusted to be the next request. Each case is followed by a request that
// ends the connection, answered only when the connection went on.
TEST_F(HttpConnection, FaultyFramingIsRefusedAndEndsTheConnection) {
    const std::string smuggled = request("GET", "/smuggled");
    const std::string last = request("GET", "/health", "Connection: close\r\n");
    struct framingCase {
        std::string name;
        std::string sent;
        std::vector<int> statuses;
    };
    const framingCase cases[] = {
        {"chunked not the last coding", request("POST", "/health", "Transfer-Encoding: chunked, gzip\r\n") + smuggled,
         {400}},
        {"gzip alone", request("POST", "/health", "Transfer-Encoding: gzip\r\n") + smuggled, {400}},
        {"chunked twice", request("POST", "/health", "Transfer-Encoding: chunked, chunked\r\n") + smuggled, {400}},
        {"gzip beside a Content-Length",
         request("POST", "/health",
                 "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled,
         {400}},
        {"HTTP/1.0 with Transfer-Encoding",
         "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {200}},
        {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        {"a Host with a space", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", {400}},
        {"a Host with user information", "GET /health HTTP/1.1\r\nHost: user@a\r\n\r\n", {400}},
        {"a Host whose port is not a number", "GET /health HTTP/1.1\r\nHost: a:b\r\n\r\n", {400}},
        {"a Host of HTTP/1.0 with a space", "GET /health HTTP/1.0\r\nHost: a b\r\n\r\n", {400}},
        // What is well framed goes on.
        {"HTTP/1.0 kept alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200, 200}},
        {"a Host that is an IPv6 address and a port", "GET /health HTTP/1.1\r\nHost: [::1]:8022\r\n\r\n", {200, 200}},
        {"an empty Host", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", {200, 200}},
        {"OPTIONS *, about the server as a whole", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {200, 200}},
        {"a chunked body", request("POST", "/health", "Transfer-Encoding: chunked\r\n") + "2\r\nok\r\n0\r\n\r\n",
         {200, 200}},
    };
    const std::regex statusLine("HTTP/1\\.1 (\\d{3}) ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(c.sent + last));
        auto all = connection.readUntilClosed();
        ASSERT_TRUE(all) << "the connection stayed open";
        std::vector<int> statuses;
        for (std::sregex_iterator at(all->begin(), all->end(), statusLine), end; at != end; ++at)
            statuses.push_back(std::stoi((*at)[1]));
        EXPECT_EQ(statuses, c.statuses) << *all;
    }
    EXPECT_TRUE(stillServes());
}

namespace {

// A GET of /health that ends its connection, with a header of exactly size bytes (the
// request line and the blank line included) in exactly count fields; the last field takes
// what the others leave.
std::string headerOf(std::size_t size, std::size_t count) {
    std::string text = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (std::size_t i = 2; i + 1 < count; ++i) text += "X-" + std::to_string(i) + ": f\r\n";
    const std::string last = "X-Last: ";
    text += last + std::string(size - text.size() - last.size() - 4, 'v') + "\r\n\r\n";
    return text;
}

// Sends text in pieces of the given size, with a pause after each, until the server stops
// taking it.
void sendInPieces(rawConnection& connection, std::string_view text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!connection.send(text.substr(at, piece))) return;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

// However a header grows past what real clients send, the client gets 431 and reads all of
// it before the connection closes; up to the limits, the request is served.
TEST_F(HttpConnection, HeadersPastTheLimitsGet431) {
    using brevalo::fieldLimit;
    using brevalo::headerLimit;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    const std::size_t whole = std::string::npos;
    const std::size_t trickled = 1024;
    // Fields parsed from a first large piece, then the rest: the limit is on the whole header.
    const std::size_t halves = headerLimit - 1024;
    std::string tinyFields;
    for (int i = 0; i < 4000; ++i) tinyFields += "a:\r\n";
    struct sizeCase {
        std::string name;
        std::string request;
        std::size_t piece;
        std::string status;
    };
    const sizeCase cases[] = {
        {"exactly the limit", headerOf(headerLimit, 20), whole, ok},
        {"exactly the limit, trickled", headerOf(headerLimit, 20), trickled, ok},
        {"exactly the most fields", headerOf(4096, fieldLimit), whole, ok},
        {"a byte past the limit", headerOf(headerLimit + 1, 20), whole, tooLarge},
        {"past the limit, trickled", headerOf(headerLimit + 4096, 20), trickled, tooLarge},
        {"past the limit, in two halves", headerOf(2 * headerLimit - 2048, 40), halves, tooLarge},
        {"one field past Beast's own limit of 64 KiB", headerOf(100 * 1024, 3), whole, tooLarge},
        {"a field name past 64 KiB", "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(70 * 1024, 'n') + ": v\r\n\r\n",
         whole, tooLarge},
        {"a target past the limit", request("GET", "/health?" + std::string(headerLimit, 'q')), whole, tooLarge},
        {"a field more than the most", headerOf(4096, fieldLimit + 1), whole, tooLarge},
        {"thousands of empty fields", request("GET", "/health", tinyFields), whole, tooLarge},
        {"a mebibyte", headerOf(1 << 20, 1000), whole, tooLarge},
        {"a header without an end", headerOf(4 * headerLimit, 40).substr(0, 4 * headerLimit - 2), whole, tooLarge},
    };
    auto openFiles = [] { return openFds(pid()).size(); };
    ASSERT_TRUE(stillServes());
    auto before = openFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawConnection connection(port());
        // The server may stop reading before all of it is sent.
        sendInPieces(connection, c.request, c.piece);
        auto all = connection.readUntilClosed();
        ASSERT_TRUE(all) << "the connection stayed open";
        EXPECT_TRUE(all->starts_with(c.status)) << all->substr(0, 100);
        if (c.status == tooLarge) {
            EXPECT_TRUE(all->ends_with("\r\n\r\nRequest Header Fields Too Large\n")) << *all;
        }
    }
    EXPECT_TRUE(stillServes());
    EXPECT_TRUE(eventually([&] { return openFiles() <= before; })) << openFiles() << " open, " << before << " before";
}

TEST_F(HttpConnection, ClientsVanishingMidAnswerDoNotKillTheServer) {
    // Many pipelined requests and then a reset: the server's writes of the answers meet a
    // connection that is gone, and each such failure must end that connection alone.
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += request("GET", "/nothing-here");
    for (int i = 0; i < 30; ++i) {
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(burst));
        linger abort{1, 0};
        ::setsockopt(connection.socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        connection.socket().close();
    }
    EXPECT_TRUE(stillServes());
    EXPECT_FALSE(isZombie(pid()) || isGone(pid()));
}

namespace {

long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

} // namespace

// The metadata of a chunked body, a chunk's extensions and the trailer, is header in all but
// name: a stranger's POST of /health must not make the server hold what it sends there.
TEST_F(HttpConnection, ChunkMetadataIsBoundedLikeAHeader) {
    const std::string head = request("POST", "/health", "Transfer-Encoding: chunked\r\n");
    const std::pair<std::string, std::string> cases[] = {
        {"a chunk extension without an end", head + "1;"},
        {"a trailer without an end", head + "0\r\nX-T: "},
    };
    const std::string mebibyte(1 << 20, 'a');
    for (const auto& [name, start] : cases) {
        SCOPED_TRACE(name);
        const long before = residentKib(pid());
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(start));
        int sent = 0;
        for (; sent < 16 && connection.send(mebibyte); ++sent) {
        }
        // What was sent last is read once nothing waits on either end, or the server has let
        // the connection go.
        const int fd = connection.socket().native_handle();
        EXPECT_TRUE(eventually([&] {
            int unsent = -1;
            auto end = serverEndOf(fd);
            return !end || !end->established ||
                   (end->unread == 0 && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0);
        })) << "the server did not read what was sent";
        const long grown = residentKib(pid()) - before;
        EXPECT_LT(grown, 2048) << "after " << sent << " MiB the server holds " << grown << " KiB more";
    }
    EXPECT_TRUE(stillServes());
}

// A trailer field past Beast's own limit on a field throws inside Beast's read: the request
// gets no answer, and the exception goes through the event loop.
TEST_F(HttpConnection, TrailerFieldPastBeastsLimitGetsAnAnswer) {
    rawConnection connection(port());
    connection.send(request("POST", "/health", "Transfer-Encoding: chunked\r\n") + "0\r\nX-T: " +
                    std::string(70 * 1024, 't') + "\r\n\r\n");
    auto all = connection.readUntilClosed();
    ASSERT_TRUE(all) << "the connection stayed open";
    EXPECT_TRUE(all->starts_with("HTTP/1.1 ")) << "no answer: " << all->substr(0, 100);
    EXPECT_TRUE(stillServes());
}

} // namespace httpTest
