#include "session/terminal_handler.hpp"

#include "pty/pty.hpp"
#include "session/handshake.hpp"
#include "session/message.hpp"
#include "session/output_pump.hpp"
#include "session/wait_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

extern char** environ;

namespace brevalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// How long the ending waits for the terminal to let go once the shell has been killed.
constexpr auto hangupGrace = std::chrono::seconds(2);

// Completes the handshake with an answer of our own: Beast's would name it in a Server
// header. Gives whether the client now speaks WebSocket.
asio::awaitable<bool> acceptHandshake(sessionWebSocket& ws, const httpRequest& request) {
    auto answer = std::make_shared<websocket::response_type>();
    ws.set_option(websocket::stream_base::decorator([answer](websocket::response_type& res) { *answer = res; }));
    ws.next_layer().dropWrites(true);
    auto reduced = upgradeRequest(request);
    auto [ec] = co_await ws.async_accept(reduced, token);
    ws.next_layer().dropWrites(false);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (ec) co_return false;

    answer->set(http::field::connection, "Upgrade");
    auto [written, n] = co_await http::async_write(ws.next_layer().socket(), *answer, token);
    co_return !written;
}

// Writes input to the terminal. It usually fits at once; what does not waits for the
// program on the other side to read. Failures are no reason to end the session.
asio::awaitable<void> writeInput(asio::posix::stream_descriptor& master, std::string_view bytes) {
    error_code ec;
    auto written = master.write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block) co_return;
    bytes.remove_prefix(written);
    if (!bytes.empty()) co_await asio::async_write(master, asio::buffer(bytes), token);
}

// Reads the client's messages and feeds the terminal, until reading fails: the client
// closed, broke the protocol or went away.
asio::awaitable<void> inputLoop(sessionWebSocket& ws, asio::posix::stream_descriptor& master) {
    beast::flat_buffer message;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(message, token);
        if (ec) co_return;
        std::string_view payload(static_cast<const char*>(message.data().data()), message.size());
        auto action = interpretMessage(payload);
        if (auto* input = std::get_if<terminalInput>(&action))
            co_await writeInput(master, input->bytes);
        else if (auto* size = std::get_if<windowSize>(&action))
            pty::setSize(master, size->rows, size->cols);
        message.consume(message.size());
        // One large paste must not pin its memory for the rest of the session.
        if (message.capacity() > 64 * 1024) message.shrink_to_fit();
    }
}

asio::awaitable<void> runSession(httpRequest request, tcp::socket socket, beast::flat_buffer pending,
                                 std::shared_ptr<const pty::command> shell) {
    // A client must wait for the handshake's answer before it sends anything.
    error_code ec;
    if (pending.size() != 0 || socket.available(ec) != 0 || ec) co_return;

    sessionWebSocket ws{sessionSocket{std::move(socket)}};
    ws.read_message_max(0); // no limit: a paste is as large as the user makes it
    ws.auto_fragment(false);
    ws.text(true);
    if (!co_await acceptHandshake(ws, request)) co_return;
    request = {}; // an idle session keeps nothing of its handshake
    pending = {};
    // Nothing in a session has a time limit but the closing handshake: a client that sends
    // its close frame and then holds the connection open is let go after a second.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(1);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);

    auto executor = co_await asio::this_coro::executor;
    auto started = pty::start(executor, *shell);
    if (!started) {
        co_await ws.async_write(asio::buffer(std::string_view("failed to start shell")), token);
        co_return;
    }
    auto& [master, process] = *started;

    waitGroup pump(executor);
    pump.add();
    asio::co_spawn(executor, outputPump(ws, master), [&pump](std::exception_ptr) { pump.done(); });

    co_await inputLoop(ws, master);

    process.kill();
    if (!co_await pump.wait(std::chrono::steady_clock::now() + hangupGrace)) {
        // A job started from the shell still holds the terminal. Closing both ends hangs
        // it up and cancels what the pump is waiting for, so the pump ends at once.
        master.close(ec);
        ws.next_layer().socket().close(ec);
        co_await pump.wait(std::chrono::steady_clock::time_point::max());
    }
    master.close(ec);
    ws.next_layer().socket().close(ec);
}

} // namespace

upgradeHandler terminalHandler(const config& settings) {
    auto shell = std::make_shared<const pty::command>(pty::command{
        settings.shell, settings.root, pty::mergeEnvironment(environ, "TERM=xterm-256color")});
    return {
        [token = settings.token](const httpRequest& request) { return refuseUpgrade(request, token); },
        [shell](httpRequest request, tcp::socket socket, beast::flat_buffer pending) {
            return runSession(std::move(request), std::move(socket), std::move(pending), shell);
        },
    };
}

} // namespace brevalo
