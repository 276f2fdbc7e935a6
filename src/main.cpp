// brevalo: a web terminal server. Start-up: options, defaults, token, routes, banner, serve.
#include "cli.hpp"
#include "config.hpp"
#include "http/listener.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "io/nothrow_awaitable.hpp"
#include "io/write_all.hpp"
#include "pty/file_limit.hpp"
#include "pty/process.hpp"
#include "rand_token.hpp"
#include "session/memory_measures.hpp"
#include "session/terminal_handler.hpp"
#include "web/index_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace brevalo;

namespace {

std::string environmentOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

httpResponse healthHandler(const httpRequest&, const requestTarget&) {
    return textReply(boost::beast::http::status::ok, "ok");
}

std::string banner(const config& c) {
    return "brevalo " + std::string(version) + "\n" +
           "listening on http://" + c.listen + "\n" +
           "token: " + c.token + "\n" +
           "root: " + c.root + "\n" +
           "shell: " + c.shell + "\n" +
           "open / in your browser\n";
}

// The kernel drops a signal sent to the first process of a PID namespace (a container without
// an init) that has no handler: a container's stop (SIGTERM), Ctrl-C in an interactive one
// (SIGINT) and a hang-up would not end the server. Here they end it as they end any other
// process, at once: the kernel takes every process of the namespace, the sessions' shells
// among them, with its first. That process cannot die of a signal even by its own hand, so it
// exits with the status a shell gives a process a signal ended, 128 + the signal's number.
boost::asio::awaitable<void> endOnStopSignals() {
    signalSet stop(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT, SIGHUP);
    auto [ec, signal] = co_await stop.async_wait();
    if (!ec) std::_Exit(128 + signal);
}

} // namespace

int main(int argc, char** argv) {
    auto cli = parseOptions(std::vector<std::string>(argv, argv + argc));
    if (cli.exit) {
        writeAll(STDERR_FILENO, cli.message);
        return cli.status;
    }
    hideToken(argc, argv);

    config settings = cli.settings;
    if (settings.token.empty()) {
        auto token = randToken(16);
        if (!token) {
            writeAll(STDERR_FILENO, "cannot make an access token: the random source failed\n");
            return 1;
        }
        settings.token = std::move(*token);
    }
    if (settings.root.empty()) settings.root = environmentOr("HOME", "/");
    if (settings.shell.empty()) settings.shell = environmentOr("SHELL", "sh");

    // A client that goes away mid-write must not take the server with it.
    std::signal(SIGPIPE, SIG_IGN);
    const auto fileLimit = pty::raiseFileLimit();

    auto page = renderIndex(settings);
    if (!page) {
        writeAll(STDERR_FILENO, "the page template is faulty\n");
        return 1;
    }
    const router routes({
        {"/", indexHandler(std::move(*page))},
        {"/health", healthHandler},
        {"/ws", terminalHandler(settings)},
    });

    writeAll(STDOUT_FILENO, banner(settings));

    // The connections that wait on their clients, in the order they began to; made before the
    // event loop, whose tasks hold places in it, and so gone after it.
    waitingConnections waiting;
    // One thread runs everything, and nothing else touches the event loop: it needs no locks.
    boost::asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
    reserveDescriptorRecords(io);
    auto listener = openListener(io, settings.listen);
    if (!listener) {
        writeAll(STDERR_FILENO, "server error: " + listener.error() + "\n");
        return 1;
    }
    auto& acceptor = *listener;
    std::string failure;
    boost::asio::co_spawn(io, acceptLoop(acceptor, routes, waiting, fileLimit),
                          [&](std::exception_ptr e, boost::system::result<void> stopped) {
                              failure = e ? "the server stopped unexpectedly"
                                          : acceptFailureMessage(acceptor, stopped.error());
                              io.stop();
                          });
    // In a container without an init, the processes orphaned there are ours to reap, and the
    // signals that stop a process ours to act on.
    if (::getpid() == 1) {
        boost::asio::co_spawn(io, pty::reapOrphans(), boost::asio::detached);
        boost::asio::co_spawn(io, endOnStopSignals(), boost::asio::detached);
    }
    // A last resort: nothing is known to throw through the loop, as failures are values and a
    // task's own exceptions end that task alone. Should an operation's handler throw all the
    // same, Asio lets the loop run on, and then unwinds the task that waited for it, which
    // lets go of its connection (and a session's shell). One client's fault must not end
    // every session; it is reported, to be fixed.
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception& e) {
            writeAll(STDERR_FILENO, std::string("unexpected failure, one task dropped: ") + e.what() + "\n");
        }
    }
    writeAll(STDERR_FILENO, "server error: " + failure + "\n");
    // There is no orderly shutdown: open sessions die with the process, as on a kill.
    std::_Exit(1);
}
