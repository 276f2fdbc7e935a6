#include "session/output_pump.hpp"

#include "session/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevalo {

namespace asio = boost::asio;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// The message goes out, or waits in the connection; then the terminal is not read again
// until it has gone, so a client that reads slowly slows its shell, not the server.
asio::awaitable<void> send(sessionWebSocket& ws, std::string_view text) {
    if (text.empty()) co_return;
    co_await ws.async_write(asio::buffer(text), token);
    if (!ws.next_layer().idle()) co_await ws.next_layer().drained();
}

} // namespace

asio::awaitable<void> outputPump(sessionWebSocket& ws, asio::posix::stream_descriptor& master) {
    utf8Joiner output;
    boost::system::error_code ec;
    for (;;) {
        // Read while output flows; between bursts, wait without holding a buffer.
        auto space = output.space();
        auto n = master.read_some(asio::buffer(space.data(), space.size()), ec);
        if (ec == asio::error::would_block) {
            output.release();
            std::tie(ec) = co_await master.async_wait(asio::posix::descriptor_base::wait_read, token);
            if (!ec) continue;
        }
        if (ec) {
            co_await send(ws, output.finish());
            // Once every holder of the other side has gone, the master reports EIO, not EOF.
            if (ec != asio::error::eof) co_await send(ws, "\n[yorv] pty closed\n");
            co_return;
        }
        co_await send(ws, output.take(n));
    }
}

} // namespace brevalo
