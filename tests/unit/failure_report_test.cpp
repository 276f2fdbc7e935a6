// What escapes a connection's or a session's task is one line on standard error, naming what
// failed, and the server goes on serving; an ending that is expected writes nothing.
#include "http/listener.hpp"
#include "http/reply.hpp"
#include "io/task_group.hpp"

#include "run_until.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>
#include <string>

namespace brevalo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// A route whose handler throws, one whose new owner throws once it has the connection, and a
// plain one.
router faultyRoutes() {
    return router({
        {"/health", [](const httpRequest&, const requestTarget&) { return textReply(http::status::ok, "ok"); }},
        {"/throws", [](const httpRequest&, const requestTarget&) -> outcome { throw std::runtime_error("no answer"); }},
        {"/owner", [](const httpRequest&, const requestTarget&) -> outcome {
             return [](tcpSocket, boost::beast::flat_buffer) -> asio::awaitable<void> {
                 co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                 throw std::runtime_error("lost its\nway");
             };
         }},
    });
}

// Sends request on a new connection, and nothing more, and gives all that comes back until the
// server closes it.
std::string exchange(asio::io_context& io, const tcp::endpoint& server, const std::string& request) {
    tcp::socket client(io);
    client.connect(server);
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    bool ended = false;
    asio::async_read(client, asio::dynamic_buffer(answer), [&](auto, auto) { ended = true; });
    EXPECT_TRUE(runUntil(io, [&] { return ended; })) << request;
    return answer;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST(FailureReport, AFailureIsOneLineAndTheServerGoesOn) {
    struct example {
        std::string request;
        std::string report;
    };
    const example examples[] = {
        {get("/throws"), "unexpected failure in a connection: no answer\n"},
        // The path names the route; the query, which may hold a token, stays out of it.
        {get("/owner?token=secret"), "unexpected failure in a connection to /owner: lost its way\n"},
        // Expected endings: an answer, a refusal, a client that leaves mid-request.
        {get("/health"), ""},
        {get("/nowhere"), ""},
        {"GET / HTTP/1.1\r\nHo", ""},
    };
    waitingConnections waiting;
    const auto routes = faultyRoutes();
    asio::io_context io;
    tcpAcceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The room left under the limit on open files is not what this is about.
    constexpr std::size_t fileLimit = 1024;
    asio::co_spawn(io, acceptLoop(acceptor, routes, waiting, fileLimit), asio::detached);
    for (const auto& e : examples) {
        SCOPED_TRACE(e.request);
        testing::internal::CaptureStderr();
        exchange(io, acceptor.local_endpoint(), e.request);
        // The server goes on, and by its answer it has had its chance to report.
        auto health = exchange(io, acceptor.local_endpoint(), get("/health"));
        auto written = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(health.starts_with("HTTP/1.1 200 ")) << health;
        EXPECT_EQ(written, e.report);
    }
}

TEST(FailureReport, ATaskThatThrowsIsReportedAndJoined) {
    asio::io_context io;
    taskGroup tasks;
    testing::internal::CaptureStderr();
    tasks.start(io.get_executor(), []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::logic_error("feeding failed");
    }());
    bool joined = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await tasks.join();
        joined = true;
    }, asio::detached);
    const bool ended = runUntil(io, [&] { return joined; });
    auto written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the task was not joined";
    EXPECT_EQ(written, "unexpected failure in a session's task: feeding failed\n");
}

} // namespace
} // namespace brevalo
