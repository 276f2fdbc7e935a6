// The HTTP server of the real binary, spoken to by hand: health, routing of odd paths, and
// how connections behave.
#include "clients.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <regex>
#include <thread>

using namespace brevalo::test;
namespace http = boost::beast::http;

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
        std::this_thread::sleep_for(200ms);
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

TEST_F(HttpConnection, HeadersBeyondOneMebibyteGet431) {
    // Large, but within the limit: many fields, each short of the 64 KiB one field may hold.
    std::string fields;
    for (int i = 0; i < 15; ++i) fields += "X-Filler-" + std::to_string(i) + ": " + std::string(60 * 1024, 'a') + "\r\n";
    {
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(request("GET", "/health", fields)));
        auto res = connection.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200);
    }
    {
        rawConnection connection(port());
        // The server may stop reading, and close, before all of this is sent.
        connection.send(request("GET", "/health", fields + fields));
        auto res = connection.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 431);
        EXPECT_EQ(res->body(), "Request Header Fields Too Large\n");
    }
    EXPECT_TRUE(stillServes());
}

TEST_F(HttpConnection, OneFieldTooLongEndsOnlyItsConnection) {
    auto openFiles = [] { return openFds(pid()).size(); };
    ASSERT_TRUE(stillServes());
    auto before = openFiles();
    for (int i = 0; i < 3; ++i) {
        rawConnection connection(port());
        ASSERT_TRUE(connection.send(request("GET", "/health", "Cookie: " + std::string(100 * 1024, 'c') + "\r\n")));
        EXPECT_TRUE(connection.readUntilClosed()) << "the connection stayed open";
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
