#include "session/output_pump.hpp"

#include "io/arrival_watch.hpp"
#include "io/bulk_turns.hpp"
#include "io/nothrow_awaitable.hpp"
#include "io/uninterrupted.hpp"
#include "session/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>

namespace brevalo {

namespace asio = boost::asio;

namespace {

// A read that filled half the buffer or more is taken for output in full flow: more is likely
// to have come meanwhile. Less, as a keystroke's echo or a screen's redraw brings, took all
// there was.
constexpr std::size_t readAgainAfter = utf8Joiner::capacity / 2;

// Most of a read: a terminal gives at most a little less than the buffer at once (4095 bytes).
constexpr std::size_t mostOfARead = utf8Joiner::capacity * 3 / 4;

void send(frameWriter& connection, outputPacing& pacing, std::string_view text) {
    if (text.empty()) return;
    connection.sendText(text);
    pacing.sent(text);
}

// While the page is behind, the terminal is read once it holds most of a read, or once the page
// has caught up. Output that trickles in (yes reaches a terminal's master a few dozen bytes at a
// time) would otherwise go out in as many messages, and the page, whose time goes on each
// message as much as on what it carries, would fall further behind. Each arrival wakes the pump
// to look; the last of the output, which fills no read, goes when the page has parsed what came
// before it. Without a watch (no descriptor for it), the terminal is read at once.
asio::awaitable<void> letTerminalFill(streamDescriptor& master, std::optional<arrivalWatch>& arrivals,
                                      outputPacing& pacing) {
    using namespace asio::experimental::awaitable_operators;
    if (!arrivals) {
        auto started = arrivalWatch::start(master.get_executor(), master.native_handle());
        if (!started) co_return;
        arrivals.emplace(std::move(*started));
    }
    asio::posix::stream_descriptor::bytes_readable waiting;
    boost::system::error_code ec;
    while (pacing.behind()) {
        master.io_control(waiting, ec);
        if (ec || waiting.get() >= mostOfARead) co_return;
        auto woke = co_await (arrivals->more() || pacing.nextWord());
        if (woke.index() == 0 && std::get<0>(woke)) co_return; // the read will say what is wrong
    }
}

} // namespace

asio::awaitable<void> outputPump(frameWriter& connection, streamDescriptor& master, outputPacing& pacing) {
    utf8Joiner output;
    std::optional<arrivalWatch> arrivals; // while the page is behind
    boost::system::error_code ec;
    for (;;) {
        if (pacing.behind()) co_await letTerminalFill(master, arrivals, pacing);
        auto space = output.space();
        auto n = uninterrupted([&](auto& e) { return master.read_some(asio::buffer(space.data(), space.size()), e); }, ec);
        if (!ec) {
            // A read that brought little goes out at once, and the terminal is waited for. A
            // large one is bulk: it goes out on the pump's next turn for bulk, and the terminal
            // is read again in the same turn, so that a keystroke's echo waits behind one
            // message of one flood at most.
            const bool bulk = n >= readAgainAfter;
            if (bulk) co_await bulkTurn(master.get_executor());
            send(connection, pacing, output.take(n));
            // The message went out, or waits in the connection; the terminal is not read
            // again until it has gone, so a client that reads slowly slows its shell, not
            // the server; nor while the page has not drawn enough of what it was sent.
            // Meanwhile the terminal fills, and the next message is a full one.
            if (!connection.idle()) co_await connection.drained();
            if (pacing.holding()) co_await pacing.caughtUp();
            if (bulk) continue;
        } else if (ec != asio::error::would_block) {
            break;
        }
        // Between bursts, wait without holding a buffer, nor a watch once the page has caught up.
        output.release();
        if (!pacing.behind()) arrivals.reset();
        std::tie(ec) = co_await master.async_wait(asio::posix::descriptor_base::wait_read);
        if (ec) break;
    }
    send(connection, pacing, output.finish());
    // Once every holder of the other side has gone, the master reports EIO, not EOF.
    if (ec != asio::error::eof) send(connection, pacing, "\n[yorv] pty closed\n");
}

} // namespace brevalo
