#include "session/terminal_handler.hpp"

#include "pty/pty.hpp"
#include "session/handshake.hpp"
#include "session/message.hpp"
#include "session/output_pump.hpp"
#include "session/wait_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <optional>

extern char** environ;

namespace brevalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// How long the ending waits for the terminal to let go once the shell has been killed.
constexpr auto hangupGrace = std::chrono::seconds(2);

// How long a client's close frame waits for its answer.
constexpr auto closeReplyLimit = std::chrono::seconds(1);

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

    // Beast writes "upgrade"; browsers take either, the RFC's example has the capital.
    answer->set(http::field::connection, "Upgrade");
    auto [written, n] = co_await http::async_write(ws.next_layer().socket(), *answer, token);
    co_return !written;
}

// Writes input to the terminal. It usually fits at once; the rest waits for the program
// on the other side to read, or for the client's connection to fail, whichever comes
// first. Gives false when the client is gone. A terminal that cannot take input is no
// reason to end the session.
asio::awaitable<bool> writeInput(asio::posix::stream_descriptor& master, tcp::socket& client,
                                 std::string_view bytes) {
    error_code ec;
    auto written = master.write_some(asio::buffer(bytes), ec);
    bytes.remove_prefix(written);
    if (bytes.empty() || (ec && ec != asio::error::would_block)) co_return true;
    // While the input waits, the client is not read: only a failing connection shows
    // that it has left.
    auto first = co_await (asio::async_write(master, asio::buffer(bytes), token) ||
                           client.async_wait(tcp::socket::wait_error, token));
    co_return first.index() == 0;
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
        if (auto* input = std::get_if<terminalInput>(&action)) {
            if (!co_await writeInput(master, ws.next_layer().socket(), input->bytes)) co_return;
        } else if (auto* size = std::get_if<windowSize>(&action)) {
            pty::setSize(master, size->rows, size->cols);
        }
        message.consume(message.size());
        // One large paste must not pin its memory for the rest of the session.
        if (message.capacity() > 64 * 1024) message.shrink_to_fit();
    }
}

// What a session owns. Its two tasks share it, so that however the session ends, nothing
// that one of them still uses goes before both are done with it.
struct session {
    explicit session(tcp::socket socket) : ws(sessionSocket(std::move(socket))), pump(ws.get_executor()) {}

    sessionWebSocket ws;
    std::optional<pty::terminal> terminal;
    waitGroup pump;

    // Kills the shell, closes the master, then the connection. Whatever the pump waits for
    // is cancelled, so it ends too. Doing it twice does no harm.
    void hangUp() noexcept {
        error_code ignored;
        if (terminal) {
            terminal->process.kill();
            terminal->master.close(ignored);
        }
        ws.next_layer().socket().close(ignored);
    }
};

// Hangs the session up on every path out of its handler, an exception's included.
struct hangUpOnExit {
    std::shared_ptr<session> s;
    ~hangUpOnExit() { s->hangUp(); }
};

// The answer to a client's close frame goes out once the message in flight has, and a client
// that stops reading after its close would never take it. Past a second the answer is given
// up and the connection closed, which ends the session. A close without a code is answered
// without one.
void answerClose(const std::shared_ptr<session>& s) {
    std::weak_ptr<session> weak = s;
    s->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto s = weak.lock();
        if (kind != websocket::frame_type::close || !s) return;
        if (s->ws.reason().code == websocket::close_code::none) s->ws.next_layer().answerCloseWithoutCode();
        auto deadline = std::make_shared<asio::steady_timer>(s->ws.get_executor(), closeReplyLimit);
        deadline->async_wait([weak, deadline](const error_code&) {
            error_code ignored;
            if (auto s = weak.lock()) s->ws.next_layer().socket().close(ignored);
        });
    });
}

asio::awaitable<void> runPump(std::shared_ptr<session> s) { co_await outputPump(s->ws, s->terminal->master); }

asio::awaitable<void> runSession(httpRequest request, tcp::socket socket, beast::flat_buffer pending,
                                 std::shared_ptr<const pty::command> shell) {
    // A client must wait for the handshake's answer before it sends anything.
    error_code ec;
    if (pending.size() != 0 || socket.available(ec) != 0 || ec) co_return;

    auto s = std::make_shared<session>(std::move(socket));
    hangUpOnExit ending{s};
    auto& ws = s->ws;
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
    answerClose(s);

    auto executor = co_await asio::this_coro::executor;
    auto started = pty::start(executor, *shell);
    if (!started) {
        co_await ws.async_write(asio::buffer(std::string_view("failed to start shell")), token);
        co_return;
    }
    s->terminal.emplace(std::move(*started));

    s->pump.add();
    asio::co_spawn(executor, runPump(s), [s](std::exception_ptr) { s->pump.done(); });

    co_await inputLoop(ws, s->terminal->master);

    // The client has gone. The shell goes now, and the pump once nothing holds the terminal
    // any more; a job started from the shell may hold it still, and closing the master
    // hangs it up for that job.
    s->terminal->process.kill();
    co_await s->pump.wait(std::chrono::steady_clock::now() + hangupGrace);
    s->hangUp();
}

} // namespace

handler terminalHandler(const config& settings) {
    auto shell = std::make_shared<const pty::command>(pty::command{
        settings.shell, settings.root, pty::mergeEnvironment(environ, "TERM=xterm-256color")});
    return [token = settings.token, shell](const httpRequest& request, const requestTarget& target) -> outcome {
        if (auto refusal = refuseUpgrade(request, target.rawQuery, token)) return std::move(*refusal);
        // The session keeps only what its handshake needs of the request.
        return [handshake = upgradeRequest(request), shell](tcp::socket socket, beast::flat_buffer pending) {
            return runSession(handshake, std::move(socket), std::move(pending), shell);
        };
    };
}

} // namespace brevalo
