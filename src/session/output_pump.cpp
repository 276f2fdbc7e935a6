#include "session/output_pump.hpp"

#include "session/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevalo {

namespace asio = boost::asio;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> send(sessionWebSocket& ws, std::string_view text) {
    if (!text.empty()) co_await ws.async_write(asio::buffer(text), token);
}

} // namespace

asio::awaitable<void> outputPump(sessionWebSocket& ws, asio::posix::stream_descriptor& master) {
    utf8Joiner output;
    for (;;) {
        auto space = output.space();
        auto [ec, n] = co_await master.async_read_some(asio::buffer(space.data(), space.size()), token);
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
