#include "session/terminal_handler.hpp"

#include "io/bulk_turns.hpp"
#include "io/graceful_close.hpp"
#include "io/nothrow_awaitable.hpp"
#include "io/task_group.hpp"
#include "io/wake_signal.hpp"
#include "pty/pty.hpp"
#include "session/input_queue.hpp"
#include "session/memory_measures.hpp"
#include "session/message.hpp"
#include "session/output_pacing.hpp"
#include "session/output_pump.hpp"
#include "ws/frame_reader.hpp"
#include "ws/frame_writer.hpp"
#include "ws/handshake.hpp"
#include "ws/peer_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace brevalo {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How a session ends once its client has left, each step in turn and bounded (endSession).
// Output still on its way to the client gets outputGrace.
constexpr auto outputGrace = std::chrono::seconds(1);
// The pump ends once nothing holds the terminal any more; a job started from the shell may
// hold it still, and after hangupGrace the master is closed, which hangs it up for that job.
constexpr auto hangupGrace = std::chrono::seconds(2);
// The connection closes: the client's last bytes are read and dropped for at most
// lingerLimit, so that no reset overtakes the end of what was sent.
constexpr auto lingerLimit = closingLinger;
// A connection that closes before output had its grace, as after a shell that failed to
// start, gives what it still has on its way finishLimit.
constexpr auto finishLimit = std::chrono::seconds(1);

// What a read of a message asks for at first: a keystroke or a resize fits.
constexpr std::size_t smallestRead = 256;
// The most a read of a message takes in one go.
constexpr std::size_t largestRead = 1024 * 1024;

// The slices of a message as one text, copied a slice at a time, each freed once copied.
asio::awaitable<std::string> joined(std::vector<std::string>& slices) {
    std::size_t total = 0;
    for (const auto& s : slices) total += s.size();
    std::string whole;
    whole.reserve(total);
    for (auto& s : slices) {
        whole += s;
        std::string().swap(s);
        co_await bulkTurn(co_await asio::this_coro::executor);
    }
    slices.clear();
    co_return whole;
}

// Input and resizes go to the terminal, in order; what the page has parsed, to the pump at once.
void take(clientAction action, inputQueue& input, outputPacing& pacing) {
    if (auto* parsed = std::get_if<outputParsed>(&action)) return pacing.parsed(parsed->total);
    input.push(std::move(action));
}

// Reads the client's messages into the queue until reading fails: the client closed, broke
// the protocol or went away. While the queue is full, the client is not read, and only the end
// of its connection is watched; what it says it has parsed is not heard meanwhile, so its
// output is not held back for it.
asio::awaitable<void> readClient(frameReader& client, inputQueue& input, outputPacing& pacing) {
    std::vector<std::string> slices; // of a message larger than one read
    for (;;) {
        if (input.full()) {
            pacing.deaf(true);
            auto woke = co_await (input.room() || peerLeft(client.writer()));
            if (woke.index() == 1) co_return;
            pacing.deaf(false);
        }
        // A message is read a slice at a time: an idle session holds a small buffer, and a large
        // message is copied once, a slice at a time, with the other sessions' turns between.
        std::string slice;
        std::size_t size = 0; // of the slice being read
        do {
            if (size == slice.size()) {
                if (size == largestRead) {
                    slices.push_back(std::exchange(slice, {}));
                    size = 0;
                }
                slice.resize(std::clamp(2 * size, smallestRead, largestRead));
            }
            auto [ec, n] = co_await client.readSome(asio::buffer(slice.data() + size, slice.size() - size));
            if (ec) co_return;
            size += n;
        } while (!client.messageDone());
        slice.resize(size);
        if (!slices.empty()) {
            slices.push_back(std::move(slice));
            slice = co_await joined(slices);
        }
        if (slice.size() < largestRead) {
            take(interpretMessage(std::move(slice)), input, pacing);
            continue;
        }
        // A large one is taken apart a slice a turn, as it was read.
        pieceByPiece large(std::move(slice), largestRead);
        while (large.step()) co_await bulkTurn(co_await asio::this_coro::executor);
        take(large.take(), input, pacing);
    }
}

// The session's end, once its client has left, in this order.
asio::awaitable<void> endSession(pty::terminal& terminal, frameWriter& connection, oneShotEvent& pumpEnded) {
    terminal.process.hangUp();                           // the shell goes, and then its jobs
    connection.giveUpAfter(outputGrace);                 // output on its way gets its time
    co_await pumpEnded.wait(hangupGrace);                // the pump ends as the terminal is let go
    error_code ignored;
    terminal.master.close(ignored);                      // which a job may hold still
    co_await connection.close(finishLimit, lingerLimit); // and the connection goes last
}

// The input loop: the client's messages go to the queue, and from it to the terminal, until
// the client leaves. Input that the terminal has not taken by then goes with the session, and
// output is no longer held back for a page that has gone.
asio::awaitable<void> relayInput(frameReader& client, inputQueue& input, outputPacing& pacing, pty::terminal& terminal,
                                 oneShotEvent& pumpEnded) {
    co_await readClient(client, input, pacing);
    input.stop();
    pacing.deaf(true);
    co_await endSession(terminal, client.writer(), pumpEnded);
}

asio::awaitable<void> relayOutput(frameWriter& connection, streamDescriptor& master, outputPacing& pacing,
                                  oneShotEvent& pumpEnded) {
    co_await outputPump(connection, master, pacing);
    pumpEnded.set();
}

// The two relays of a session whose shell has started, until the client has left and the
// session has ended. The queue's task feeds the terminal, so it is joined here, while the
// terminal lives, however the relays end.
asio::awaitable<void> relay(frameWriter& connection, pty::terminal& terminal) {
    taskGroup feeding;
    inputQueue input(feeding, terminal.master);
    frameReader client(connection);
    outputPacing pacing;
    oneShotEvent pumpEnded;
    co_await feeding.joinAfter(relayInput(client, input, pacing, terminal, pumpEnded) &&
                                   relayOutput(connection, terminal.master, pacing, pumpEnded),
                               [&] { input.stop(); });
}

// The session from its handshake: a shell on a terminal of its own, and the two relays.
asio::awaitable<void> serve(frameWriter& connection, std::string& answer, const pty::command& shell) {
    // Everything the handshake needs is at hand, and its answer goes to the connection at once.
    if (connection.write(asio::buffer(answer))) co_return;
    std::string().swap(answer); // an idle session keeps nothing of its handshake

    auto started = pty::start(connection.get_executor(), shell);
    if (!started) {
        connection.sendText("failed to start shell");
        co_return co_await connection.close(finishLimit, lingerLimit);
    }
    co_await relay(connection, *started);
}

// A session from its handshake to its end. Everything it owns lives in this frame and the
// frames it awaits: the connection, the input queue, the terminal with its shell, and the
// relays; the tasks that send or feed what could not go at once are joined before it ends.
asio::awaitable<void> runSession(std::string answer, tcpSocket socket, beast::flat_buffer pending,
                                 std::shared_ptr<const pty::command> shell, std::shared_ptr<sessionCount> sessions) {
    // A client must wait for the handshake's answer before it sends anything.
    error_code ec;
    if (pending.size() != 0 || socket.available(ec) != 0 || ec) co_return;
    pending = {};

    sessionCount::member counted(*sessions, socket.get_executor());
    taskGroup tasks;
    frameWriter connection(std::move(socket), tasks);
    // Joined by hand, as joinAfter would add a frame that lives as long as the session: some
    // 0.1 KiB more for each idle one.
    std::exception_ptr failure;
    try {
        co_await serve(connection, answer, *shell);
    } catch (...) {
        failure = std::current_exception();
    }
    // However it ended, what its tasks were sending goes with it.
    connection.shut();
    co_await tasks.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

handler terminalHandler(const config& settings) {
    auto shell = std::make_shared<const pty::command>(pty::command{
        settings.shell, settings.root, pty::mergeEnvironment(environ, "TERM=xterm-256color")});
    auto sessions = std::make_shared<sessionCount>();
    return [token = settings.token, shell, sessions](const httpRequest& request, const requestTarget& target) -> outcome {
        if (auto refusal = refuseUpgrade(request, target.rawQuery, token)) return std::move(*refusal);
        // The session keeps only its handshake's answer of the request.
        return [answer = upgradeAnswer(request), shell, sessions](tcpSocket socket, beast::flat_buffer pending) {
            return runSession(answer, std::move(socket), std::move(pending), shell, sessions);
        };
    };
}

} // namespace brevalo
