#include "session/output_pump.hpp"

#include "io/nothrow_awaitable.hpp"
#include "session/utf8.hpp"

#include <boost/asio/post.hpp>

namespace brevalo {

namespace asio = boost::asio;

namespace {

// From this size on, a read is taken for output in full flow.
constexpr std::size_t readAgainAfter = 1024;

void send(frameWriter& connection, std::string_view text) {
    if (!text.empty()) connection.sendText(text);
}

} // namespace

asio::awaitable<void> outputPump(frameWriter& connection, asio::posix::stream_descriptor& master) {
    utf8Joiner output;
    boost::system::error_code ec;
    for (;;) {
        auto space = output.space();
        auto n = master.read_some(asio::buffer(space.data(), space.size()), ec);
        if (!ec) {
            send(connection, output.take(n));
            // The message went out, or waits in the connection; the terminal is not read
            // again until it has gone, so a client that reads slowly slows its shell, not
            // the server.
            // A read that brought little took all there was, as after a keystroke's echo: the
            // terminal is waited for. After a large one, more has likely come while it was sent;
            // it is read on the pump's next turn, after every other session's: one read and one
            // send a turn, so that a keystroke waits behind one message of each flood at most.
            if (!connection.idle()) co_await connection.drained();
            else if (n >= readAgainAfter) co_await asio::post(master.get_executor(), nothrowAwaitable);
            if (n >= readAgainAfter) continue;
        } else if (ec != asio::error::would_block) {
            break;
        }
        // Between bursts, wait without holding a buffer.
        output.release();
        std::tie(ec) = co_await master.async_wait(asio::posix::descriptor_base::wait_read, nothrowAwaitable);
        if (ec) break;
    }
    send(connection, output.finish());
    // Once every holder of the other side has gone, the master reports EIO, not EOF.
    if (ec != asio::error::eof) send(connection, "\n[yorv] pty closed\n");
}

} // namespace brevalo
